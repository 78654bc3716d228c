#include "language_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qb::quick {
namespace {

constexpr std::string_view kGermanContent = R"({"language":"de"})";
constexpr std::string_view kEnglishContent = R"({"language":"en"})";
constexpr size_t kLargestEnvironmentValue = 32766;
constexpr size_t kLargestLanguageFile = 32;

std::optional<std::string> absoluteFolder(const Environment& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (!value || value->empty() || value->size() > kLargestEnvironmentValue ||
        value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

// The display language's verdict: only a name starting with "de" means German.
bool displayLanguageIsEnglish(const Environment& environment) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::optional<std::string> value = environment(name);
        if (!value)
            continue;
        QString locale = QString::fromUtf8(value->data(), static_cast<qsizetype>(value->size()));
        // LANGUAGE is a priority list such as "de_AT:de:en"; its first entry counts.
        if (std::string_view(name) == "LANGUAGE")
            locale = locale.section(u':', 0, 0);
        locale = locale.trimmed();
        if (locale.isEmpty())
            continue;
        return locale.left(2).toLower() != u"de";
    }
    return true;
}

// The stored choice, if the file holds exactly one of the two texts.
std::optional<bool> storedChoice(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // Non-blocking, so that a FIFO in its place cannot stall the window; only a regular file
    // counts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kLargestLanguageFile + 1];
        size_t used = 0;
        while (used < sizeof buffer) {
            const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            used += static_cast<size_t>(got);
        }
        content.assign(buffer, used);
    }
    ::close(fd);
    if (content == kEnglishContent)
        return true;
    if (content == kGermanContent)
        return false;
    return std::nullopt;
}

// Creates the folder and every missing folder above it.
bool makeFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

}  // namespace

Environment processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

std::string languageFilePath(const Environment& environment) {
    std::string base;
    if (const auto dataHome = absoluteFolder(environment, "XDG_DATA_HOME")) {
        base = *dataHome;
    } else if (const auto home = absoluteFolder(environment, "HOME")) {
        base = *home + "/.local/share";
    } else {
        return {};
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    return base + "/Quillbeam/Languages/native-quick.json";
}

bool chooseInitialLanguage(const Environment& environment, const std::string& languageFile) {
    if (const std::optional<bool> stored = storedChoice(languageFile))
        return *stored;
    return displayLanguageIsEnglish(environment);
}

bool storeLanguage(bool english, const std::string& languageFile) {
    if (languageFile.empty())
        return false;
    const size_t slash = languageFile.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string folder = languageFile.substr(0, slash);
    if (!makeFolders(folder))
        return false;

    const std::string temporary = languageFile + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temporary.c_str());  // a leftover of an earlier process with the same id
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = writeAll(fd, english ? kEnglishContent : kGermanContent) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), languageFile.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

}  // namespace qb::quick

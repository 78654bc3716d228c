/*
 * Decides whether the host's own windows start in English or German. languageFilePath turns
 * XDG_DATA_HOME or HOME into the language file's path. chooseInitialLanguage reads that file
 * through storedChoice and accepts it only when it matches one of the two known contents exactly;
 * otherwise it falls back to the locale variables through displayLanguageIsEnglish. The
 * environment arrives as a lookup function, so each decision can be made from any given set of
 * variables, and windowLanguageIsEnglish plugs in the real process environment.
 */
#include "core/window_language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qb {
namespace {

constexpr size_t kLargestEnvironmentValue = 32766;
// A read stops one byte past this limit, which is enough to tell a longer file apart from either
// known content.
constexpr size_t kLargestLanguageFile = 32;

// A folder counts only when it is set, non-empty, absolute and within the length limit, so a
// relative value such as "home/u" is skipped.
std::optional<std::string> absoluteFolder(const Environment& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (!value || value->empty() || value->size() > kLargestEnvironmentValue ||
        value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

// White space as Unicode counts it, in UTF-8: the ASCII blanks and the other space separators.
constexpr std::string_view kWideBlanks[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// Returns one byte when std::isspace accepts the first byte, otherwise the byte length of a
// matching wide blank, or 0 when the text starts with neither.
size_t leadingBlank(std::string_view text) {
    if (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        return 1;
    for (const std::string_view blank : kWideBlanks) {
        if (text.starts_with(blank))
            return blank.size();
    }
    return 0;
}

size_t trailingBlank(std::string_view text) {
    if (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        return 1;
    for (const std::string_view blank : kWideBlanks) {
        if (text.ends_with(blank))
            return blank.size();
    }
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (const size_t blank = leadingBlank(text))
        text.remove_prefix(blank);
    while (const size_t blank = trailingBlank(text))
        text.remove_suffix(blank);
    return text;
}

// The display language's verdict: only a name starting with "de" means German.
bool displayLanguageIsEnglish(const Environment& environment) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::optional<std::string> value = environment(name);
        if (!value)
            continue;
        std::string_view locale(*value);
        // LANGUAGE is a priority list such as "de_AT:de:en"; its first entry counts.
        if (std::string_view(name) == "LANGUAGE")
            locale = locale.substr(0, locale.find(':'));
        // For example, LANGUAGE=":de" has an empty first entry, so the decision passes on to
        // LC_ALL.
        locale = trimmed(locale);
        if (locale.empty())
            continue;
        // The first variable that is non-empty after trimming decides alone. "de_DE.UTF-8" or "DE"
        // give German, while "C", "en_US" or "fr" give English. When no variable qualifies, the
        // loop ends and English wins.
        return !(locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'd' &&
                 std::tolower(static_cast<unsigned char>(locale[1])) == 'e');
    }
    return true;
}

// The stored choice, if the file holds exactly one of the two texts.
std::optional<bool> storedChoice(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // Non-blocking, so that a FIFO in its place cannot stall the caller; only a regular file
    // counts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    struct stat info {};
    // Anything other than a regular file, such as a directory, leaves content empty, so it yields
    // no choice.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kLargestLanguageFile + 1];
        size_t used = 0;
        // Reads are retried on EINTR; end of file or any other error ends the loop with whatever
        // was read so far.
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
    if (content == kEnglishLanguageFileContent)
        return true;
    if (content == kGermanLanguageFileContent)
        return false;
    return std::nullopt;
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
        base = *home;
        base += "/.local/share";
    } else {
        return {};
    }
    // Trailing slashes are dropped, so "/data//" leads to "/data/Quillbeam/...". A bare "/"
    // becomes empty, so the path then starts with a single slash.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    base += "/Quillbeam/Languages/native-quick.json";
    return base;
}

// A valid stored file overrides every environment variable.
bool chooseInitialLanguage(const Environment& environment, const std::string& languageFile) {
    if (const std::optional<bool> stored = storedChoice(languageFile))
        return *stored;
    return displayLanguageIsEnglish(environment);
}

bool windowLanguageIsEnglish() {
    const Environment environment = processEnvironment();
    return chooseInitialLanguage(environment, languageFilePath(environment));
}

}  // namespace qb

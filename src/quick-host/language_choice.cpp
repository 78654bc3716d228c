/*
 * Stores the user's language choice so that the file at its final name is only ever replaced
 * whole. First it creates each missing folder from the top down. Then it writes the fixed English
 * or German content into a temporary file beside the target, flushes it, and renames it over the
 * target. Last it flushes the folder. On any failure the temporary file is removed and false is
 * returned.
 */
#include "language_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qb::quick {
namespace {

// Creates the folder and every missing folder above it.
bool makeFolders(const std::string& folder) {
    // The search starts after index 0 so that a leading "/" gives no empty prefix; "/a/b" tries
    // "/a", then "/a/b", because substr with npos takes the whole string.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        // An existing prefix counts as success; if it is a file, the next level's mkdir fails
        // instead.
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
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

}  // namespace

bool storeLanguage(bool english, const std::string& languageFile) {
    if (languageFile.empty())
        return false;
    const size_t slash = languageFile.rfind('/');
    // A bare name or a file directly under "/" is refused, so the folder is never empty.
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string folder = languageFile.substr(0, slash);
    if (!makeFolders(folder))
        return false;

    // The process id keeps the temporary names of different processes apart.
    const std::string temporary = languageFile + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temporary.c_str());  // a leftover of an earlier process with the same id
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = writeAll(fd, english ? kEnglishLanguageFileContent : kGermanLanguageFileContent) && ::fsync(fd) == 0;
    // The file is closed even after a failed write, and a failing close also makes the store fail.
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

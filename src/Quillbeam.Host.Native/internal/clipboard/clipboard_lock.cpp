/*
 * Takes an exclusive lock file for this login session under the user's data folder, creating the
 * folders and the file when they are missing. The lock lasts as long as the object, because flock
 * is tied to the descriptor that the destructor closes.
 */
#include "clipboard/clipboard_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "files/file_guard.h"

namespace qb::clipboard {
namespace {

constexpr size_t kMaxFolderChars = 32767;

// XDG_DATA_HOME wins only when it is set and non-empty; otherwise HOME plus "/.local/share" is
// used, and an unset or empty HOME is refused.
std::string dataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg)
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throwInvalidProtocolData();
    return std::string(home) + "/.local/share";
}

// The audit login session of this process.
std::string sessionNumber() {
    // When the file is missing or does not start with a number, the lock is refused.
    std::ifstream in("/proc/self/sessionid");
    unsigned long long number = 0;
    if (!(in >> number))
        throwInvalidProtocolData();
    return std::to_string(number);
}

}  // namespace

ClipboardLock::ClipboardLock() {
    const std::string base = dataFolder();
    // The base must be absolute, because the folder loop below starts its search for '/' after the
    // first character.
    if (base.size() > kMaxFolderChars || base.front() != '/')
        throwInvalidProtocolData();
    std::string folder = base;
    folder += "/Quillbeam";
    std::string path = folder;
    path += "/viewer-clipboard-session-";
    path += sessionNumber();
    path += ".lock";
    // The data folder itself may be missing on a fresh account.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(files::kFileAccessFailed);
        if (slash == std::string::npos)
            break;
    }
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link; mode 0600 applies
    // only when the file is created here.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_SYNC, 0600);
    if (fd_ < 0)
        throw std::runtime_error(files::kFileAccessFailed);
    // With LOCK_NB, a lock held elsewhere fails at once instead of waiting. The descriptor is
    // closed here because a constructor that throws gets no destructor call.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw std::runtime_error(files::kFileAccessFailed);
    }
}

ClipboardLock::~ClipboardLock() {
    ::close(fd_);
}

}  // namespace qb::clipboard

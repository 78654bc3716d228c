// The guard's file system operations on POSIX. Every access opens the path below "/" one component
// at a time with O_NOFOLLOW and works relative to the opened parent (the *at calls), so a link
// that appears after refuseLinks() ran is refused at the access itself.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/guid.h"
#include "files/file_guard.h"

namespace qb::files {
namespace {

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}
GuardTestHook& hookSlot() {
    static GuardTestHook hook;
    return hook;
}

// The hook is copied under the lock and called outside it, so a hook that calls setGuardTestHook
// does not deadlock.
void runHook(std::string_view stage, const std::string& path) {
    GuardTestHook hook;
    {
        std::lock_guard lock(hookMutex());
        hook = hookSlot();
    }
    if (hook)
        hook(stage, path);
}

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing, leaving this object invalid.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// ENOTDIR counts as missing because a non-folder in the middle of a path means nothing can exist
// below it.
bool missingErrno(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Opens one component below `dir` as a path descriptor without following it. Invalid (errno set)
// when it does not exist; kLinksNotSupported when it is a link.
Fd openComponent(int dir, const std::string& name, struct stat* info) {
    // With O_PATH and O_NOFOLLOW, a link is opened as itself, so fstat reports it as a link and it
    // is refused. When the component does not exist, the invalid descriptor is returned with errno
    // left as openat set it. Every other open or stat failure is access denied.
    Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (missingErrno(errno))
            return fd;
        fail(kPathAccessDenied);
    }
    if (::fstat(fd.get(), info) != 0)
        fail(kPathAccessDenied);
    if (S_ISLNK(info->st_mode))
        fail(kLinksNotSupported);
    return fd;
}

// Expects a normalized absolute path: "/a/b" gives {"a", "b"} and "/" gives no components.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos < path.size()) {
        const size_t end = std::min(path.find('/', pos), path.size());
        out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The folder as a path descriptor, opened from "/" without following any link. Invalid when a
// component is missing or is not a folder.
Fd openFolder(const std::string& folder) {
    // Each step opens the next component relative to a folder already opened without following
    // links. No link anywhere on the path is ever traversed.
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        fail(kPathAccessDenied);
    for (const std::string& name : components(folder)) {
        struct stat info {};
        Fd next = openComponent(current.get(), name, &info);
        if (!next.valid())
            return next;
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return Fd();
        }
        current = std::move(next);
    }
    return current;
}

// The parent folder of a checked path, opened after the link check (and the test hook).
struct Located {
    Fd parent;
    std::string name;
};
// The link check runs first, then the "open" hook, then the parent is opened without following
// links. Anything swapped in between the check and the open is still refused by openFolder.
Located locate(const std::string& path) {
    refuseLinks(path);
    runHook("open", path);
    return {openFolder(parentPath(path)), fileNamePart(path)};
}

// Whether something exists at name below dir; `info` receives its lstat.
bool statAt(int dir, const std::string& name, struct stat* info) {
    if (::fstatat(dir, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (missingErrno(errno))
        return false;
    fail(kPathAccessDenied);
}

// Syncing the folder makes a rename into it durable. A failure to open or sync the folder is
// ignored.
void syncFolder(int dir) {
    Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        (void)::fsync(fd.get());
}

// rename without replacing; false with errno on failure.
bool renameNoReplace(const Located& from, const Located& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST rather than replace an existing target. A
    // missing parent or empty name is reported as ENOENT, which movePath then treats as a plain
    // failure rather than a cross-device move.
    if (!from.parent.valid() || !to.parent.valid() || from.name.empty() || to.name.empty()) {
        errno = ENOENT;
        return false;
    }
    if (::renameat2(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str(),
                    RENAME_NOREPLACE) != 0)
        return false;
    syncFolder(to.parent.get());
    return true;
}

// Deletes recursively. lstat semantics mean a link is unlinked, never followed. ENOENT is
// tolerated at every step, so entries removed concurrently do not fail the deletion.
void deleteAt(int dir, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fail(kDeleteFailed);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            fail(kDeleteFileFailed);
        return;
    }
    {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            fail(kDeleteDirectoryFailed);
        DIR* stream = ::fdopendir(fd);
        if (stream == nullptr) {
            ::close(fd);
            fail(kDeleteDirectoryFailed);
        }
        struct Closer {
            DIR* stream;
            ~Closer() { ::closedir(stream); }
        } closer{stream};
        // Names are collected before any are deleted so that the stream is not read while its
        // folder changes. `closer` closes the stream, and with it `fd`, at the end of this block,
        // before the folder itself is removed.
        std::vector<std::string> children;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..")
                children.push_back(child);
        }
        for (const std::string& child : children)
            deleteAt(fd, child);
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        fail(kDeleteDirectoryFailed);
}

// In mountinfo, special bytes are written as a backslash and three octal digits; for example,
// "\040" becomes a space. A backslash without three octal digits after it is kept as is.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// File systems that hold no user files: kernel interfaces, memory-only and package images.
bool virtualFileSystem(std::string_view type) {
    static const std::set<std::string_view> kVirtual = {
        "proc",        "sysfs",           "devtmpfs",    "devpts",     "cgroup",      "cgroup2",
        "mqueue",      "debugfs",         "tracefs",     "securityfs", "pstore",      "bpf",
        "autofs",      "hugetlbfs",       "configfs",    "fusectl",    "binfmt_misc", "nsfs",
        "rpc_pipefs",  "efivarfs",        "tmpfs",       "ramfs",      "squashfs",    "selinuxfs",
        "overlay_tmp", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs"};
    return kVirtual.count(type) != 0;
}

std::string temporaryBase() {
    const char* env = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise "/tmp". The value is normalized, and a
    // relative TMPDIR fails in localAbsolutePath.
    const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    if (base.empty() || base.size() > 32767)
        throwInvalidProtocolData();
    return localAbsolutePath(base);
}

}  // namespace

void setGuardTestHook(GuardTestHook hook) {
    std::lock_guard lock(hookMutex());
    hookSlot() = std::move(hook);
}

// Checks the path and every ancestor up to "/" with lstat. For "/a/b/c" that means /a/b/c, /a/b,
// /a and /. Missing components pass, so a path yet to be created is accepted, but a link at any
// level is refused.
void refuseLinks(const std::string& path) {
    std::string current = path;
    while (true) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                fail(kLinksNotSupported);
        } else if (!missingErrno(errno)) {
            fail(kPathAccessDenied);
        }
        if (current == "/")
            return;
        current = parentPath(current);
    }
}

std::vector<std::string> driveRoots() {
    // "/" is always the first root. If mountinfo cannot be read, the loop does not run and "/" is
    // the only root.
    std::vector<std::string> roots{"/"};
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos)
                break;
            rest.remove_prefix(space + 1);
        }
        // Optional fields begin at index 6 and end at the "-" separator. The file system type is
        // the field right after it.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        // Lines that lack a mount point or a type are skipped.
        if (fields.size() < 5 || dash + 1 >= fields.size())
            continue;
        if (virtualFileSystem(fields[dash + 1]))
            continue;
        const std::string mountPoint = unescapeMountField(fields[4]);
        struct stat info {};
        // A mount point is kept only when it is absolute and is itself a folder rather than a
        // link.
        if (mountPoint.empty() || mountPoint.front() != '/' ||
            ::lstat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // Stacked or repeated mounts of one point are listed once.
        bool seen = false;
        for (const std::string& root : roots)
            seen = seen || root == mountPoint;
        if (!seen)
            roots.push_back(mountPoint);
    }
    return roots;
}

void refuseDriveRoot(const std::string& path) {
    // "/" and any path ending in a slash, which has an empty name, are refused outright. A path is
    // then refused only when it equals a mount point exactly, so "/home" may be refused while
    // "/home/x" is allowed.
    if (path == "/" || fileNamePart(path).empty())
        fail(kDriveRootsCannotChange);
    for (const std::string& root : driveRoots()) {
        if (root == path)
            fail(kDriveRootsCannotChange);
    }
}

void checkFreeSpace(const std::string& path, uint64_t needed) {
    struct statvfs info {};
    // The parent is queried because the target itself may not exist yet.
    if (::statvfs(parentPath(path).c_str(), &info) != 0)
        fail(kCannotDetermineFreeSpace);
    // f_bavail counts the blocks available to unprivileged users, measured in f_frsize units.
    const uint64_t available = uint64_t{info.f_bavail} * info.f_frsize;
    const uint64_t total = uint64_t{info.f_blocks} * info.f_frsize;
    if (!freeSpaceAllows(available, total, needed))
        fail(kInsufficientFreeSpace);
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      lastWriteNanos_(other.lastWriteNanos_),
      highestEnd_(other.highestEnd_),
      cancel_(other.cancel_) {
    // Only the new object closes the descriptor.
    other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        lastWriteNanos_ = other.lastWriteNanos_;
        highestEnd_ = other.highestEnd_;
        cancel_ = other.cancel_;
        other.fd_ = -1;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Cancellation is checked once per call, not between partial reads. The loop retries EINTR and
// stops early at end of file, so a read past the end returns fewer bytes, or none.
Bytes OpenFile::readAt(uint64_t offset, uint64_t count) {
    if (cancel_ != nullptr && cancel_->load())
        fail(kTransferCancelled);
    if (count > 0xFFFFFFFFull || offset > static_cast<uint64_t>(INT64_MAX))
        throwInvalidProtocolData();
    Bytes out(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(kFileReadFailed);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

void OpenFile::writeAt(uint64_t offset, ByteView data) {
    if (cancel_ != nullptr && cancel_->load())
        fail(kTransferCancelled);
    if (data.size() > 0xFFFFFFFFull || offset > static_cast<uint64_t>(INT64_MAX))
        throwInvalidProtocolData();
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        // A zero-byte write is treated as a failure, which keeps the loop from spinning forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(kFileWriteFailed);
        done += static_cast<size_t>(n);
    }
    // The furthest byte written so far, whatever order the chunks arrive in.
    highestEnd_ = std::max(highestEnd_, offset + data.size());
}

void OpenFile::flush() {
    if (::fsync(fd_) != 0)
        fail(kFileFlushFailed);
}

OpenFile openForReading(const std::string& path, const std::atomic<bool>* cancel) {
    const Located at = locate(path);
    if (!at.parent.valid() || at.name.empty())
        fail(kFileAccessFailed);
    // Non-blocking, so that a FIFO put in the file's place cannot hold the thread.
    Fd fd(
        ::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NOFOLLOW makes a link in the final component fail with ELOOP, which is reported as a link
    // refusal.
    if (!fd.valid())
        fail(errno == ELOOP ? kLinksNotSupported : kFileAccessFailed);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throwInvalidProtocolData();
    if (!S_ISREG(info.st_mode))
        fail(kNotRegularFile);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Once the file is known to be regular, blocking mode is restored so that later preads behave
    // normally.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(kFileAccessFailed);
    OpenFile file;
    file.fd_ = fd.release();
    // The size and time are captured at open. Later readers stop at this size even if the file
    // grows.
    file.size_ = static_cast<uint64_t>(info.st_size);
    file.lastWriteNanos_ = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    file.cancel_ = cancel;
    return file;
}

OpenFile createForWriting(const std::string& path, const std::atomic<bool>* cancel) {
    const Located at = locate(path);
    if (!at.parent.valid() || at.name.empty())
        fail(kFileAccessFailed);
    // O_EXCL makes an existing file or link at the name fail the call instead of being truncated
    // or followed. The 0666 mode is reduced by the umask.
    Fd fd(::openat(at.parent.get(), at.name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid())
        fail(kFileAccessFailed);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throwInvalidProtocolData();
    if (!S_ISREG(info.st_mode))
        fail(kNotRegularFile);
    OpenFile file;
    file.fd_ = fd.release();
    file.lastWriteNanos_ = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    file.cancel_ = cancel;
    return file;
}

void copyFile(const std::string& source, const std::string& target,
              const std::atomic<bool>* cancel) {
    OpenFile in = openForReading(source, cancel);
    OpenFile out = createForWriting(target, cancel);
    constexpr uint64_t kChunk = 65536;
    // The file is copied in 64 KiB chunks up to the size captured at open. An empty read means the
    // source shrank and ends the copy with an error instead of looping forever.
    for (uint64_t offset = 0; offset < in.size();) {
        const Bytes chunk = in.readAt(offset, std::min(kChunk, in.size() - offset));
        if (chunk.empty())
            throwInvalidProtocolData();
        out.writeAt(offset, chunk);
        offset += chunk.size();
    }
    out.flush();
}

void movePath(const std::string& source, const std::string& target) {
    Located from;
    Located to;
    try {
        from = locate(source);
        to = locate(target);
    } catch (const std::exception&) {
        throw;
    }
    if (renameNoReplace(from, to))
        return;
    struct stat info {};
    // errno is read before statAt can change it, which the || order ensures. Only a regular file
    // moved to another file system falls back to copying; folders and every other rename failure
    // end in kMoveFailed.
    if (errno != EXDEV || !statAt(from.parent.get(), from.name, &info) || !S_ISREG(info.st_mode))
        fail(kMoveFailed);
    // Another file system: copy, then remove the source; a failed copy leaves no partial target.
    try {
        copyFile(source, target, nullptr);
    } catch (const std::exception&) {
        struct stat left {};
        if (statAt(to.parent.get(), to.name, &left) && S_ISREG(left.st_mode))
            (void)::unlinkat(to.parent.get(), to.name.c_str(), 0);
        fail(kMoveFailed);
    }
    // Removing the source happens only after the target has been fully written and flushed.
    if (::unlinkat(from.parent.get(), from.name.c_str(), 0) != 0)
        fail(kMoveFailed);
}

// Walks from "/" without following links and creates each missing component relative to its opened
// parent. EEXIST from a concurrent creator is tolerated, and the component is then reopened. Only
// newly created names are checked against the file-name rules. An existing non-folder component
// fails with kTargetExists, and a fully existing path succeeds without change.
void createFolders(const std::string& path) {
    refuseLinks(path);
    runHook("open", path);
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        fail(kPathAccessDenied);
    for (const std::string& name : components(path)) {
        struct stat info {};
        Fd next = openComponent(current.get(), name, &info);
        if (!next.valid()) {
            checkFileName(name);
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                fail(kPathAccessDenied);
            next = openComponent(current.get(), name, &info);
            if (!next.valid())
                fail(kPathAccessDenied);
        }
        if (!S_ISDIR(info.st_mode))
            fail(kTargetExists);
        current = std::move(next);
    }
}

// Uses lstat, so a link counts as existing, even a dangling one.
bool pathExists(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    if (missingErrno(errno))
        return false;
    fail(kPathAccessDenied);
}

// Creates the destination folder if needed. A policy above 3 is a protocol error. The skip policy
// returns an empty string, which means nothing to write. Keep-both tries "name (1)" up to "name
// (10000)" and takes the first unused name.
std::string chooseTarget(const std::string& folder, std::string_view name, uint32_t policy) {
    checkFileName(name);
    if (policy > 3)
        throwInvalidProtocolData();
    refuseLinks(folder);
    createFolders(folder);
    const std::string candidate = joinPath(folder, name);
    refuseLinks(candidate);
    if (!pathExists(candidate))
        return candidate;
    switch (static_cast<ConflictPolicy>(policy)) {
        case ConflictPolicy::kFail:
            fail(kTargetExists);
        case ConflictPolicy::kSkip:
            return {};
        case ConflictPolicy::kReplace:
            return candidate;
        case ConflictPolicy::kKeepBoth:
            break;
    }
    for (uint32_t i = 1; i <= 10000; ++i) {
        const std::string numbered = joinPath(folder, numberedName(name, i));
        refuseLinks(numbered);
        if (!pathExists(numbered))
            return numbered;
    }
    fail(kNoUnusedFileName);
}

void commit(const std::string& staged, const std::string& target) {
    refuseLinks(staged);
    refuseLinks(target);
    refuseDriveRoot(target);
    const auto lower = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    // An ASCII case-insensitive match is refused, so staged and target cannot name the same entry
    // on a case-insensitive file system.
    if (lower(staged) == lower(target))
        fail(kInvalidCommitTarget);
    Located from = locate(staged);
    Located to = locate(target);
    struct stat source {};
    struct stat existing {};
    if (!from.parent.valid() || !statAt(from.parent.get(), from.name, &source))
        fail(kMoveFailed);
    // When the target does not exist, a plain no-replace rename is enough.
    if (!to.parent.valid() || !statAt(to.parent.get(), to.name, &existing)) {
        if (!renameNoReplace(from, to))
            fail(kMoveFailed);
        return;
    }
    if (S_ISREG(source.st_mode)) {
        if (!S_ISREG(existing.st_mode))
            fail(kFileCannotReplaceDirectory);
        // Replacing a file with renameat is atomic: the target name always refers to either the
        // old file or the new one.
        if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0)
            fail(kAtomicReplacementFailed);
        syncFolder(to.parent.get());
        return;
    }
    if (!S_ISDIR(source.st_mode))
        fail(kMoveFailed);
    // A folder: the old one goes aside, the new one in, and the old one away; when the new one
    // cannot go in, the old one comes back.
    Located backup{openFolder(parentPath(target)), ".quillbeam-" + newGuidText() + ".backup"};
    if (!renameNoReplace(to, backup))
        fail(kMoveFailed);
    runHook("commit-move", target);
    if (renameNoReplace(from, to)) {
        deleteTree(joinPath(parentPath(target), backup.name));
        return;
    }
    // If the old folder is restored, the result is kMoveFailed. If it cannot be restored either,
    // the result is kReplacementFailed and the old folder stays under the backup name.
    if (renameNoReplace(backup, to))
        fail(kMoveFailed);
    fail(kReplacementFailed);
}

// A missing path counts as success. "/" is refused. The parent is opened without following links,
// and deleteAt removes the last component itself: a link is unlinked, a folder emptied and
// removed.
void deleteTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return;
        fail(kDeleteFailed);
    }
    if (path == "/")
        fail(kDeleteDirectoryFailed);
    runHook("open", path);
    const Fd parent = openFolder(parentPath(path));
    if (!parent.valid())
        fail(kDeleteFailed);
    deleteAt(parent.get(), fileNamePart(path));
}

// Uses "<temp>/Quillbeam". Any "native-" folder whose ".lock" can be flocked exclusively has no
// live holder and is swept. Each lock probe's descriptor closes at the end of its iteration,
// before deletion. A fresh 0700 "native-<guid>" folder is then created, and its lock stays held
// through lockFd_ for this object's lifetime, which keeps later runs from sweeping it.
SessionTempFolder::SessionTempFolder() {
    const std::string root = joinPath(temporaryBase(), "Quillbeam");
    refuseLinks(root);
    createFolders(root);
    // Folders of earlier runs whose lock nobody holds belong to a host that is gone.
    if (DIR* stream = ::opendir(root.c_str())) {
        std::vector<std::string> stale;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name.rfind("native-", 0) != 0)
                continue;
            const std::string lockPath = joinPath(joinPath(root, name), ".lock");
            Fd lock(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
                stale.push_back(joinPath(root, name));
        }
        ::closedir(stream);
        for (const std::string& folder : stale) {
            try {
                deleteTree(folder);
            } catch (const std::exception&) {
                // Left for a later run.
            }
        }
    }
    path_ = joinPath(root, "native-" + newGuidText());
    refuseLinks(path_);
    if (::mkdir(path_.c_str(), 0700) != 0)
        throwInvalidProtocolData();
    lockFd_ = ::open(joinPath(path_, ".lock").c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // If the lock cannot be created or taken, the new folder is removed on a best-effort basis and
    // construction fails.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
        try {
            deleteTree(path_);
        } catch (const std::exception&) {
        }
        throwInvalidProtocolData();
    }
}

// The folder is deleted while the lock is still held, and only then is the lock released.
SessionTempFolder::~SessionTempFolder() {
    try {
        deleteTree(path_);
    } catch (const std::exception&) {
        // A folder that cannot be removed now is removed by the next run's sweep.
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

}  // namespace qb::files

// The file system guard: the only way the viewer's requests reach the file system. It decides which
// paths are acceptable (absolute, normalised without touching the disk, no links anywhere on the
// way, drive roots never changed), which names the viewer may create, keeps a free-space reserve,
// creates files exclusively, reads and writes at offsets with a cancellation flag, chooses target
// names under a conflict policy and commits staged files and folders atomically.
//
// Paths are UTF-8 POSIX paths. Links are refused twice: by lstat on every component before the
// access, and again while the access opens the path (each component opened with O_NOFOLLOW below
// the previous one), so that a link swapped in after the check is still refused.
//
// Every failure is a std::runtime_error with one of the fixed texts below. The operations keep no
// shared state and may run on several threads at once on different files; the test hook is set by
// tests only, before the threads that use it start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace qb::files {

inline constexpr const char* kAbsolutePathRequired = "A local absolute path is required";
inline constexpr const char* kInvalidLocalPath = "Invalid local path";
inline constexpr const char* kInvalidFileName = "Invalid file name";
inline constexpr const char* kReservedFileName = "Reserved file name";
inline constexpr const char* kLinksNotSupported = "Links and junctions are not supported";
inline constexpr const char* kPathAccessDenied = "Path access denied";
inline constexpr const char* kDriveRootsCannotChange = "Drive roots cannot be changed";
inline constexpr const char* kCannotDetermineFreeSpace = "Cannot determine free space";
inline constexpr const char* kInsufficientFreeSpace =
    "Insufficient free space (2 GiB / 10% reserve)";
inline constexpr const char* kFileAccessFailed = "Windows file access failed";
inline constexpr const char* kNotRegularFile = "Not a regular file";
inline constexpr const char* kTransferCancelled = "Transfer cancelled";
inline constexpr const char* kFileReadFailed = "File read failed";
inline constexpr const char* kFileWriteFailed = "File write failed";
inline constexpr const char* kFileFlushFailed = "File flush failed";
inline constexpr const char* kMoveFailed = "Move failed";
inline constexpr const char* kTargetExists = "Target already exists";
inline constexpr const char* kNoUnusedFileName = "No unused file name";
inline constexpr const char* kInvalidCommitTarget = "Invalid commit target";
inline constexpr const char* kAtomicReplacementFailed = "Atomic replacement failed";
inline constexpr const char* kFileCannotReplaceDirectory = "File cannot replace a directory";
inline constexpr const char* kReplacementFailed =
    "Replacement failed; original retained in .quillbeam-*.backup";
inline constexpr const char* kDeleteFailed = "Delete failed";
inline constexpr const char* kDeleteDirectoryFailed = "Delete directory failed";
inline constexpr const char* kDeleteFileFailed = "Delete file failed";

inline constexpr size_t kMaxLocalPathBytes = 4096;

// ---- Rules that never touch the disk (file_rules.cpp) ----

// An absolute POSIX path ("/" first), normalised lexically: repeated separators and "." dropped,
// ".." removes the previous component (never above "/"), no trailing separator. Never resolved
// through the file system, which would follow links. kAbsolutePathRequired when the text is empty
// or relative; kInvalidLocalPath for a NUL byte, ill-formed UTF-8 or a result above 4,096 bytes.
std::string localAbsolutePath(std::string_view utf8);

// One name component the viewer supplies (it may run on Windows, so Windows' rules apply): 1 to
// 255 UTF-16 units, not "." or "..", no trailing dot or space, no control character and none of
// < > : " / \ | ? *; kReservedFileName for device names (con, prn, aux, nul, conin$, conout$,
// com1-9, lpt1-9 and their superscript forms), with or without an extension.
void checkFileName(std::string_view name);

// The parent of a normalised path ("/" for "/x" and for "/"), and its last component ("" for "/").
std::string parentPath(std::string_view path);
std::string fileNamePart(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);

// The free-space rule: available >= needed and available - needed >= reserve, where reserve is the
// larger of 2 GiB and a tenth of the total size.
bool freeSpaceAllows(uint64_t available, uint64_t total, uint64_t needed) noexcept;

// stem + " (" + n + ")" + extension, the extension starting at the last dot unless that dot is the
// name's first character: "a.tar.gz" gives "a.tar (1).gz", ".profile" gives ".profile (1)".
std::string numberedName(std::string_view name, uint32_t n);

// Nanoseconds since the Unix epoch as "YYYY-MM-DDThh:mm:ss.mmm+00:00" (UTC, milliseconds).
std::string timestampText(int64_t unixNanos);
// The text of the zero time: "0001-01-01T00:00:00+00:00".
inline constexpr const char* kZeroTimestamp = "0001-01-01T00:00:00+00:00";

// ---- File system operations (posix_file_guard.cpp) ----

// Refuses a path when any component from the path itself up to "/" is a symbolic link
// (kLinksNotSupported); components that do not exist are skipped; any other failure to read a
// component is kPathAccessDenied.
void refuseLinks(const std::string& path);

// The drive roots: "/" and the mount points of real (disk and network) file systems, in mount
// order, each listed once.
std::vector<std::string> driveRoots();
// kDriveRootsCannotChange for "/" and for every drive root.
void refuseDriveRoot(const std::string& path);

// Reads the free space of the folder of `path` (kCannotDetermineFreeSpace) and applies the rule.
void checkFreeSpace(const std::string& path, uint64_t needed);

// An open regular file. Reads and writes fail with kTransferCancelled once the borrowed flag (which
// must outlive the file; may be null) is set. Movable, not copyable; closes on destruction.
class OpenFile {
public:
    OpenFile() = default;
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    uint64_t size() const { return size_; }
    int64_t lastWriteNanos() const { return lastWriteNanos_; }
    uint64_t highestEnd() const { return highestEnd_; }

    // Up to `count` bytes from `offset` (fewer only at the end of the file).
    Bytes readAt(uint64_t offset, uint64_t count);
    // All of `data` at `offset`.
    void writeAt(uint64_t offset, ByteView data);
    // Flushes written data to the disk (kFileFlushFailed).
    void flush();

private:
    friend OpenFile openForReading(const std::string&, const std::atomic<bool>*);
    friend OpenFile createForWriting(const std::string&, const std::atomic<bool>*);

    int fd_ = -1;
    uint64_t size_ = 0;
    int64_t lastWriteNanos_ = 0;
    uint64_t highestEnd_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
};

// Opens an existing regular file for reading; kFileAccessFailed, kNotRegularFile.
OpenFile openForReading(const std::string& path, const std::atomic<bool>* cancel);
// Creates a new file (never an existing one) for reading and writing; kFileAccessFailed.
OpenFile createForWriting(const std::string& path, const std::atomic<bool>* cancel);
// Copies a regular file into a new file, in chunks of 64 KiB, and flushes the copy.
void copyFile(const std::string& source, const std::string& target,
              const std::atomic<bool>* cancel);
// Moves without ever replacing an existing target (kMoveFailed). A regular file may move to
// another file system (copied, flushed, then the source removed).
void movePath(const std::string& source, const std::string& target);
// Creates the folder and its missing parents; an existing folder is not an error. Every component
// that has to be created must pass the file name rule.
void createFolders(const std::string& path);
// Whether anything (a link included) exists at the path; kPathAccessDenied when that cannot be
// told.
bool pathExists(const std::string& path);

// Conflict policies.
enum class ConflictPolicy : uint32_t { kFail = 0, kSkip = 1, kReplace = 2, kKeepBoth = 3 };
// The target for `name` in `folder` under `policy` (0 to 3, else "Invalid protocol data"); empty
// for a skipped item. Creates the folder and its missing parents.
std::string chooseTarget(const std::string& folder, std::string_view name, uint32_t policy);
// Puts the staged file or folder at the target: created when absent, a file replaced atomically, a
// folder replaced through a backup that is restored when the new folder cannot be moved in.
void commit(const std::string& staged, const std::string& target);
// Removes a file or a folder tree without following links (a link is removed itself); nothing
// happens when the path does not exist.
void deleteTree(const std::string& path);

// A folder private to one data session: "native-<guid>" in "Quillbeam" under $TMPDIR (else /tmp),
// removed with its contents when the object goes away. While it lives it holds a lock on a file
// inside; creating one first removes the folders of earlier runs whose lock nobody holds (a host
// that crashed).
class SessionTempFolder {
public:
    SessionTempFolder();
    ~SessionTempFolder();
    SessionTempFolder(const SessionTempFolder&) = delete;
    SessionTempFolder& operator=(const SessionTempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int lockFd_ = -1;
};

// Test hook: called with a stage name and the path at points where a race with another process
// could happen ("open" after the link check and before opening; "commit-move" after a folder
// commit moved the old folder aside). Null by default.
using GuardTestHook = std::function<void(std::string_view stage, const std::string& path)>;
void setGuardTestHook(GuardTestHook hook);

}  // namespace qb::files

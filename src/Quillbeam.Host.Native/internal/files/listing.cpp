/*
 * Answers the file manager's listing and file-operation requests. listDirectory parses the request
 * and reads either a folder's entries (readFolder) or the mount roots (readDrives). It orders them
 * with sortEntries, and writeListing emits one page as JSON. Lengths and times are fetched only
 * for that page, through the folder handle that stays open for the call. Any failure after the
 * request is parsed becomes the error form of the reply. operateOnFiles normalizes paths and
 * applies the guard's root and link refusals before calling movePath, deleteTree or createFolders.
 * NameOrder wraps an ICU collator whose byte sort keys drive the name order.
 */
#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/ucol.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "files/file_guard.h"

namespace qb::files {
namespace {

constexpr JsonLimits kRequestLimits{kListRequestLimit, 16};
// These are the reply size caps: 1 MiB when the request gave no PageSize and 8 MiB when it did.
// listDirectory chooses between them.
constexpr size_t kSmallListingLimit = 1048576;
constexpr size_t kLargeListingLimit = 8388608;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// `name` holds the raw UTF-8 name. `wide` and `key` are filled only by sortEntries. `described`
// tells writeListing whether fstatat still has to run for this entry.
struct Entry {
    std::string name;
    std::u16string wide;
    std::string key;
    bool directory = false;
    bool described = false;  // length and time read
    uint64_t length = 0;
    std::optional<int64_t> lastWriteNanos;  // none for drives
};

// The reply always has an empty Entries array and HasMore false. A negative offset is shown as 0
// with HasPrevious false, so an offset of -5 is answered as offset 0.
std::string errorForm(const std::string& path, const char* failure, int64_t offset) {
    return JsonWriter()
        .str("Path", path)
        .raw("Entries", "[]")
        .str("Error", failure)
        .num("Offset", std::max<int64_t>(offset, 0))
        .flag("HasPrevious", offset > 0)
        .flag("HasMore", false)
        .done();
}

int64_t nanosOf(const struct stat& info) {
    return int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Reads an entry's length and last write time; a link is described by what it points to (any
// access through it is refused by the guard). False when the entry is gone.
bool describe(int fd, Entry& entry) {
    struct stat info {};
    if (::fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The time comes from the link's own lstat while the folder flag and size come from its
    // target. A dangling link is listed as a file carrying the link's own size.
    const int64_t lastWrite = nanosOf(info);
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        if (::fstatat(fd, entry.name.c_str(), &target, 0) == 0) {
            entry.directory = S_ISDIR(target.st_mode);
            info.st_size = target.st_size;
        } else {
            entry.directory = false;
        }
    } else {
        entry.directory = S_ISDIR(info.st_mode);
    }
    // Folders always report a length of 0.
    entry.length = entry.directory ? 0 : static_cast<uint64_t>(info.st_size);
    entry.lastWriteNanos = lastWrite;
    entry.described = true;
    return true;
}

struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The folder's entries: names and the folder flag from the enumeration itself; lengths and times
// only when `describeAll` (sorting by them needs them all), otherwise later for the page alone.
std::vector<Entry> readFolder(const std::string& path, const std::atomic<bool>* cancel,
                              bool describeAll, DirHandle& handle) {
    struct stat info {};
    // stat follows links, so a path that is a link to a folder is listed like the folder. A file,
    // or a missing path, is answered as unavailable.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fail(kDirectoryUnavailable);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Once fdopendir succeeds, the DIR stream owns `fd` and closedir releases it. Only when
    // fdopendir fails must the descriptor be closed by hand.
    handle.reset(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!handle) {
        if (fd >= 0)
            ::close(fd);
        fail(kDirectoryEnumerationFailed);
    }
    std::vector<Entry> entries;
    while (true) {
        // readdir returns null both at the end of the stream and on error, so errno is cleared
        // first to tell the two apart.
        errno = 0;
        const dirent* item = ::readdir(handle.get());
        // Cancellation is checked after every read, including the final null one. A cancel that
        // arrives at the very end therefore still interrupts the enumeration.
        if (cancel != nullptr && cancel->load())
            fail(kDirectoryEnumerationInterrupted);
        if (item == nullptr) {
            if (errno != 0)
                fail(kDirectoryEnumerationInterrupted);
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        // A name that is not UTF-8 cannot be shown or named by the viewer.
        if (!isValidUtf8(name))
            continue;
        // The limit is tested before the 250001st entry is added, so a folder with exactly 250000
        // listable entries still succeeds.
        if (entries.size() >= kMaxListingEntries)
            fail(kDirectoryTooLarge);
        Entry entry;
        entry.name = name;
        entry.directory = item->d_type == DT_DIR;
        // Entries are described here when sorting needs every length and time. They are also
        // described when d_type cannot say whether the entry is a folder: unknown types, and links
        // whose target decides.
        if (describeAll || item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
            if (!describe(fd, entry))
                continue;  // gone since it was read
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// "/" and every reported mount point become folder entries marked as described. They keep length 0
// and no time, so the page shows kZeroTimestamp for them. A root that statvfs cannot query is left
// out.
std::vector<Entry> readDrives() {
    std::vector<Entry> entries;
    for (const std::string& root : driveRoots()) {
        struct statvfs info {};
        if (::statvfs(root.c_str(), &info) != 0)
            continue;  // no medium
        Entry entry;
        entry.name = root;
        entry.directory = true;
        entry.described = true;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void sortEntries(std::vector<Entry>& entries, int64_t column, bool descending) {
    // thread_local gives each worker thread one collator, built on first use and reused across
    // requests.
    thread_local NameOrder order;
    for (Entry& entry : entries) {
        entry.wide = utf8ToWide(entry.name);
        entry.key = order.sortKey(entry.wide);
    }
    const auto compare = [column](const Entry& a, const Entry& b) -> int {
        if (column == 1 && a.length != b.length)
            return a.length < b.length ? -1 : 1;
        // A missing time counts as 0. Column 0 ignores length and time entirely and goes straight
        // to the collation key, then to the UTF-16 code units.
        const int64_t at = a.lastWriteNanos.value_or(0);
        const int64_t bt = b.lastWriteNanos.value_or(0);
        if (column == 2 && at != bt)
            return at < bt ? -1 : 1;
        if (const int keys = a.key.compare(b.key); keys != 0)
            return keys;
        return a.wide.compare(b.wide);
    };
    // Sorted as positions, then put in that order once: the entries' strings move once each
    // instead of at every step of the sort.
    std::vector<uint32_t> positions(entries.size());
    for (uint32_t i = 0; i < positions.size(); ++i)
        positions[i] = i;
    std::sort(positions.begin(), positions.end(), [&](uint32_t left, uint32_t right) {
        const Entry& a = entries[left];
        const Entry& b = entries[right];
        // Folders come first in either direction because this test runs before `descending` flips
        // the comparison. Only the order within folders and within files is reversed.
        if (a.directory != b.directory)
            return a.directory;
        const int c = compare(a, b);
        return descending ? c > 0 : c < 0;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const uint32_t position : positions)
        sorted.push_back(std::move(entries[position]));
    entries = std::move(sorted);
}

// `folder`: the open folder for entries still to describe (null for the drive list).
std::string writeListing(const std::string& path, std::vector<Entry>& entries, int64_t offset,
                         int64_t pageSize, DIR* folder) {
    // An offset past the end yields an empty page with HasMore false rather than an error. offset
    // and pageSize were already checked to be non-negative and at most 500, so the casts and the
    // addition stay in range.
    const size_t count = entries.size();
    const size_t start = std::min(static_cast<size_t>(offset), count);
    const size_t end = std::min(start + static_cast<size_t>(pageSize), count);
    JsonArrayWriter page;
    for (size_t i = start; i < end; ++i) {
        Entry& entry = entries[i];
        // An entry removed since the enumeration keeps its place, without length and time.
        if (!entry.described && folder != nullptr)
            describe(::dirfd(folder), entry);
        page.object(JsonWriter()
                        .str("Name", entry.name)
                        .str("FullPath", path.empty() ? entry.name : joinPath(path, entry.name))
                        .flag("IsDirectory", entry.directory)
                        .num("Length", static_cast<int64_t>(entry.length))
                        .str("LastWriteUtc", entry.lastWriteNanos
                                                 ? timestampText(*entry.lastWriteNanos)
                                                 : std::string(kZeroTimestamp)));
    }
    return JsonWriter()
        .str("Path", path)
        .array("Entries", page)
        .null("Error")
        .num("Offset", offset)
        .flag("HasPrevious", offset > 0)
        .flag("HasMore", end < count)
        .done();
}

}  // namespace

// Absent members keep their defaults. Ranges are not checked here; listDirectory turns bad ranges
// into its error form.
ListingRequest readListingRequest(std::string_view json) {
    const Json request = parseJson(json, kRequestLimits);
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    ListingRequest out;
    if (has(request, "Path"))
        out.path = text(member(request, "Path"), kMaxLocalPathBytes);
    if (has(request, "Offset"))
        out.offset = integer(member(request, "Offset"));
    if (has(request, "PageSize")) {
        out.pageSize = integer(member(request, "PageSize"));
        out.pageSizeGiven = true;
    }
    if (has(request, "SortColumn"))
        out.sortColumn = integer(member(request, "SortColumn"));
    if (has(request, "SortDescending"))
        out.descending = boolean(member(request, "SortDescending"));
    return out;
}

FileOperationRequest readFileOperationRequest(std::string_view json) {
    const Json request = parseJson(json, kRequestLimits);
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    FileOperationRequest out;
    // SourcePath is read first, so a request without one fails as protocol data before the
    // operation is examined.
    out.source = text(member(request, "SourcePath"), kMaxLocalPathBytes);
    // A missing Operation becomes 0 and is refused as unknown. TargetPath is required only for
    // operation 1 and is ignored for the others.
    out.operation = has(request, "Operation") ? integer(member(request, "Operation")) : 0;
    if (out.operation < 1 || out.operation > 3)
        fail(kUnknownFileOperation);
    if (out.operation == 1)
        out.target = text(member(request, "TargetPath"), kMaxLocalPathBytes);
    return out;
}

NameOrder::NameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("", &status);
    if (U_FAILURE(status))
        throw std::runtime_error("Directory enumeration failed");
    // Numeric collation orders "file2" before "file10". Secondary strength ignores case
    // differences, which sit at the tertiary level. ICU calls do nothing once `status` holds a
    // failure, so a single check after both calls is enough.
    ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    collator_ = collator;
    if (U_FAILURE(status)) {
        ucol_close(collator);
        collator_ = nullptr;
        throw std::runtime_error("Directory enumeration failed");
    }
}

NameOrder::~NameOrder() {
    ucol_close(static_cast<UCollator*>(collator_));
}

// The key is tried first in a 64-byte buffer. ucol_getSortKey returns the full length it needs,
// including a terminating zero; when that exceeds the buffer, the buffer is resized and the call
// repeated. The zero is then dropped so that keys compare byte by byte as std::string, whose char
// comparison treats bytes as unsigned.
std::string NameOrder::sortKey(std::u16string_view name) const {
    const auto* collator = static_cast<const UCollator*>(collator_);
    std::string key(64, '\0');
    while (true) {
        const int32_t needed = ucol_getSortKey(
            collator, reinterpret_cast<const UChar*>(name.data()),
            static_cast<int32_t>(name.size()), reinterpret_cast<uint8_t*>(key.data()),
            static_cast<int32_t>(key.size()));
        if (needed <= 0)
            throw std::runtime_error(kDirectoryEnumerationFailed);
        if (static_cast<size_t>(needed) <= key.size()) {
            key.resize(static_cast<size_t>(needed) - 1);  // without the terminating zero
            return key;
        }
        key.assign(static_cast<size_t>(needed), '\0');
    }
}

int NameOrder::compare(std::u16string_view a, std::u16string_view b) const {
    // Keys that are equal under the collation fall back to UTF-16 code units. For example, "A"
    // (0x41) sorts before "a" (0x61).
    const int keys = sortKey(a).compare(sortKey(b));
    if (keys != 0)
        return keys < 0 ? -1 : 1;
    const int units = a.compare(b);
    return units < 0 ? -1 : (units > 0 ? 1 : 0);
}

ListingReply listDirectory(std::string_view requestJson, const std::atomic<bool>* cancel) {
    const ListingRequest request = readListingRequest(requestJson);
    ListingReply reply;
    // The limit is chosen before the try block so that an error reply still reports it.
    reply.limit = request.pageSizeGiven ? kLargeListingLimit : kSmallListingLimit;
    // The raw request path is kept until normalization succeeds. An error reply therefore echoes
    // what was sent, such as "relative".
    std::string shownPath = request.path;
    try {
        if (request.offset < 0 || request.pageSize < 1 || request.pageSize > 500)
            fail(kInvalidDirectoryPage);
        std::vector<Entry> entries;
        DirHandle folder;
        if (request.path.empty()) {
            entries = readDrives();
        } else {
            shownPath = localAbsolutePath(request.path);
            // Lengths and times are read for every entry only when sorting by column 1 or 2. The
            // `folder` handle stays open until writeListing has described the page.
            entries = readFolder(shownPath, cancel, request.sortColumn != 0, folder);
        }
        // The sort column is checked only after the folder has been read. An unreadable folder
        // therefore reports its own error before a bad column does.
        if (request.sortColumn < 0 || request.sortColumn > 2)
            fail(kInvalidDirectorySort);
        sortEntries(entries, request.sortColumn, request.descending);
        reply.json =
            writeListing(shownPath, entries, request.offset, request.pageSize, folder.get());
        // The size is checked on the finished text. An oversized page is replaced by the error
        // form, which is small.
        if (reply.json.size() > reply.limit)
            fail(kListingTooLarge);
    } catch (const std::exception& failure) {
        reply.json = errorForm(shownPath, failure.what(), request.offset);
    }
    return reply;
}

void operateOnFiles(std::string_view requestJson) {
    const FileOperationRequest request = readFileOperationRequest(requestJson);
    const std::string sourcePath = localAbsolutePath(request.source);
    switch (request.operation) {
        case 1: {
            const std::string targetPath = localAbsolutePath(request.target);
            // Both ends are checked against roots, the target's name against the file-name rules,
            // and both paths for links, before anything moves. movePath checks links again when it
            // opens the parents.
            refuseDriveRoot(sourcePath);
            refuseDriveRoot(targetPath);
            checkFileName(fileNamePart(targetPath));
            refuseLinks(sourcePath);
            refuseLinks(targetPath);
            movePath(sourcePath, targetPath);
            return;
        }
        case 2:
            refuseDriveRoot(sourcePath);
            refuseLinks(sourcePath);
            // deleteTree treats a missing path as success, so a missing source is detected here to
            // report kSourceNotFound.
            if (!pathExists(sourcePath))
                fail(kSourceNotFound);
            deleteTree(sourcePath);
            return;
        default:
            createFolders(sourcePath);
            return;
    }
}

}  // namespace qb::files

/*
 * Packs a file, a folder or a selection of paths into zip archives, and unpacks an archive into a
 * folder, using libzip with callback sources that read through the file guard. buildItems and
 * buildSelectionArchive walk the sources into ordered ArchiveEntry lists; buildItems can split a
 * large folder into parts. writeArchive turns each list into one archive, and each file's data is
 * pulled by fileSourceCallback only while zip_close writes. extractArchive first checks every
 * entry into a plan, so nothing is written for a bad archive, then writes the planned files and
 * folders. A shared cancellation flag is polled at each step and ends the work with
 * kTransferCancelled.
 */
#include "transfers/zip_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/errors.h"
#include "core/guid.h"
#include "files/file_guard.h"

namespace qb::transfers {
namespace {

// Caps every read callback and the extraction buffer at this many bytes, whatever length libzip
// asks for.
constexpr uint64_t kChunk = 65536;
constexpr size_t kMaxEntryNameBytes = 16383;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// A null flag means the work can never be cancelled.
void checkCancel(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load())
        fail(files::kTransferCancelled);
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

// ---- Walking a folder ----

struct WalkEntry {
    std::string relative;  // "/"-separated below the walked folder
    bool folder = false;
    uint64_t size = 0;
    int64_t mtimeNanos = 0;
};

// For example, tv_sec 2 and tv_nsec 500 give 2000000500.
int64_t nanosOf(const struct stat& info) {
    return int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Walks `root` depth first in enumeration order. Links are neither listed nor entered; sockets,
// pipes and devices are left out too (reading a pipe could block the transfer for ever).
// `visit` may throw to end the walk.
template <typename Visit>
void walkFolder(const std::string& root, const std::string& relative,
                const std::atomic<bool>* cancel, Visit&& visit) {
    // An empty `relative` stands for the walked root itself.
    const std::string folder = relative.empty() ? root : files::joinPath(root, relative);
    // O_NOFOLLOW makes the open fail when the folder's last component is a link. Any open failure
    // ends the walk as invalid protocol data.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwInvalidProtocolData();
    // On success the DIR takes over the descriptor. On failure the descriptor is still ours and is
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        throwInvalidProtocolData();
    }
    // The closer also runs when `visit` or a nested walk throws, so a walk that is ended early
    // leaves no directory open.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        checkCancel(cancel);
        struct stat info {};
        // The stat is taken relative to the open directory without following links. A link
        // therefore reports its own type, and the type check below skips it.
        if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            throwInvalidProtocolData();
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
            continue;
        WalkEntry entry;
        // For example, the root's child "a" becomes "a", and a file "b.txt" inside it becomes
        // "a/b.txt".
        entry.relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        entry.folder = S_ISDIR(info.st_mode);
        entry.size = entry.folder ? 0 : static_cast<uint64_t>(info.st_size);
        entry.mtimeNanos = nanosOf(info);
        // Each folder is visited before the walk descends into it, so lists built from a walk name
        // every folder before its contents.
        visit(entry);
        if (entry.folder)
            walkFolder(root, entry.relative, cancel, visit);
    }
}

// ---- Writing archives ----

struct ArchiveEntry {
    std::string name;        // the entry name (folders end with "/")
    std::string sourcePath;  // files only
    bool folder = false;
    uint64_t size = 0;
    int64_t mtimeNanos = 0;
    // Set only by the selection builder; checked against the opened file's size in
    // ZIP_SOURCE_OPEN.
    bool sizeMustMatch = false;  // selections: the file must still have the collected size
};

// The first failure a source reported while libzip wrote the archive.
struct WriteFailure {
    std::string text;
};

// A file entry's data, opened when libzip starts reading it (so that a folder of many files never
// holds more than one open), read through the guard with the cancellation flag.
struct FileSource {
    const ArchiveEntry* entry = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    WriteFailure* failure = nullptr;
    files::OpenFile file;
    uint64_t offset = 0;
    zip_error_t error{};
};

// Every exception is turned into a ZIP_ER_READ return of -1. The first message is kept in the
// shared WriteFailure so that writeArchive can rethrow it once zip_close reports the failure.
zip_int64_t fileSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* source = static_cast<FileSource*>(state);
    try {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                source->file = files::openForReading(source->entry->sourcePath, source->cancel);
                // A selected file whose size no longer equals the size collected during the walk
                // is refused before any byte is read.
                if (source->entry->sizeMustMatch && source->file.size() != source->entry->size)
                    fail(kSelectedFileChanged);
                source->offset = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                // Reading stops at the collected size even if the file has grown since, so the
                // data matches the size that STAT reported.
                if (source->offset >= source->entry->size)
                    return 0;
                // For example, with length 1000000, size 200000 and offset 150000, want is
                // min(1000000, 65536, 50000) = 50000.
                const uint64_t want =
                    std::min<uint64_t>({length, kChunk, source->entry->size - source->offset});
                const Bytes chunk = source->file.readAt(source->offset, want);
                // An empty read before the collected size is reached means the file shrank after
                // it was walked.
                if (chunk.empty())
                    fail(kSelectedFileChanged);
                std::memcpy(data, chunk.data(), chunk.size());
                source->offset += chunk.size();
                return static_cast<zip_int64_t>(chunk.size());
            }
            case ZIP_SOURCE_CLOSE:
                // Assigning an empty OpenFile releases the handle, so at most one data file is
                // held open at a time.
                source->file = files::OpenFile();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = source->entry->size;
                // The time is truncated to whole seconds.
                st->mtime = static_cast<time_t>(source->entry->mtimeNanos / 1'000'000'000);
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&source->error, data, length);
            case ZIP_SOURCE_FREE:
                zip_error_fini(&source->error);
                // Releases the state that writeArchive allocated; after FREE the pointer must not
                // be used.
                delete source;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    } catch (const std::exception& failure) {
        // Later failures never overwrite the first message.
        if (source->failure->text.empty())
            source->failure->text = failure.what();
        zip_error_set(&source->error, ZIP_ER_READ, 0);
        return -1;
    }
}

// Writes one archive at `target` (a new file) holding `entries` in order.
void writeArchive(const std::string& target, const std::vector<ArchiveEntry>& entries,
                  const std::atomic<bool>* cancel) {
    checkCancel(cancel);
    // The name is created exclusively here, then handed to libzip, which writes the archive
    // beside it and moves it over the name when it closes.
    files::createForWriting(target, cancel);
    int error = 0;
    // ZIP_TRUNCATE makes libzip treat the freshly created file as an empty archive rather than
    // trying to read it.
    zip_t* archive = zip_open(target.c_str(), ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        fail(kArchiveCreationFailed);
    // Shared by all sources of this archive. Because the file data is read only during zip_close,
    // source failures surface there and not in this loop.
    WriteFailure failure;
    try {
        for (const ArchiveEntry& entry : entries) {
            checkCancel(cancel);
            zip_int64_t index = -1;
            if (entry.folder) {
                index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                // If zip_source_function fails, the state is freed here; once it succeeds, the
                // source owns the state and frees it through ZIP_SOURCE_FREE.
                auto* state = new FileSource{&entry, cancel, &failure, {}, 0, {}};
                zip_error_init(&state->error);
                zip_source_t* source = zip_source_function(archive, fileSourceCallback, state);
                if (source == nullptr) {
                    zip_error_fini(&state->error);
                    delete state;
                    fail(kArchiveCreationFailed);
                }
                // A source that was not added is still ours, so zip_source_free releases it, and
                // with it the state through ZIP_SOURCE_FREE.
                index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
                if (index < 0) {
                    zip_source_free(source);
                    fail(kArchiveCreationFailed);
                }
                // Names with a listed extension are stored; all others are deflated at level 1.
                // For example, "photo.JPG" yields ".jpg" and is stored.
                const bool stored = storedByExtension(entry.name);
                if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                             stored ? 0 : 1) != 0)
                    fail(kArchiveCreationFailed);
            }
            if (index < 0)
                fail(kArchiveCreationFailed);
            const auto seconds = static_cast<time_t>(entry.mtimeNanos / 1'000'000'000);
            if (zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), seconds, 0) != 0)
                fail(kArchiveCreationFailed);
        }
    } catch (...) {
        // Any failure while adding entries discards the archive handle before the exception
        // propagates.
        zip_discard(archive);
        throw;
    }
    // The archive is actually written inside zip_close. On failure, cancellation is reported
    // first, then a source's own message, and only then the generic finalization text.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        checkCancel(cancel);
        if (!failure.text.empty())
            throw std::runtime_error(failure.text);
        fail(kArchiveFinalizationFailed);
    }
    // The finished archive is reopened to check its size: an empty archive, or one larger than
    // kMaxItemBytes, is refused.
    const files::OpenFile written = files::openForReading(target, cancel);
    if (written.size() == 0 || written.size() > kMaxItemBytes)
        throwInvalidProtocolData();
}

// Each archive gets a fresh GUID name in the temp folder, so separate builds never share a file.
std::string newArchivePath(const std::string& tempFolder) {
    std::string name = newGuidText();
    name += ".zip";
    return files::joinPath(tempFolder, name);
}

// Returns the text from the last dot, lowercased and including the dot. "Report.Final.PDF" gives
// ".pdf"; a name without a dot gives an empty string, which matches no stored extension.
std::string extensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string out(name.substr(dot));
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// ---- Reading archives ----

// The archive file as libzip's seekable source, read through the guard.
struct ArchiveSource {
    // The file is opened by extractArchive before libzip reads from it.
    files::OpenFile file;
    uint64_t offset = 0;
    zip_error_t error{};
    std::string failure;
};

// A seekable source over an already open file. OPEN only rewinds the offset, and the file is never
// reopened.
zip_int64_t archiveSourceCallback(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t cmd) {
    auto* source = static_cast<ArchiveSource*>(state);
    try {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                source->offset = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                if (source->offset >= source->file.size())
                    return 0;
                const uint64_t want =
                    std::min<uint64_t>({length, kChunk, source->file.size() - source->offset});
                const Bytes chunk = source->file.readAt(source->offset, want);
                std::memcpy(data, chunk.data(), chunk.size());
                source->offset += chunk.size();
                return static_cast<zip_int64_t>(chunk.size());
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = source->file.size();
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&source->error, data, length);
            case ZIP_SOURCE_FREE:
                // The state lives on extractArchive's stack, so FREE has nothing to release.
                return 0;  // owned by the extraction
            case ZIP_SOURCE_SEEK: {
                // libzip's helper validates the seek against the file size. On a negative result
                // the error is already recorded in source->error.
                const zip_int64_t to = zip_source_seek_compute_offset(
                    source->offset, source->file.size(), data, length, &source->error);
                if (to < 0)
                    return -1;
                source->offset = static_cast<uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(source->offset);
            case ZIP_SOURCE_SUPPORTS:
                // SEEK and TELL are advertised so that libzip can reach the central directory at
                // the end of the file.
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    } catch (const std::exception& failure) {
        if (source->failure.empty())
            source->failure = failure.what();
        zip_error_set(&source->error, ZIP_ER_READ, 0);
        return -1;
    }
}

// Extraction only reads, so the archive is always discarded rather than closed.
struct ZipCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

struct PlannedEntry {
    zip_uint64_t index = 0;
    std::string target;
    bool folder = false;
    uint64_t size = 0;
    time_t mtime = 0;
};

// The relative path of an entry name below the archive's root, checked component by component.
std::string mapEntryName(std::string_view name, std::string_view root, bool* folder) {
    if (name.empty() || name.find('\\') != std::string_view::npos)
        fail(kInvalidArchivePath);
    *folder = name.back() == '/';
    if (*folder)
        name.remove_suffix(1);
    if (name.empty())
        fail(kInvalidArchivePath);
    size_t pos = 0;
    bool first = true;
    // When no "/" remains, find returns npos and `end` becomes the name's size. pos then passes
    // the size and the loop ends after the last component.
    while (pos <= name.size()) {
        const size_t end = std::min(name.find('/', pos), name.size());
        const std::string_view component = name.substr(pos, end - pos);
        if (component.empty())
            fail(kInvalidArchivePath);
        files::checkFileName(component);
        if (first && !equalsIgnoringCase(component, root))
            fail(kUnexpectedArchiveRoot);
        first = false;
        pos = end + 1;
    }
    return std::string(name);
}

void setModificationTime(const std::string& path, time_t mtime) {
    // UTIME_OMIT leaves the access time as it is. Only the modification time is set, in whole
    // seconds, and a failure to set it is ignored.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool storedByExtension(std::string_view name) {
    static constexpr std::string_view kStored[] = {
        ".zip", ".7z",  ".rar", ".gz",  ".bz2", ".xz",  ".jpg",  ".jpeg", ".png",  ".gif", ".webp",
        ".mp3", ".mp4", ".mkv", ".avi", ".mov", ".pdf", ".docx", ".xlsx", ".pptx", ".exe", ".dll"};
    const std::string extension = extensionOf(name);
    return std::find(std::begin(kStored), std::end(kStored), extension) != std::end(kStored);
}

// Files smaller than the sample, or with a stored extension, are never compressed. Otherwise the
// first kCompressibilitySample bytes are zlib-compressed at level 1, and compression pays only if
// the output is under 90 percent of the sample. With a 100000-byte sample, 89999 bytes gives
// 899990 < 900000 (true) and 90000 bytes gives false.
bool worthCompressing(const std::string& path, const std::atomic<bool>* cancel) {
    files::OpenFile file = files::openForReading(path, cancel);
    if (file.size() < kCompressibilitySample || storedByExtension(files::fileNamePart(path)))
        return false;
    const Bytes sample = file.readAt(0, kCompressibilitySample);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    if (compressor == nullptr)
        throwInvalidProtocolData();
    Bytes out(libdeflate_zlib_compress_bound(compressor, sample.size()));
    const size_t size =
        libdeflate_zlib_compress(compressor, sample.data(), sample.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    if (size == 0)
        throwInvalidProtocolData();
    return size * 10 < sample.size() * 9;
}

std::vector<TransferItem> buildItems(const std::string& source, const std::string& tempFolder,
                                     const BuildOptions& options) {
    struct stat info {};
    // lstat examines a link itself rather than its target. A missing path maps to
    // kFileAccessFailed and any other failure to kPathAccessDenied.
    if (::lstat(source.c_str(), &info) != 0)
        fail(errno == ENOENT || errno == ENOTDIR ? files::kFileAccessFailed
                                                 : files::kPathAccessDenied);
    // The source's last name becomes both the archive's root folder and the base of every item's
    // file name.
    const std::string root = files::fileNamePart(source);
    files::checkFileName(root);
    files::refuseLinks(source);

    std::vector<WalkEntry> folders;
    std::vector<WalkEntry> fileEntries;
    uint64_t total = 0;
    const bool isFolder = S_ISDIR(info.st_mode);
    if (isFolder) {
        // The folder itself counts as the first entry, and each walked file or folder counts
        // against kMaxArchiveEntries.
        size_t count = 1;  // the folder itself
        walkFolder(source, "", options.cancel, [&](const WalkEntry& entry) {
            if (++count > kMaxArchiveEntries)
                fail(kTooManyArchiveEntries);
            if (entry.folder) {
                folders.push_back(entry);
                return;
            }
            // Each file must fit kMaxItemBytes, and the running total of file bytes must stay
            // within kMaxArchiveTotalBytes.
            if (entry.size > kMaxItemBytes || total + entry.size > kMaxArchiveTotalBytes)
                throwInvalidProtocolData();
            total += entry.size;
            fileEntries.push_back(entry);
        });
    } else {
        const files::OpenFile file = files::openForReading(source, options.cancel);
        if (file.size() > kMaxItemBytes)
            throwInvalidProtocolData();
        // An empty or poorly compressible file is sent as it is, as a single item pointing at the
        // source with no archive.
        if (file.size() == 0 || !worthCompressing(source, options.cancel)) {
            TransferItem raw;
            raw.path = source;
            raw.fileName = root;
            raw.originalLength = file.size();
            return {raw};
        }
        // A compressible single file becomes one archive whose only entry is named `root`, with no
        // folder around it.
        WalkEntry entry;
        entry.size = file.size();
        entry.mtimeNanos = file.lastWriteNanos();
        total = entry.size;
        fileEntries.push_back(entry);
    }

    // Parts in walk order; a part is closed before the file that would take it past the limit.
    std::vector<std::vector<const WalkEntry*>> parts(1);
    // Only a folder whose files total more than partLimit is split. With a limit of 100 and files
    // of 60, 50, 30 and 120 bytes, the parts are [60], [50, 30] and [120]. A file larger than the
    // limit gets a part of its own, because a file is never moved out of an empty part.
    if (isFolder && total > options.partLimit) {
        uint64_t inPart = 0;
        for (const WalkEntry& entry : fileEntries) {
            if (!parts.back().empty() && inPart + entry.size > options.partLimit) {
                parts.emplace_back();
                inPart = 0;
            }
            parts.back().push_back(&entry);
            inPart += entry.size;
        }
    } else {
        for (const WalkEntry& entry : fileEntries)
            parts.back().push_back(&entry);
    }

    std::vector<TransferItem> items;
    for (size_t i = 0; i < parts.size(); ++i) {
        checkCancel(options.cancel);
        std::vector<ArchiveEntry> entries;
        if (isFolder) {
            // Every part repeats the root folder entry, but subfolders are listed only in the
            // first part. Later parts rely on extraction creating each file's parent folders.
            entries.push_back({root + "/", "", true, 0, nanosOf(info), false});
            if (i == 0) {
                for (const WalkEntry& folder : folders) {
                    std::string name = root;
                    name += "/";
                    name += folder.relative;
                    name += "/";
                    entries.push_back({name, "", true, 0, folder.mtimeNanos, false});
                }
            }
        }
        for (const WalkEntry* file : parts[i]) {
            ArchiveEntry entry;
            entry.name = root;
            if (isFolder) {
                entry.name += "/";
                entry.name += file->relative;
                entry.sourcePath = files::joinPath(source, file->relative);
            } else {
                entry.sourcePath = source;
            }
            entry.size = file->size;
            entry.mtimeNanos = file->mtimeNanos;
            entries.push_back(std::move(entry));
        }
        TransferItem item;
        item.path = newArchivePath(tempFolder);
        writeArchive(item.path, entries, options.cancel);
        item.fileName = root;
        if (parts.size() > 1) {
            char number[32];
            // Parts are numbered from 1 with four digits, for example "Photos.part0001.zip". A
            // single part carries no suffix.
            std::snprintf(number, sizeof number, ".part%04zu", i + 1);
            item.fileName += number;
        }
        item.fileName += ".zip";
        item.archive = true;
        item.rootName = root;
        // Every part carries the total of all files. extractArchive compares that total exactly
        // only when there is one part.
        item.originalLength = total;
        items.push_back(std::move(item));
    }
    return items;
}

// Returns nullopt, rather than failing, when the selection exceeds kMaxSelectionEntries or
// kMaxSelectionBytes. Each path becomes a top-level entry under kSelectionRoot, named by the
// matching entry of `names`.
std::optional<TransferItem> buildSelectionArchive(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& names,
                                                  const std::string& tempFolder,
                                                  const std::atomic<bool>* cancel) {
    if (paths.size() != names.size())
        throwInvalidProtocolData();
    std::vector<ArchiveEntry> entries;
    uint64_t total = 0;
    bool tooLarge = false;
    // Every entry counts toward the entry limit, but only files count toward the byte limit. The
    // first entry that does not fit sets tooLarge and is dropped.
    const auto add = [&](ArchiveEntry entry) {
        checkCancel(cancel);
        if (entries.size() >= kMaxSelectionEntries ||
            (!entry.folder && total + entry.size > kMaxSelectionBytes)) {
            tooLarge = true;
            return false;
        }
        total += entry.size;
        entries.push_back(std::move(entry));
        return true;
    };
    const std::string prefix = std::string(kSelectionRoot) + "/";
    for (size_t i = 0; i < paths.size() && !tooLarge; ++i) {
        files::refuseLinks(paths[i]);
        struct stat info {};
        if (::lstat(paths[i].c_str(), &info) != 0 ||
            (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)))
            fail(kSelectedPathMissing);
        const bool folder = S_ISDIR(info.st_mode);
        ArchiveEntry top;
        // For example, a file gives prefix + "notes.txt" and a folder gives prefix + "docs/".
        top.name = prefix + names[i] + (folder ? "/" : "");
        top.folder = folder;
        top.sourcePath = paths[i];
        top.size = folder ? 0 : static_cast<uint64_t>(info.st_size);
        top.mtimeNanos = nanosOf(info);
        top.sizeMustMatch = true;
        if (!add(top))
            break;
        if (!folder)
            continue;
        // Throwing Stop from the visitor ends the walk. The walk's directory closers run during
        // unwinding, and the outer loop then stops on tooLarge.
        struct Stop {};
        try {
            walkFolder(paths[i], "", cancel, [&](const WalkEntry& walked) {
                ArchiveEntry entry;
                entry.name = prefix + names[i] + "/" + walked.relative + (walked.folder ? "/" : "");
                entry.folder = walked.folder;
                entry.sourcePath = files::joinPath(paths[i], walked.relative);
                entry.size = walked.size;
                entry.mtimeNanos = walked.mtimeNanos;
                entry.sizeMustMatch = true;
                if (!add(std::move(entry)))
                    throw Stop{};
            });
        } catch (const Stop&) {
        }
    }
    if (tooLarge)
        return std::nullopt;
    // Folders are checked again just before writing; files when libzip opens them.
    for (const ArchiveEntry& entry : entries) {
        if (!entry.folder)
            continue;
        files::refuseLinks(entry.sourcePath);
        struct stat info {};
        if (::lstat(entry.sourcePath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            fail(kSelectedDirectoryChanged);
    }
    TransferItem item;
    item.path = newArchivePath(tempFolder);
    writeArchive(item.path, entries, cancel);
    item.fileName = std::string(kSelectionRoot) + ".zip";
    item.archive = true;
    item.rootName = kSelectionRoot;
    // originalLength is the sum of the file sizes collected during the walk.
    item.originalLength = total;
    return item;
}

// Runs two passes. The first stats every entry and checks its name, size, encryption, compression
// method, attributes and the byte budget into a plan, before any file is created. The second
// creates the folders and writes each file, checking that exactly the stated number of bytes
// arrives. It returns the total of the planned sizes and the number of entries.
ExtractResult extractArchive(const std::string& archivePath, const std::string& folder,
                             const ExtractOptions& options) {
    // `source` is declared before `errorFini` and `archive`, so the archive is discarded while the
    // source and its error are still alive.
    ArchiveSource source;
    source.file = files::openForReading(archivePath, options.cancel);
    zip_error_init(&source.error);
    struct ErrorFini {
        zip_error_t* error;
        ~ErrorFini() { zip_error_fini(error); }
    } errorFini{&source.error};

    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* zipSource =
        zip_source_function_create(archiveSourceCallback, &source, &openError);
    if (zipSource == nullptr) {
        zip_error_fini(&openError);
        fail(kInvalidZipArchive);
    }
    // Once the open succeeds, the archive owns zipSource; on failure the source is still ours and
    // is freed below.
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open_from_source(zipSource, ZIP_RDONLY, &openError));
    zip_error_fini(&openError);
    if (!archive) {
        zip_source_free(zipSource);
        // Cancellation is checked before the generic error, so a read that was cancelled is
        // reported as cancelled.
        checkCancel(options.cancel);
        fail(kInvalidZipArchive);
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Selections use the smaller entry limit. An archive with no entries is refused.
    const uint64_t maxEntries = options.selection ? kMaxSelectionEntries : kMaxArchiveEntries;
    if (count < 1 || static_cast<uint64_t>(count) > maxEntries)
        fail(kInvalidArchiveEntryCount);

    std::vector<PlannedEntry> plan;
    plan.reserve(static_cast<size_t>(count));
    uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        checkCancel(options.cancel);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
            (st.valid & ZIP_STAT_SIZE) == 0)
            throwInvalidProtocolData();
        const std::string_view name = st.name;
        if (name.size() > kMaxEntryNameBytes)
            throwInvalidProtocolData();
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0)
            throwInvalidProtocolData();
        const bool encrypted =
            (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
        const bool supported = (st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                               zip_compression_method_supported(st.comp_method, 0) != 0;
        // Encrypted entries, entries whose compression method libzip cannot read, and entries
        // whose top four attribute bits equal 0xA are all refused.
        if (encrypted || !supported || ((attributes >> 28) & 0xF) == 0xA)
            fail(kUnsupportedZipEntry);

        PlannedEntry entry;
        entry.index = i;
        const std::string relative = mapEntryName(name, options.root, &entry.folder);
        entry.target = files::joinPath(folder, relative);
        entry.size = st.size;
        entry.mtime = (st.valid & ZIP_STAT_MTIME) != 0 ? st.mtime : 0;
        // A folder entry that claims data is refused.
        if (entry.folder && st.size != 0)
            throwInvalidProtocolData();
        // Checks each file against the budget left: budget - min(total, budget), which cannot
        // underflow. With a budget of 1000 and 900 already planned, a 150-byte entry exceeds the
        // 100 remaining and fails.
        if (!entry.folder &&
            (st.size > kMaxItemBytes || st.size > options.budget - std::min(total, options.budget)))
            fail(kArchiveExceedsAnnouncedSize);
        total += st.size;
        plan.push_back(std::move(entry));
    }
    // A single-part archive must hold exactly the announced original length. A part of a batch is
    // bounded only by the budget.
    if (options.partCount == 1 && total != options.originalLength)
        fail(kArchiveSizeMismatch);

    std::vector<uint8_t> buffer(kChunk);
    for (const PlannedEntry& entry : plan) {
        checkCancel(options.cancel);
        files::refuseLinks(entry.target);
        if (entry.folder) {
            files::createFolders(entry.target);
            continue;
        }
        // Parent folders are created for each file, so an entry needs no folder entry of its own
        // before it.
        files::createFolders(files::parentPath(entry.target));
        files::OpenFile out = files::createForWriting(entry.target, options.cancel);
        std::unique_ptr<zip_file_t, ZipFileCloser> in(
            zip_fopen_index(archive.get(), entry.index, 0));
        if (!in) {
            checkCancel(options.cancel);
            fail(kArchiveExtractionFailed);
        }
        uint64_t written = 0;
        while (true) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                checkCancel(options.cancel);
                fail(kArchiveExtractionFailed);
            }
            if (n == 0)
                break;
            // A stream that yields more bytes than the entry's stated size is refused as soon as
            // it passes that size.
            if (written + static_cast<uint64_t>(n) > entry.size)
                throwInvalidProtocolData();
            out.writeAt(written, ByteView(buffer.data(), static_cast<size_t>(n)));
            written += static_cast<uint64_t>(n);
        }
        // A stream that ends short of the stated size is refused too.
        if (written != entry.size)
            throwInvalidProtocolData();
        out.flush();
        // The file is flushed and closed before its time is set, so no write through the handle
        // follows the change. An mtime of 0 is left alone, and folder times are never set.
        out = files::OpenFile();
        if (entry.mtime != 0)
            setModificationTime(entry.target, entry.mtime);
    }
    return {total, plan.size()};
}

}  // namespace qb::transfers

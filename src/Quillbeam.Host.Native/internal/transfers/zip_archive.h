// ZIP archives as folders and multiple selections cross the data channel: building the items a
// download sends (a raw file, one archive, or a folder split into parts that are each a complete
// archive), building a selection archive, and extracting an uploaded archive with every refusal
// (names that leave the target, links, encryption, unsupported methods, sizes past the budget).
//
// The container is read and written by libzip through callbacks over files opened with the file
// guard, so cancellation applies to every read and write and no entry is ever held in memory.
// Every entry name starts with the archive's root name; entries are UTF-8 with "/" separators and
// folders end with "/". Already-compressed formats are stored, everything else deflated at level 1.
//
// Every failure is a std::runtime_error with one of the texts below or the guard's; the caller
// removes the folder that holds a partial result. The functions keep no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::transfers {

inline constexpr const char* kInvalidZipArchive = "Invalid ZIP archive";
inline constexpr const char* kInvalidArchiveEntryCount = "Invalid archive entry count";
inline constexpr const char* kUnsupportedZipEntry = "Unsupported ZIP entry";
inline constexpr const char* kInvalidArchivePath = "Invalid archive path";
inline constexpr const char* kUnexpectedArchiveRoot = "Unexpected archive root";
inline constexpr const char* kArchiveExceedsAnnouncedSize = "Archive exceeds announced size";
inline constexpr const char* kArchiveSizeMismatch = "Archive size mismatch";
inline constexpr const char* kArchiveExtractionFailed = "Archive extraction failed";
inline constexpr const char* kArchiveCreationFailed = "Archive creation failed";
inline constexpr const char* kArchiveFinalizationFailed = "Archive finalization failed";
inline constexpr const char* kTooManyArchiveEntries = "Too many archive entries";
inline constexpr const char* kSelectedPathMissing = "Selected path is missing or a link";
inline constexpr const char* kSelectedDirectoryChanged =
    "A selected directory changed during preparation";
inline constexpr const char* kSelectedFileChanged = "A selected file changed during preparation";

inline constexpr uint64_t kMaxItemBytes = 107374182400ull;          // one file or one sent item
inline constexpr uint64_t kMaxArchiveTotalBytes = 268435456000ull;  // all files of a folder
inline constexpr uint64_t kDefaultPartLimit = 2147483648ull;        // file data per part
inline constexpr size_t kMaxArchiveEntries = 250000;
inline constexpr size_t kMaxSelectionEntries = 4096;
inline constexpr uint64_t kMaxSelectionBytes = 268435456ull;
inline constexpr uint64_t kCompressibilitySample = 262144;
inline constexpr const char* kSelectionRoot = "QuillbeamSelection";

// What one upload of a download sends.
struct TransferItem {
    std::string path;      // the local file to send
    std::string fileName;  // UTF-8
    bool archive = false;
    std::string rootName;         // archives only
    uint64_t originalLength = 0;  // archives: all files' bytes; otherwise the file's size
};

struct BuildOptions {
    uint64_t partLimit = kDefaultPartLimit;     // tests split with a smaller limit
    const std::atomic<bool>* cancel = nullptr;  // borrowed for the call
};

// Stored (true) or deflated, by the name's extension.
bool storedByExtension(std::string_view name);

// Whether a single file is worth sending as an archive: at least 256 KiB, an extension that is not
// already compressed, and its first 256 KiB deflated (libdeflate, fastest level, zlib format) to
// less than 90 %.
bool worthCompressing(const std::string& path, const std::atomic<bool>* cancel);

// The items for a file or folder, archives built in `tempFolder`: an empty file or one not worth
// compressing is one raw item (the file itself); a compressible file one archive rooted at its
// name; a folder one archive, or parts named "<root>.partNNNN.zip" when its files total more than
// the part limit.
std::vector<TransferItem> buildItems(const std::string& source, const std::string& tempFolder,
                                     const BuildOptions& options);

// One archive rooted at "QuillbeamSelection" holding each path under its name; empty when the
// selection passes 4,096 entries or 256 MiB of file data.
std::optional<TransferItem> buildSelectionArchive(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& names,
                                                  const std::string& tempFolder,
                                                  const std::atomic<bool>* cancel);

struct ExtractOptions {
    std::string root;             // the expected first component (compared ignoring ASCII case)
    uint64_t budget = 0;          // uncompressed bytes the archive may hold at most
    bool selection = false;       // at most 4,096 entries
    uint64_t partCount = 1;       // 1: the entries must total exactly originalLength
    uint64_t originalLength = 0;  // the upload's announced uncompressed total
    const std::atomic<bool>* cancel = nullptr;
};

struct ExtractResult {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};

// Extracts `archive` into the existing folder `folder`; every entry lands below it. Files get the
// entry's modification time. The archive is checked whole (names, kinds, sizes) before anything
// is written.
ExtractResult extractArchive(const std::string& archive, const std::string& folder,
                             const ExtractOptions& options);

}  // namespace qb::transfers

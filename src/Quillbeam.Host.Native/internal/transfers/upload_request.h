// The announcement of one upload ("UploadStart"): its members, their rules, and the text the host
// writes when it sends a download as uploads in the other direction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::transfers {

inline constexpr const char* kChooseDestination =
    "Use the file manager to choose a destination directory";
inline constexpr const char* kInvalidSelection = "Invalid selection";
inline constexpr const char* kDuplicateSelectionName = "Duplicate selection name";
inline constexpr const char* kInvalidSelectionArchive = "Invalid selection archive";

inline constexpr uint64_t kMaxUploadLength = 107374182400ull;
inline constexpr uint64_t kMaxOriginalLength = 268435456000ull;
inline constexpr uint64_t kMaxPartCount = 250000;
inline constexpr uint64_t kMaxSelectionOriginalLength = 268435456ull;
inline constexpr uint64_t kMaxSelectionLength = 276824064ull;
inline constexpr size_t kMinSelectionNames = 2;
inline constexpr size_t kMaxSelectionNames = 64;
inline constexpr size_t kMaxPathText = 4096;
inline constexpr size_t kMaxUploadStartBytes = 32768;

struct UploadRequest {
    std::string fileName;
    uint64_t length = 0;
    uint64_t originalLength = 0;
    std::string destination;  // as sent; empty when absent or null
    bool archive = false;
    std::string rootName;
    std::string batchId;  // canonical lower-case text; empty without a batch
    uint64_t partIndex = 0;
    uint64_t partCount = 1;
    uint32_t policy = 0;
    std::optional<std::vector<std::string>> selectionNames;
};

// Parses and checks an UploadStart payload: "Invalid protocol data" for any member that breaks
// its rule, the GUID text failure for a batch ID that does not parse, and the selection texts.
// An empty destination is left to the caller.
UploadRequest parseUploadStart(std::string_view json);

// The text a sender writes: FileName, Length, DestinationDirectory (null when absent), IsArchive,
// RootName (null unless an archive), OriginalLength, ArchiveBatchId (null without a batch),
// ArchivePartIndex, ArchivePartCount, ConflictPolicy and, for selections, SelectionNames.
std::string uploadStartJson(const UploadRequest& request, bool withDestination);

// Whether two names are equal ignoring (ASCII) case.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qb::transfers

// The remote file manager's two requests: a folder listing (or the drive list), sorted and paged,
// and the simple file operations (move or rename, delete, create folder). Both take the request's
// JSON payload and run on the data channel's worker thread, one request at a time; every path
// passes the guard (file_guard.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::files {

inline constexpr const char* kInvalidDirectoryPage = "Invalid directory page";
inline constexpr const char* kInvalidDirectorySort = "Invalid directory sort";
inline constexpr const char* kDirectoryUnavailable = "Directory is unavailable";
inline constexpr const char* kDirectoryEnumerationFailed = "Directory enumeration failed";
inline constexpr const char* kDirectoryEnumerationInterrupted = "Directory enumeration interrupted";
inline constexpr const char* kDirectoryTooLarge = "Directory exceeds 250000 entries";
inline constexpr const char* kListingTooLarge = "Directory listing exceeds message limit";
inline constexpr const char* kUnknownFileOperation = "Unknown file operation";
inline constexpr const char* kSourceNotFound = "Source not found";

inline constexpr size_t kMaxListingEntries = 250000;
inline constexpr uint32_t kListRequestLimit = 32768;

// A listing request's members (every one optional).
struct ListingRequest {
    std::string path;  // empty: the drives
    int64_t offset = 0;
    int64_t pageSize = 400;
    int64_t sortColumn = 0;
    bool descending = false;
    bool pageSizeGiven = false;  // a non-null "PageSize": the larger size limit applies
};
// Reads the members; "Invalid protocol data" for a payload that is not a JSON object within 32 KiB
// or a member of the wrong kind. The page and sort rules are the listing's own.
ListingRequest readListingRequest(std::string_view json);

// A file operation request's members.
struct FileOperationRequest {
    int64_t operation = 0;  // 1 move or rename, 2 delete, 3 create folder
    std::string source;
    std::string target;  // operation 1 only
};
// Reads the members: "Invalid protocol data" as above (also for a missing source, or a missing
// target of a move), kUnknownFileOperation for an operation other than 1 to 3.
FileOperationRequest readFileOperationRequest(std::string_view json);

struct ListingReply {
    std::string json;  // the listing response, or its error form
    size_t limit = 0;  // the size the response had to stay within
};

// Answers a listing request. Failures to read the request's members are thrown ("Invalid
// protocol data"); every later failure is answered with the error form of the response. A set
// `cancel` flag (borrowed; may be null) ends the enumeration with "Directory enumeration
// interrupted".
ListingReply listDirectory(std::string_view requestJson, const std::atomic<bool>* cancel = nullptr);

// Carries out a file operation request; failures are thrown with their texts.
void operateOnFiles(std::string_view requestJson);

// Orders names as the listing does: the user's collation, case ignored, digit runs compared as
// numbers; names it finds equal by their UTF-16 code units, a proper prefix first. Negative, zero
// or positive like strcmp. One object per thread.
class NameOrder {
public:
    NameOrder();
    ~NameOrder();
    NameOrder(const NameOrder&) = delete;
    NameOrder& operator=(const NameOrder&) = delete;
    // A key whose byte order is the collation's order (without the tie rule).
    std::string sortKey(std::u16string_view name) const;
    int compare(std::u16string_view a, std::u16string_view b) const;

private:
    void* collator_ = nullptr;
};

}  // namespace qb::files

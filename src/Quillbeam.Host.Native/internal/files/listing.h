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

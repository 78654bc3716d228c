// Clipboard file offers: the list of files and folders one side put on its clipboard, sent as
// metadata only (names, sizes, times); the bytes move on demand (clip_ranges.h). Here: the entry
// and offer records, the rules every offer must pass, the offer JSON both ways, building an offer
// from local paths, and the file-list texts of the X clipboard (text/uri-list and
// x-special/gnome-copied-files).
//
// Every failure is "Invalid protocol data" unless a function says otherwise. All functions are
// thread-safe; they keep no state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qb::clipboard {

inline constexpr size_t kMaxOfferEntries = 10000;
inline constexpr size_t kMaxCapturedFiles = 10000;
inline constexpr size_t kMaxCapturedPathUnits = 4096;
inline constexpr size_t kMaxEntryNameUnits = 240;
inline constexpr uint64_t kMaxOfferFileLength = 107374182400ull;
inline constexpr uint64_t kMaxOfferTotalLength = 268435456000ull;
inline constexpr int64_t kMinLastWriteTicks = 621355968000000000ll;
inline constexpr int64_t kMaxLastWriteTicks = 3155378975999999999ll;
inline constexpr size_t kMaxOfferJsonBytes = 1048576;
// 100-ns ticks from 0001-01-01 to 1970-01-01.
inline constexpr int64_t kUnixEpochTicks = 621355968000000000ll;

struct ClipEntry {
    // Path relative to the offer root, components separated by a backslash (UTF-8 here; its
    // limits count UTF-16 units as the wire format's peers do).
    std::string name;
    bool directory = false;
    uint64_t length = 0;  // 0 for folders
    int64_t lastWriteUtcTicks = 0;
    // Offers built by the host only: the absolute local path the entry was read from.
    std::string localPath;
};

struct ClipOffer {
    std::string id;  // canonical GUID text
    std::vector<ClipEntry> entries;
};

// Nanoseconds since the Unix epoch as 100-ns ticks since 0001-01-01.
int64_t ticksFromUnixNanos(int64_t unixNanos);

// The offer rules: a GUID Id, 1 to 10,000 entries, valid and case-insensitively unique names whose
// parents are earlier folder entries, times and lengths within their limits.
void validateOffer(const ClipOffer& offer);
// The offer JSON received from the viewer: parsed (Id made canonical) and validated.
ClipOffer parseOffer(const Json& payload);
// The offer JSON: {"Id":…,"Entries":[{"Name","Directory","Length","LastWriteUtcTicks"}…]}.
std::string serializeOffer(const ClipOffer& offer);

// An offer with a new Id for captured local paths (each already normalised): every path under its
// own file name, a folder followed by everything below it, parents first. Links anywhere on a path
// are refused (the file guard's texts); more than 10,000 entries or `stopping` fail.
ClipOffer buildOffer(const std::vector<std::string>& paths, const std::atomic<bool>& stopping);

// The local paths of a captured file list: text/uri-list lines (comments and blank lines skipped)
// or, with `gnomeCopied`, the "copy"/"cut" line followed by URIs. Every URI must be a file URI of
// this machine; each path passes the local absolute path rule (its texts) and is 1 to 4,096 UTF-16
// units; more than 10,000 files fail.
std::vector<std::string> parseFileList(std::string_view text, bool gnomeCopied);
// A file URI ("file:///…", bytes outside the unreserved set and "/" percent-encoded).
std::string fileUri(std::string_view path);
// text/uri-list for the paths: one URI per line, each ending in CR LF.
std::string uriList(const std::vector<std::string>& paths);

}  // namespace qb::clipboard

// The bytes of clipboard file offers, moved on demand in blocks of at most 65,536 bytes with
// ClipboardRangeRequest and ClipboardRangeResponse.
//
// Serving runs on the data channel's worker: the viewer reads the host's own offer, and each file
// is checked to still be the one that was offered. Fetching runs on the clipboard thread when a
// local program pastes the viewer's offer: one request outstanding per session (the state's fetch
// mutex), each answered block checked against its SHA-256 and cached, so small sequential reads
// cost one round trip per block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clip_offer.h"
#include "clipboard/clipboard_state.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"

namespace qb::clipboard {

inline constexpr const char* kClipboardOfferExpired = "Clipboard offer expired";
inline constexpr const char* kClipboardReadTimedOut = "Clipboard read timed out";
inline constexpr const char* kClipboardBlockVerificationFailed =
    "Clipboard block verification failed";
inline constexpr const char* kClipboardSourceChanged = "Clipboard source changed";

inline constexpr uint64_t kClipboardBlockSize = 65536;
inline constexpr uint64_t kClipboardFetchTimeoutMs = 30000;

// Answers one ClipboardRangeRequest with a ClipboardRangeResponse (the request's message ID). A
// request whose OfferId is not a GUID throws (answered by the data channel as an operation
// result); every other failure is a response with "Failed":true.
void serveRangeRequest(ClipboardState& state, std::string_view messageId, const Json& request);

// `count` bytes at `offset` of entry `index` of the remote offer `offer`, fetched from the viewer
// (or the cached block). Fails with kClipboardOfferExpired, kClipboardReadTimedOut,
// kClipboardBlockVerificationFailed or "Invalid protocol data".
Bytes readRemoteRange(ClipboardState& state, const ClipOffer& offer, size_t index, uint64_t offset,
                      uint64_t count, Clock& clock);

// Fetches every entry of the remote offer into `folder` (which must exist), keeping the entries'
// relative names, and returns the local paths of the top-level entries in offer order. Partial
// files are removed on failure.
std::vector<std::string> fetchOffer(ClipboardState& state, const ClipOffer& offer,
                                    const std::string& folder, Clock& clock);

}  // namespace qb::clipboard

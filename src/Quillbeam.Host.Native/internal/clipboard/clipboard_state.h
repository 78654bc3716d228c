// What one data session's clipboard shares between its threads: the way out to the viewer, the
// stopping and peer flags, the host's own offer and the viewer's offer that the host published,
// and the one outstanding range request of a fetch with its answer and the one-block cache.
//
// Threads: the data channel's worker (receive operations, serving ranges), its receiving thread
// (range responses, stop), the clipboard thread (capture, tasks, fetching). `mutex` guards the
// offers and the range fields; `changed` is notified whenever an offer is cleared or replaced and
// when a response arrives, so a waiting fetch wakes. `mutex` is never held while sending.
// `fetchMutex` keeps one fetch (one range request) outstanding at a time. The two flags are read
// without the lock; `stopping` is set once and never cleared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clip_offer.h"
#include "core/bytes.h"
#include "core/json.h"
#include "data/data_frame.h"

namespace qb::clipboard {

class ClipboardState {
public:
    // Sends one data channel message; throws when it cannot (the session is stopping, the link is
    // gone). Called without `mutex` held, from any of the threads above.
    using Sender = std::function<void(data::DataType type, std::string_view id, ByteView payload)>;

    explicit ClipboardState(Sender sender) : sender_(std::move(sender)) {}
    ClipboardState(const ClipboardState&) = delete;
    ClipboardState& operator=(const ClipboardState&) = delete;

    void send(data::DataType type, std::string_view id, ByteView payload) const {
        sender_(type, id, payload);
    }

    // Marks stopping, clears both offers and the range fields, wakes every wait. Any thread.
    void stop();
    // Takes the local offer out and, unless stopping, sends ClipboardClear for it.
    void withdrawLocalOffer();
    // The viewer's offer that the host published (null when none or stopping).
    std::shared_ptr<const ClipOffer> currentRemoteOffer();
    // True only when not stopping and the remote offer has this Id.
    bool isCurrentRemoteOffer(std::string_view id);
    // A ClipboardRangeResponse (receiving thread): kept if it answers the pending request.
    void responseReceived(std::string_view id, Json response);

    // With `mutex` held: no pending request, no answer, no cached block.
    void clearRangeLocked();

    std::atomic<bool> stopping{false};
    std::atomic<bool> peerAcceptsFiles{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const ClipOffer> localOffer;   // mutex
    std::shared_ptr<const ClipOffer> remoteOffer;  // mutex

    // The range fields (mutex).
    std::string pendingRequestId;
    std::optional<Json> response;  // present once the answer is ready
    std::string cacheOfferId;
    size_t cacheIndex = 0;
    uint64_t cacheOffset = 0;
    Bytes cacheBytes;

    std::mutex fetchMutex;

private:
    const Sender sender_;
};

}  // namespace qb::clipboard

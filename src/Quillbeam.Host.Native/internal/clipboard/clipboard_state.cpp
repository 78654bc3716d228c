/*
 * Implements the state's transitions. Each one changes its fields under `mutex`; the one that
 * sends a message lets go of the lock before sending.
 */
#include "clipboard/clipboard_state.h"

namespace qb::clipboard {

void ClipboardState::clearRangeLocked() {
    pendingRequestId.clear();
    response.reset();
    cacheOfferId.clear();
    cacheIndex = 0;
    cacheOffset = 0;
    cacheBytes.clear();
}

void ClipboardState::stop() {
    // The flag is set before the lock is taken, so threads that read it without the lock stop even
    // while another thread holds `mutex`.
    stopping.store(true);
    std::lock_guard lock(mutex);
    localOffer.reset();
    remoteOffer.reset();
    clearRangeLocked();
    changed.notify_all();
}

void ClipboardState::withdrawLocalOffer() {
    std::shared_ptr<const ClipOffer> taken;
    {
        std::lock_guard lock(mutex);
        // The swap leaves localOffer null, so a second call finds nothing and sends no second
        // clear.
        taken.swap(localOffer);
    }
    if (taken && !taken->id.empty() && !stopping.load())
        send(data::DataType::kClipboardClear, taken->id, {});
}

std::shared_ptr<const ClipOffer> ClipboardState::currentRemoteOffer() {
    std::lock_guard lock(mutex);
    return stopping.load() ? nullptr : remoteOffer;
}

bool ClipboardState::isCurrentRemoteOffer(std::string_view id) {
    std::lock_guard lock(mutex);
    return !stopping.load() && remoteOffer && remoteOffer->id == id;
}

void ClipboardState::responseReceived(std::string_view id, Json answer) {
    std::lock_guard lock(mutex);
    // A response to an earlier request, or one that arrives when nothing is pending, is dropped.
    if (pendingRequestId.empty() || pendingRequestId != id)
        return;
    response = std::move(answer);
    changed.notify_all();
}

}  // namespace qb::clipboard

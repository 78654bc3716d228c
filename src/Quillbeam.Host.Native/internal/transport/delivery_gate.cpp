/*
 * Holds deliveries under one lock until open() passes them on in arrival order, then forwards
 * every later delivery straight to the session; the held queue is capped both by message count and
 * by total bytes.
 */
#include "transport/delivery_gate.h"

#include <stdexcept>

#include "core/errors.h"

namespace qb {

void NativeDeliveryGate::deliver(uint8_t channel, ByteView message, uint64_t owed) {
    std::lock_guard lock(mutex_);
    if (open_) {
        session_(channel, message, owed);
        return;
    }
    // Compares against the room still left, so heldBytes_ plus a very large size cannot wrap
    // around.
    if (held_.size() >= kMaxHeldMessages || message.size() > kMaxHeldBytes - heldBytes_)
        throw std::runtime_error("Precommit message budget exceeded");
    held_.push_back(Held{channel, secretCopy(message), owed});
    heldBytes_ += message.size();
}

void NativeDeliveryGate::open() {
    std::lock_guard lock(mutex_);
    if (open_)
        throwInvalidProtocolData();
    while (!held_.empty()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= next.message.size();
        session_(next.channel, next.message, next.owed);
    }
    open_ = true;
}

}  // namespace qb

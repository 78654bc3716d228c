// NativeDeliveryGate: holds the messages a transport receives while Transport::connect has not
// returned yet, and hands them to the session in order once the connection is set up.
//
// Threading: deliver() runs on the transport's receiving thread, open() on the connecting thread;
// both take the gate's lock, and once open every delivery is made under that lock, so the session
// never sees two deliveries at once or a held message after a newer one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/bytes.h"
#include "core/secret.h"

namespace qb {

// (channel, message, owed sequence). The message is borrowed for the call; an empty message
// announces that the peer closed the channel; a non-zero owed sequence must later be confirmed
// (Transport::confirmDelivery).
using DeliveryFunction = std::function<void(uint8_t channel, ByteView message, uint64_t owed)>;

class NativeDeliveryGate {
public:
    static constexpr size_t kMaxHeldMessages = 64;
    static constexpr size_t kMaxHeldBytes = 33554432;

    explicit NativeDeliveryGate(DeliveryFunction session) : session_(std::move(session)) {}

    // Holds the message while closed ("Precommit message budget exceeded" beyond 64 messages or
    // 32 MiB); forwards it once open.
    void deliver(uint8_t channel, ByteView message, uint64_t owed);
    // Delivers the held messages in arrival order and lets later ones through. A second call is
    // "Invalid protocol data".
    void open();

private:
    struct Held {
        uint8_t channel;
        SecretBytes message;
        uint64_t owed;
    };

    std::mutex mutex_;
    DeliveryFunction session_;
    std::deque<Held> held_;  // guarded by mutex_
    size_t heldBytes_ = 0;   // guarded by mutex_
    bool open_ = false;      // guarded by mutex_
};

}  // namespace qb

// Relay frames ("QBR1"): the unit the relay service carries between the two sides of a session.
// Each frame names one relay allocation and is authenticated with that allocation's 32-byte key
// (HMAC-SHA-256 truncated to 16 bytes). Layout, big-endian:
//
//   0  magic "QBR1"      4   version 1     5  kind (1 bind request, 2 data, 4 bind acknowledgement)
//   6  channel 1..3      7   role          8  allocation id (16 bytes)
//   24 relay sequence (8) 32 payload length m (2)   34 payload (m)   34+m  mac (16)
//
// A frame is 50 to 1232 bytes. The role byte is the sender's role when a side sends; the relay
// re-frames what it forwards for the receiving side, so every frame a side receives carries that
// side's own role and allocation.
//
// The same module serves the host's relay carrier and the reference relay service, so both read
// and write the format through one implementation. ReplayWindow is the 4096-entry window used for
// relay sequences (and for envelope sequences).
//
// Threading: the free functions are thread-safe. RelayAllocation and ReplayWindow are
// thread-compatible: their owner serialises access (the transport's send lock or receiving thread,
// the relay service's state lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/bytes.h"
#include "crypto/crypto.h"

namespace qb {

inline constexpr size_t kRelayHeaderSize = 34;
inline constexpr size_t kRelayMacSize = 16;
inline constexpr size_t kRelayFrameMinSize = kRelayHeaderSize + kRelayMacSize;  // 50
inline constexpr size_t kRelayFrameMaxSize = 1232;
inline constexpr size_t kRelayMaxPayload = kRelayFrameMaxSize - kRelayFrameMinSize;  // 1182
inline constexpr size_t kRelayAllocationIdSize = 16;
inline constexpr size_t kRelayAuthenticationKeySize = 32;
inline constexpr uint8_t kRelayFrameVersion = 1;

inline constexpr uint8_t kRelayKindBindRequest = 1;
inline constexpr uint8_t kRelayKindData = 2;
inline constexpr uint8_t kRelayKindBindAck = 4;

inline constexpr const char* kRelayAuthenticationFailed = "Relay authentication failed";

using RelayAllocationId = std::array<uint8_t, kRelayAllocationIdSize>;

// One relay allocation as its holder sees it: the allocation id, the keyed MAC and the counter of
// relay sequences sent under it. The key is kept only inside the MAC context.
class RelayAllocation {
public:
    // allocationId must be 16 bytes and authenticationKey 32 bytes ("Invalid protocol data").
    RelayAllocation(ByteView allocationId, ByteView authenticationKey);

    const RelayAllocationId& allocationId() const { return allocationId_; }
    // The last relay sequence sent; 0 before the first frame.
    uint64_t relaySequence() const { return relaySequence_; }

    // The first 16 bytes of HMAC-SHA-256 over `authenticated`, written to `out`.
    void computeMac(ByteView authenticated, std::span<uint8_t, kRelayMacSize> out);
    // Constant-time check of a frame's trailing mac against its other bytes. The frame must already
    // have passed readRelayFrame.
    bool macMatches(ByteView frame);

private:
    friend size_t buildRelayFrame(RelayAllocation&, uint8_t, uint8_t, uint8_t, ByteView,
                                  std::span<uint8_t>);

    RelayAllocationId allocationId_{};
    HmacSha256Key mac_;
    uint64_t relaySequence_ = 0;
};

// A frame that passed the structural checks; the views borrow the checked bytes.
struct RelayFrameView {
    uint8_t kind = 0;
    uint8_t channel = 0;
    uint8_t role = 0;
    ByteView allocationId;  // 16 bytes
    uint64_t relaySequence = 0;
    ByteView payload;
};

// Builds one frame under `allocation`: the relay sequence is the allocation's counter + 1 (a
// counter at 2^64 - 1 is "Invalid protocol data"), the payload at most 1182 bytes.
Bytes buildRelayFrame(RelayAllocation& allocation, uint8_t kind, uint8_t channel, uint8_t role,
                      ByteView payload);
// The same into `out` (at least 50 + the payload's size, else "Invalid protocol data"), without
// allocating: the frame's size.
size_t buildRelayFrame(RelayAllocation& allocation, uint8_t kind, uint8_t channel, uint8_t role,
                       ByteView payload, std::span<uint8_t> out);

// The structural checks every receiver makes: size 50 to 1232, magic "QBR1", version 1, length
// field + 50 equal to the size. Kind, channel, role, sequence and mac are returned unchecked.
// Failure: "Invalid protocol data".
RelayFrameView readRelayFrame(ByteView frame);

// The receiving side's full check of a frame. `allocationFor` gives the open relay allocation of a
// channel (1 to 3) or null. In order: the structural checks and the role byte equal to `localRole`;
// a channel with an allocation whose id equals the frame's (constant time); the mac ("Relay
// authentication failed"); kind 4 with size exactly 50 or kind 2 with size above 50, and a relay
// sequence other than 0. Every other failure is "Invalid protocol data". Returns the channel.
uint8_t checkRelayFrame(ByteView frame, uint8_t localRole,
                        const std::function<RelayAllocation*(uint8_t channel)>& allocationFor);

// Accepts each sequence number at most once within a window of 4096 below the highest accepted.
class ReplayWindow {
public:
    static constexpr uint64_t kWindow = 4096;

    // False for 0, for a sequence at or below highest - 4096, and for one already accepted.
    bool accept(uint64_t sequence);
    // True when accept(sequence) would accept it now; changes nothing.
    bool wouldAccept(uint64_t sequence) const;
    uint64_t highest() const { return highest_; }

private:
    bool test(uint64_t sequence) const;
    void set(uint64_t sequence);
    void clear(uint64_t sequence);

    uint64_t highest_ = 0;
    std::array<uint64_t, kWindow / 64> bits_{};
};

}  // namespace qb

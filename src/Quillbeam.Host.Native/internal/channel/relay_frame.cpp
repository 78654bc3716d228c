/*
 * Writes, parses and authenticates relay frames, and filters repeated sequence numbers. A
 * RelayAllocation holds an allocation id, an HMAC-SHA-256 context keyed once at construction, and
 * the count of frames sent. buildRelayFrame serialises the header and payload, appends a 16-byte
 * truncated MAC and only then advances that count. A receiver passes each frame to
 * checkRelayFrame, which runs readRelayFrame's structural checks, finds the channel's allocation
 * through the caller's callback, verifies the MAC and last checks the kind-specific shape.
 * ReplayWindow stands apart from the frame code: a 4096-bit ring recording which sequences near
 * the highest accepted one were already seen.
 */
#include "channel/relay_frame.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/errors.h"

namespace qb {
namespace {

constexpr uint8_t kRelayMagic[4] = {'Q', 'B', 'R', '1'};

// Called from the constructor's member initialiser list, so a key of any length other than 32
// throws before mac_ is built from it.
ByteView checkedKey(ByteView key) {
    if (key.size() != kRelayAuthenticationKeySize)
        throwInvalidProtocolData();
    return key;
}

}  // namespace

RelayAllocation::RelayAllocation(ByteView allocationId, ByteView authenticationKey)
    : mac_(checkedKey(authenticationKey)) {
    if (allocationId.size() != kRelayAllocationIdSize)
        throwInvalidProtocolData();
    std::copy(allocationId.begin(), allocationId.end(), allocationId_.begin());
}

void RelayAllocation::computeMac(ByteView authenticated, std::span<uint8_t, kRelayMacSize> out) {
    // The full 32-byte tag goes to a local buffer and only its first 16 bytes are copied out. The
    // buffer is then wiped so the untruncated tag does not stay on the stack.
    std::array<uint8_t, kSha256Size> full{};
    mac_.mac(std::span<const ByteView>(&authenticated, 1), full);
    std::copy_n(full.begin(), kRelayMacSize, out.begin());
    wipeBytes(full.data(), full.size());
}

bool RelayAllocation::macMatches(ByteView frame) {
    // Below 50 bytes there is no complete header and mac, so the frame fails without any MAC being
    // computed.
    if (frame.size() < kRelayFrameMinSize)
        return false;
    // For a 120-byte frame with a 70-byte payload, macOffset is 104: the 34-byte header plus the
    // payload is recomputed and compared with bytes 104..119.
    const size_t macOffset = frame.size() - kRelayMacSize;
    std::array<uint8_t, kRelayMacSize> expected{};
    computeMac(frame.first(macOffset), expected);
    const bool equal = constantTimeEquals(expected, frame.subspan(macOffset));
    wipeBytes(expected.data(), expected.size());
    return equal;
}

Bytes buildRelayFrame(RelayAllocation& allocation, uint8_t kind, uint8_t channel, uint8_t role,
                      ByteView payload) {
    if (payload.size() > kRelayMaxPayload)
        throwInvalidProtocolData();
    Bytes frame(kRelayFrameMinSize + payload.size());
    buildRelayFrame(allocation, kind, channel, role, payload, frame);
    return frame;
}

size_t buildRelayFrame(RelayAllocation& allocation, uint8_t kind, uint8_t channel, uint8_t role,
                       ByteView payload, std::span<uint8_t> out) {
    if (payload.size() > kRelayMaxPayload || out.size() < kRelayFrameMinSize + payload.size())
        throwInvalidProtocolData();
    // A counter at the maximum has no next value; refusing here keeps the sequence from wrapping
    // to 0, which checkRelayFrame refuses.
    if (allocation.relaySequence_ == std::numeric_limits<uint64_t>::max()) {
        throwInvalidProtocolData();
    }
    const uint64_t sequence = allocation.relaySequence_ + 1;
    const size_t authenticatedSize = kRelayHeaderSize + payload.size();
    // The writer is bounded to header plus payload, and expectEnd confirms the fields fill exactly
    // authenticatedSize bytes, so the MAC written next starts right after the payload.
    SpanWriter(out.first(authenticatedSize))
        .bytes(ByteView(kRelayMagic, sizeof kRelayMagic))
        .u8(kRelayFrameVersion)
        .u8(kind)
        .u8(channel)
        .u8(role)
        .bytes(allocation.allocationId_)
        .u64(sequence)
        .u16(static_cast<uint16_t>(payload.size()))
        .bytes(payload)
        .expectEnd();
    allocation.computeMac(
        ByteView(out.data(), authenticatedSize),
        std::span<uint8_t, kRelayMacSize>(out.data() + authenticatedSize, kRelayMacSize));
    // The counter advances only once the frame is complete; a throw above leaves it unchanged, so
    // the next build reuses that sequence.
    allocation.relaySequence_ = sequence;
    return authenticatedSize + kRelayMacSize;
}

RelayFrameView readRelayFrame(ByteView frame) {
    if (frame.size() < kRelayFrameMinSize || frame.size() > kRelayFrameMaxSize) {
        throwInvalidProtocolData();
    }
    ByteReader reader(frame);
    reader.expectMagic(asText(ByteView(kRelayMagic, sizeof kRelayMagic)));
    if (reader.u8() != kRelayFrameVersion)
        throwInvalidProtocolData();
    RelayFrameView view;
    view.kind = reader.u8();
    view.channel = reader.u8();
    view.role = reader.u8();
    view.allocationId = reader.bytes(kRelayAllocationIdSize);
    view.relaySequence = reader.u64();
    const uint16_t length = reader.u16();
    // The length field must cover every byte between the header and the mac: a 116-byte frame
    // needs a length of 66. The sum is formed in size_t, so it cannot wrap in 16 bits.
    if (size_t{length} + kRelayFrameMinSize != frame.size())
        throwInvalidProtocolData();
    view.payload = reader.bytes(length);
    // The mac is only stepped over here; checking it needs the allocation's key, which
    // checkRelayFrame supplies through macMatches.
    reader.skip(kRelayMacSize);
    reader.expectEnd();
    return view;
}

uint8_t checkRelayFrame(ByteView frame, uint8_t localRole,
                        const std::function<RelayAllocation*(uint8_t channel)>& allocationFor) {
    const RelayFrameView view = readRelayFrame(frame);
    if (view.role != localRole)
        throwInvalidProtocolData();
    // Only channels 1 to 3 reach the callback; it is never asked about any other value.
    if (view.channel < 1 || view.channel > 3)
        throwInvalidProtocolData();
    RelayAllocation* allocation = allocationFor(view.channel);
    // The ids are compared before the mac, so a frame naming another allocation is refused as
    // invalid data, not as an authentication failure.
    if (allocation == nullptr ||
        !constantTimeEquals(allocation->allocationId(), view.allocationId)) {
        throwInvalidProtocolData();
    }
    if (!allocation->macMatches(frame))
        throw std::runtime_error(kRelayAuthenticationFailed);
    // A bind acknowledgement must have an empty payload (exactly 50 bytes) and a data frame at
    // least one payload byte. Bind requests and every other kind fail here, after the MAC has
    // passed.
    const bool shapeOk = (view.kind == kRelayKindBindAck && frame.size() == kRelayFrameMinSize) ||
                         (view.kind == kRelayKindData && frame.size() > kRelayFrameMinSize);
    // buildRelayFrame never emits 0, since it sends the counter plus 1 and the counter starts at
    // 0.
    if (!shapeOk || view.relaySequence == 0)
        throwInvalidProtocolData();
    return view.channel;
}

bool ReplayWindow::test(uint64_t sequence) const {
    // Each sequence maps to one bit by its value modulo 4096: 5000 gives slot 904, word 14, bit 8.
    const uint64_t slot = sequence % kWindow;
    return (bits_[slot / 64] >> (slot % 64)) & 1U;
}

void ReplayWindow::set(uint64_t sequence) {
    const uint64_t slot = sequence % kWindow;
    bits_[slot / 64] |= uint64_t{1} << (slot % 64);
}

void ReplayWindow::clear(uint64_t sequence) {
    const uint64_t slot = sequence % kWindow;
    bits_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
}

bool ReplayWindow::wouldAccept(uint64_t sequence) const {
    if (sequence == 0)
        return false;
    // Anything at or below highest - 4096 has left the window; with highest 5000 that is 904 and
    // below. While highest is under 4096, only 0 is refused.
    if (highest_ >= kWindow && sequence <= highest_ - kWindow)
        return false;
    // A sequence above highest is always new; one inside the window is new while its bit is clear.
    return sequence > highest_ || !test(sequence);
}

bool ReplayWindow::accept(uint64_t sequence) {
    if (sequence == 0)
        return false;
    if (highest_ >= kWindow && sequence <= highest_ - kWindow)
        return false;
    if (sequence <= highest_) {
        // Inside the window: the bit of this slot belongs to this sequence.
        if (test(sequence))
            return false;
        set(sequence);
        return true;
    }
    // The window slides up: the slots of the sequences highest+1 .. sequence held the sequences
    // 4096 below them, which leave the window now.
    const uint64_t advance = sequence - highest_;
    // A jump of 4096 or more moves every slot's old sequence out of the window, so the whole ring
    // is cleared.
    if (advance >= kWindow) {
        bits_.fill(0);
    } else {
        // Otherwise only the slots the window moves over are cleared. Going from highest 5000 to
        // 5003 clears the slots of 5001..5003, which still marked 905..907.
        for (uint64_t s = highest_ + 1; s <= sequence; ++s)
            clear(s);
    }
    highest_ = sequence;
    set(sequence);
    return true;
}

}  // namespace qb

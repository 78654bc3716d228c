/*
 * Decodes, encodes and checks the 28-byte input packet, and maps its 0..65535 positions onto
 * display pixels. parseInputPacket checks the size, magic, version and kind range before it reads
 * the fields, then applies the per-kind rules in validPacket. buildInputPacket applies the same
 * rules before writing, so it refuses any packet that the parser would refuse. mapInputPosition
 * scales a position with divideRoundHalfEven so that 0 and 65535 land on the display's first and
 * last pixel.
 */
#include "input/input_packet.h"

#include "core/errors.h"

namespace qb {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint32_t kMaxRequestNumber = 2147483647;

bool withinPosition(const InputPacket& p) {
    return p.a <= kMaxInputPosition && p.b <= kMaxInputPosition;
}

// A sequence below 1 or any flag bit outside pressed and extended rejects every kind. Each case
// then requires its unused fields to be zero.
bool validPacket(const InputPacket& p) {
    if (p.sequence < 1 || (p.flags & ~(kInputPressed | kInputExtended)) != 0)
        return false;
    switch (p.kind) {
        case InputKind::kMove:
            return withinPosition(p) && p.flags == 0 && p.c == 0;
        case InputKind::kButton:
            // Buttons may carry only the pressed bit, and the extended bit is refused.
            return withinPosition(p) && !p.extended() && p.c >= kButtonLeft && p.c <= kButtonExtra2;
        case InputKind::kWheel: {
            // c is read as signed, so the bits of -1200 (0xFFFFFB50) pass. 0 is refused.
            const int32_t delta = p.wheelDelta();
            return withinPosition(p) && p.flags == 0 && delta != 0 && delta >= -kMaxWheelDelta &&
                   delta <= kMaxWheelDelta;
        }
        case InputKind::kKey:
            // Keys get no flag check beyond the common mask, so pressed and extended may both be
            // set.
            return p.a >= 1 && p.a <= 254 && p.b == 0 && p.c == 0;
        case InputKind::kSecureAttention:
            return p.flags == 0 && p.a >= 1 && p.a <= kMaxRequestNumber && p.b == 0 && p.c == 0;
        case InputKind::kText:
            return p.flags == 0 && p.b == 0 && p.c == 0 && validTextScalar(p.a);
    }
    // Reached for a kind outside 1..6, such as an InputPacket built in memory with a cast kind.
    return false;
}

}  // namespace

bool validTextScalar(uint32_t value) noexcept {
    // This leaves out the controls 0..31 and 127..159 and the surrogates 55296..57343
    // (0xD800..0xDFFF). 1114111 is the last Unicode scalar value.
    return (value >= 32 && value <= 126) || (value >= 160 && value <= 55295) ||
           (value >= 57344 && value <= 1114111);
}

InputPacket parseInputPacket(ByteView message) {
    // The size is checked first, so a 27- or 29-byte message fails before anything is read.
    if (message.size() != kInputPacketSize)
        throwInvalidProtocolData();
    ByteReader r(message);
    r.expectMagic("QBC2");
    if (r.u8() != kVersion)
        throwInvalidProtocolData();
    InputPacket p;
    const uint8_t kind = r.u8();
    // The range is checked before the cast so that InputKind never holds a value outside its
    // enumerators.
    if (kind < 1 || kind > 6)
        throwInvalidProtocolData();
    p.kind = static_cast<InputKind>(kind);
    p.flags = r.u16();
    p.sequence = r.i64();
    p.a = r.u32();
    p.b = r.u32();
    p.c = r.u32();
    r.expectEnd();
    if (!validPacket(p))
        throwInvalidProtocolData();
    return p;
}

Bytes buildInputPacket(const InputPacket& packet) {
    if (!validPacket(packet))
        throwInvalidProtocolData();
    ByteWriter w(kInputPacketSize);
    w.bytes(asBytes("QBC2")).u8(kVersion).u8(static_cast<uint8_t>(packet.kind)).u16(packet.flags);
    w.i64(packet.sequence).u32(packet.a).u32(packet.b).u32(packet.c);
    return w.take();
}

// d must be nonzero. Example: 7/2 gives q=3 and r=1; d-r is 1, a tie, and q is odd, so the result
// is 4. For 5/2, q=2 is even, so the result stays 2.
uint64_t divideRoundHalfEven(uint64_t n, uint64_t d) noexcept {
    const uint64_t q = n / d;
    const uint64_t r = n % d;
    // Compare 2r with d without overflow: r < d, so d - r > 0.
    if (r > d - r || (r == d - r && (q & 1) != 0))
        return q + 1;
    return q;
}

PointerPosition mapInputPosition(uint32_t x, uint32_t y, const DisplayRect& display,
                                 const DisplayRect& desktop) {
    const bool inside = display.width() > 0 && display.height() > 0 &&
                        display.left >= desktop.left && display.top >= desktop.top &&
                        display.right <= desktop.right && display.bottom <= desktop.bottom;
    if (!inside || x > kMaxInputPosition || y > kMaxInputPosition)
        throwInvalidProtocolData();
    // Scaling by width-1 sends 65535 to the last pixel: 1919*65535/65535 = 1919 on a 1920-wide
    // display. A one-pixel display gives 0 for every x.
    const uint64_t px =
        divideRoundHalfEven(static_cast<uint64_t>(display.width() - 1) * x, kMaxInputPosition);
    const uint64_t py =
        divideRoundHalfEven(static_cast<uint64_t>(display.height() - 1) * y, kMaxInputPosition);
    // Both offsets are non-negative, so adding them in 64 bits can only overshoot upward. That is
    // why only INT32_MAX is checked.
    const int64_t ax = int64_t{display.left} + static_cast<int64_t>(px);
    const int64_t ay = int64_t{display.top} + static_cast<int64_t>(py);
    if (ax > INT32_MAX || ay > INT32_MAX)
        throwInvalidProtocolData();
    return {static_cast<int32_t>(ax), static_cast<int32_t>(ay)};
}

}  // namespace qb

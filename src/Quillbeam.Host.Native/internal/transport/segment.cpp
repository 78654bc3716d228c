/*
 * Serializes a Segment into a 22-byte header plus payload, and parses received bytes back while
 * rejecting anything that breaks the rules for its type. Both directions use the same field order,
 * and the parsed payload is a view into the input buffer.
 */
#include "transport/segment.h"

#include "core/errors.h"

namespace qb {
namespace {

constexpr std::string_view kMagic = "QBM1";
constexpr uint8_t kVersion = 1;

}  // namespace

SecretBytes buildSegment(const Segment& s) {
    // The length is stored in a 16-bit field, so larger payloads cannot be encoded.
    if (s.payload.size() > 0xFFFF)
        throwInvalidProtocolData();
    SecretBytes out(kSegmentHeaderSize + s.payload.size());
    SpanWriter(out)
        .ascii(kMagic)
        .u8(kVersion)
        .u8(static_cast<uint8_t>(s.type))
        .u8(s.channel)
        .u8(0)  // reserved
        .u64(s.sequence)
        .u16(s.index)
        .u16(s.count)
        .u16(static_cast<uint16_t>(s.payload.size()))
        .bytes(s.payload)
        .expectEnd();
    return out;
}

Segment parseSegment(ByteView bytes) {
    ByteReader reader(bytes);
    reader.expectMagic(kMagic);
    if (reader.u8() != kVersion)
        throwInvalidProtocolData();
    const uint8_t type = reader.u8();
    Segment s;
    s.channel = reader.u8();
    if (reader.u8() != 0)
        throwInvalidProtocolData();
    s.sequence = reader.u64();
    s.index = reader.u16();
    s.count = reader.u16();
    const uint16_t length = reader.u16();
    // The total size must match exactly: a 10-byte payload needs 32 input bytes, so trailing or
    // missing bytes fail.
    if (size_t{length} + kSegmentHeaderSize != bytes.size())
        throwInvalidProtocolData();
    s.payload = reader.bytes(length);
    if (s.channel < 1 || s.channel > 3)
        throwInvalidProtocolData();

    // Only fragments use index and count; every other type requires both to be zero.
    const bool noIndex = s.index == 0 && s.count == 0;
    bool valid = false;
    switch (type) {
        case 1:  // path hello
            valid = s.sequence == 0 && noIndex && length >= 16 && length <= 64;
            break;
        case 2:  // fragment
            // A count of 3 admits indices 0, 1 and 2; a count of zero or above kMaxFragments is
            // rejected.
            valid = s.sequence != 0 && s.count >= 1 && s.count <= kMaxFragments &&
                    s.index < s.count && length > 0;
            break;
        case 3:  // acknowledgement
            valid = s.sequence != 0 && noIndex && length == 0;
            break;
        case 4:  // keep-alive
        case 5:  // channel close
            valid = s.sequence == 0 && noIndex && length == 0;
            break;
        case 6:  // path probe
            valid = s.sequence != 0 && noIndex && length > 0;
            break;
        default:
            break;
    }
    if (!valid)
        throwInvalidProtocolData();
    // The cast comes after the switch, so an unknown type byte never becomes a SegmentType.
    s.type = static_cast<SegmentType>(type);
    return s;
}

}  // namespace qb

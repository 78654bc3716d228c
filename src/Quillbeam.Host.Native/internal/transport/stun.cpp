/*
 * Encodes and strictly decodes STUN binding requests and success responses. Both parsers pass
 * through readHeader for the size, cookie and length checks, then through findAttribute, which
 * walks every attribute to the end. Responses carry the mapped address XORed with the cookie and
 * transaction id. stunMessageSize and looksLikeStun work from the header alone, for stream framing
 * and demultiplexing.
 */
#include "transport/stun.h"

#include <algorithm>

#include "core/errors.h"

namespace qb {
namespace {

struct StunHeader {
    uint16_t type = 0;
    uint16_t length = 0;
    StunTransactionId transactionId{};
};

// Header checks shared by requests and responses; leaves the reader at the first attribute.
StunHeader readHeader(ByteReader& reader, size_t totalSize) {
    // Bounds are checked before any read, so a message of 19 or 513 bytes fails here.
    if (totalSize < kStunHeaderSize || totalSize > kStunMaxMessageSize)
        throwInvalidProtocolData();
    StunHeader header;
    header.type = reader.u16();
    header.length = reader.u16();
    if (reader.u32() != kStunMagicCookie)
        throwInvalidProtocolData();
    const ByteView id = reader.bytes(header.transactionId.size());
    std::copy(id.begin(), id.end(), header.transactionId.begin());
    // The length field counts only the attributes: a 28-byte message must declare 8.
    if (header.length % 4 != 0 || size_t{header.length} + kStunHeaderSize != totalSize) {
        throwInvalidProtocolData();
    }
    return header;
}

// Walks the attributes (type, length, value padded to 4 bytes); returns the value of the first
// attribute of `wanted`, or an empty view when there is none.
ByteView findAttribute(ByteReader& reader, uint16_t wanted, bool& found) {
    found = false;
    ByteView value;
    while (!reader.atEnd()) {
        const uint16_t type = reader.u16();
        const uint16_t length = reader.u16();
        const ByteView bytes = reader.bytes(length);
        // Padding rounds each value up to 4 bytes: length 5 skips 3, and length 8 skips 0.
        reader.skip((4 - length % 4) % 4);
        // Later duplicates are still walked, so the whole message must parse even after a match.
        if (type == wanted && !found) {
            found = true;
            value = bytes;
        }
    }
    return value;
}

}  // namespace

Bytes buildStunBindingRequest(const StunTransactionId& transactionId) {
    ByteWriter writer(kStunHeaderSize);
    writer.u16(kStunBindingRequest).u16(0).u32(kStunMagicCookie).bytes(transactionId);
    return writer.take();
}

std::optional<StunTransactionId> parseStunBindingRequest(ByteView message) {
    try {
        ByteReader reader(message);
        const StunHeader header = readHeader(reader, message.size());
        if (header.type != kStunBindingRequest)
            return std::nullopt;
        bool found = false;
        // Called only to walk the attributes; the returned value and flag are not used.
        findAttribute(reader, 0, found);
        return header.transactionId;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

Bytes buildStunBindingResponse(const StunTransactionId& transactionId, const StunAddress& mapped) {
    if (mapped.family != 1 && mapped.family != 2)
        throwInvalidProtocolData();
    // An IPv4 address gives an 8-byte attribute, a length field of 12 and a 32-byte message; IPv6
    // gives 20, 24 and 44.
    const size_t addressSize = mapped.family == 1 ? 4 : 16;
    const uint16_t attributeLength = static_cast<uint16_t>(4 + addressSize);
    ByteWriter writer(kStunHeaderSize + 4 + attributeLength);
    writer.u16(kStunBindingSuccess)
        .u16(static_cast<uint16_t>(4 + attributeLength))
        .u32(kStunMagicCookie)
        .bytes(transactionId);
    writer.u16(kStunXorMappedAddress).u16(attributeLength);
    writer.u8(0)
        .u8(mapped.family)
        .u16(static_cast<uint16_t>(mapped.port ^ (kStunMagicCookie >> 16)));
    // The address is XORed with the cookie followed (for IPv6) by the transaction id.
    std::array<uint8_t, 16> mask{};
    // Mask bytes 0 to 3 hold the cookie in big-endian order and bytes 4 to 15 the transaction id;
    // IPv4 uses only the first four.
    storeBe32(mask.data(), kStunMagicCookie);
    std::copy(transactionId.begin(), transactionId.end(), mask.begin() + 4);
    for (size_t i = 0; i < addressSize; ++i)
        writer.u8(mapped.address[i] ^ mask[i]);
    return writer.take();
}

StunAddress parseStunBindingResponse(ByteView message, const StunTransactionId& expected) {
    ByteReader reader(message);
    const StunHeader header = readHeader(reader, message.size());
    if (header.type != kStunBindingSuccess || header.transactionId != expected) {
        throwInvalidProtocolData();
    }
    bool found = false;
    const ByteView value = findAttribute(reader, kStunXorMappedAddress, found);
    if (!found)
        throwInvalidProtocolData();

    ByteReader attribute(value);
    // The first byte of the value is skipped without a check.
    attribute.skip(1);
    StunAddress result;
    result.family = attribute.u8();
    const size_t addressSize = result.family == 1 ? 4 : result.family == 2 ? 16 : 0;
    // Rejects unknown families and values whose size does not match the family.
    if (addressSize == 0 || value.size() != 4 + addressSize)
        throwInvalidProtocolData();
    result.port = static_cast<uint16_t>(attribute.u16() ^ (kStunMagicCookie >> 16));
    if (result.port == 0)
        throwInvalidProtocolData();
    std::array<uint8_t, 16> mask{};
    storeBe32(mask.data(), kStunMagicCookie);
    std::copy(expected.begin(), expected.end(), mask.begin() + 4);
    const ByteView address = attribute.bytes(addressSize);
    for (size_t i = 0; i < addressSize; ++i)
        result.address[i] = address[i] ^ mask[i];
    attribute.expectEnd();
    return result;
}

size_t stunMessageSize(ByteView header) {
    if (header.size() < kStunHeaderSize)
        throwInvalidProtocolData();
    ByteReader reader(header.first(kStunHeaderSize));
    reader.u16();
    const uint16_t length = reader.u16();
    // Only the cookie and the two high bits of the first byte are checked; the other type bits are
    // accepted.
    if (reader.u32() != kStunMagicCookie || (header[0] & 0xC0) != 0)
        throwInvalidProtocolData();
    // At most 492 attribute bytes are allowed, so the returned size never exceeds 512.
    if (length % 4 != 0 || size_t{length} + kStunHeaderSize > kStunMaxMessageSize) {
        throwInvalidProtocolData();
    }
    return size_t{length} + kStunHeaderSize;
}

bool looksLikeStun(ByteView datagram) noexcept {
    return datagram.size() >= kStunHeaderSize && (datagram[0] & 0xC0) == 0 &&
           loadBe32(datagram.data() + 4) == kStunMagicCookie;
}

}  // namespace qb

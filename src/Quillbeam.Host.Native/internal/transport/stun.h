// STUN binding (RFC 5389) as used for public-address discovery and the relay's UDP probe: the
// 20-byte binding request, the success response carrying one XOR-MAPPED-ADDRESS, and their strict
// parsers. The same functions serve datagrams and the TCP stream form (where each message is
// self-delimited by its length field). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace qb {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr size_t kStunHeaderSize = 20;
// Largest message accepted: a 20-byte header and at most 492 bytes of attributes.
inline constexpr size_t kStunMaxMessageSize = 512;

using StunTransactionId = std::array<uint8_t, 12>;

// A transport address as STUN carries it: family 1 (IPv4, the first 4 bytes of `address` used) or
// family 2 (IPv6, all 16 bytes); address bytes and port in network order as plain values.
struct StunAddress {
    uint8_t family = 1;
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    friend bool operator==(const StunAddress&, const StunAddress&) = default;
};

// A binding request without attributes: type 0x0001, length 0, the magic cookie, the id.
Bytes buildStunBindingRequest(const StunTransactionId& transactionId);

// The transaction id of a binding request, or nothing when the bytes are not one. Checks: 20 to
// 512 bytes, type 0x0001, magic cookie, length field + 20 equal to the size and a multiple of 4,
// attributes that fit exactly. Attributes are otherwise ignored.
std::optional<StunTransactionId> parseStunBindingRequest(ByteView message);

// A binding success response with one XOR-MAPPED-ADDRESS for `mapped`.
Bytes buildStunBindingResponse(const StunTransactionId& transactionId, const StunAddress& mapped);

// The mapped address of a binding success response to the request `expected`. Checks: 20 to 512
// bytes, type 0x0101, magic cookie, the expected transaction id, length field + 20 equal to the
// size, 4-byte aligned attributes that fit exactly, an XOR-MAPPED-ADDRESS of family 1 (length 8) or
// 2 (length 20) whose port does not decode to 0. The first XOR-MAPPED-ADDRESS counts. Every
// failure is "Invalid protocol data".
StunAddress parseStunBindingResponse(ByteView message, const StunTransactionId& expected);

// The total size of the STUN message whose 20-byte header is given (for reading one from a stream):
// 20 + the length field, which must be a multiple of 4 and at most 492. Needs only the header; the
// type and cookie are checked too. Failure: "Invalid protocol data".
size_t stunMessageSize(ByteView header);

// Cheap demultiplexing test: the two top bits of the first byte are zero and the magic cookie sits
// at offset 4 (so no relay frame or envelope, which start with ASCII "QB", is taken for STUN).
bool looksLikeStun(ByteView datagram) noexcept;

}  // namespace qb

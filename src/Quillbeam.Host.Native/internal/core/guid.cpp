/*
 * Converts GUIDs between 16 bytes and 36-character 8-4-4-4-12 text, and makes random version 4
 * GUIDs from OpenSSL's RAND_bytes. guidText writes lower-case hex. guidBytes accepts either case,
 * checks the length first and then the dash positions and digits, and throws on any mismatch.
 */
#include "core/guid.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/errors.h"

namespace qb {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool dashAt(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::string guidText(const GuidBytes& bytes) {
    std::string out;
    // 32 hex digits plus 4 dashes.
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 groups, which land at text
        // positions 8, 13, 18 and 23, the ones dashAt checks.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

GuidBytes guidBytes(std::string_view text) {
    if (text.size() != 36)
        throwInvalidProtocolData();
    GuidBytes out{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (dashAt(i)) {
            if (text[i] != '-')
                throw std::runtime_error(kGuidTextInvalid);
            continue;
        }
        const int high = hexValue(text[i]);
        // Each byte takes two characters, high digit first: "3f" gives (3 << 4) | 15 = 0x3f.
        const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            throw std::runtime_error(kGuidTextInvalid);
        out[n++] = static_cast<uint8_t>((high << 4) | low);
        // Skips the low digit already consumed.
        ++i;
    }
    return out;
}

GuidBytes newGuid() {
    GuidBytes out{};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("Windows cryptography failed");
    // Forces the high four bits of byte 6, the version, to 4.
    out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
    // Forces the top two bits of byte 8 to 10, the RFC 4122 variant.
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
    return out;
}

std::string newGuidText() {
    return guidText(newGuid());
}

}  // namespace qb

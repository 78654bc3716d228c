// base64Decode on arbitrary text with a bound taken from the first input byte. Accepted text stays
// within the bound; re-encoding the bytes gives canonical text that decodes to the same bytes
// (leniently and strictly); the canonical decoder accepts exactly the text that is its own
// re-encoding; the secret variant agrees with the plain one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t maxBytes = size_t{data[0]} * 4;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    qb::Bytes decoded;
    try {
        decoded = qb::base64Decode(text, maxBytes);
    } catch (const std::runtime_error&) {
        // What the lenient decoder refuses, the strict one refuses too.
        try {
            qb::base64DecodeCanonical(text, maxBytes);
        } catch (const std::runtime_error&) {
            return 0;
        }
        __builtin_trap();
    }
    if (decoded.empty() || decoded.size() > maxBytes)
        __builtin_trap();

    const qb::SecretBytes secret = qb::base64DecodeSecret(text, maxBytes);
    if (!std::equal(secret.begin(), secret.end(), decoded.begin(), decoded.end()))
        __builtin_trap();

    const std::string encoded = qb::base64Encode(decoded);
    if (qb::base64Decode(encoded, maxBytes) != decoded)
        __builtin_trap();
    if (qb::base64DecodeCanonical(encoded, maxBytes) != decoded)
        __builtin_trap();

    bool canonical = true;
    try {
        if (qb::base64DecodeCanonical(text, maxBytes) != decoded)
            __builtin_trap();
    } catch (const std::runtime_error&) {
        canonical = false;
    }
    if (canonical != (encoded == text))
        __builtin_trap();
    return 0;
}

// parseUtcTimestamp on arbitrary text. An accepted time is a whole second, formats in the program's
// own form with the same date and time fields, and that form parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int64_t value = 0;
    try {
        value = qb::parseUtcTimestamp(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (value % 1000 != 0)
        __builtin_trap();
    const std::string formatted = qb::formatUtcTimestamp(value);
    if (formatted.compare(0, 19, text.substr(0, 19)) != 0)
        __builtin_trap();
    if (qb::parseUtcTimestamp(formatted) != value)
        __builtin_trap();
    return 0;
}

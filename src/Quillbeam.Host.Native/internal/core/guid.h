// GUIDs as the data channel and the file guard use them: 16 bytes in network byte order (the
// first field as 4 big-endian bytes, the next two as 2 big-endian bytes each, the last 8 as they
// are), written as the 36-character lower-case text 8-4-4-4-12 without braces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

using GuidBytes = std::array<uint8_t, 16>;

inline constexpr const char* kGuidTextInvalid = "Windows graphics failed";

// The text of 16 bytes.
std::string guidText(const GuidBytes& bytes);
// The bytes of a text: "Invalid protocol data" unless it has 36 characters; kGuidTextInvalid when
// those do not form a GUID (hexadecimal digits in either case, dashes at 8, 13, 18 and 23).
GuidBytes guidBytes(std::string_view text);
// A fresh random (version 4) GUID.
GuidBytes newGuid();
std::string newGuidText();

}  // namespace qb

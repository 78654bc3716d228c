// The viewer's input packet "QBC2" (28 bytes, big-endian, channel 2): its fields, the rules every
// kind must follow, and the mapping of a packet's 0..65535 position onto a display.
//
// Threading: free functions without shared state.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "screen/displays.h"

namespace qb {

inline constexpr size_t kInputPacketSize = 28;

enum class InputKind : uint8_t {
    kMove = 1,
    kButton = 2,
    kWheel = 3,
    kKey = 4,
    kSecureAttention = 5,
    kText = 6,
};

inline constexpr uint16_t kInputPressed = 1;   // kinds 2 and 4
inline constexpr uint16_t kInputExtended = 2;  // kind 4

// Buttons of kind 2.
inline constexpr uint32_t kButtonLeft = 1;
inline constexpr uint32_t kButtonRight = 2;
inline constexpr uint32_t kButtonMiddle = 3;
inline constexpr uint32_t kButtonExtra1 = 4;
inline constexpr uint32_t kButtonExtra2 = 5;

inline constexpr uint32_t kMaxInputPosition = 65535;
inline constexpr int32_t kMaxWheelDelta = 1200;

struct InputPacket {
    InputKind kind = InputKind::kMove;
    uint16_t flags = 0;
    int64_t sequence = 0;
    uint32_t a = 0;  // x; virtual-key code; request number; Unicode scalar value
    uint32_t b = 0;  // y
    uint32_t c = 0;  // button; wheel delta (as i32)

    bool pressed() const { return (flags & kInputPressed) != 0; }
    bool extended() const { return (flags & kInputExtended) != 0; }
    int32_t wheelDelta() const { return static_cast<int32_t>(c); }
    bool positioned() const {
        return kind == InputKind::kMove || kind == InputKind::kButton || kind == InputKind::kWheel;
    }
};

// Reads and checks one packet: 28 bytes, magic, version 1, kinds 1..6 and each kind's rules.
// Throws "Invalid protocol data".
InputPacket parseInputPacket(ByteView message);
// The packet's bytes; throws "Invalid protocol data" for a packet that breaks the rules.
Bytes buildInputPacket(const InputPacket& packet);

// Whether a text packet may carry this value: 32..126, 160..55295 or 57344..1114111.
bool validTextScalar(uint32_t value) noexcept;

// n / d rounded to the nearest integer, ties to the even result. d > 0, n >= 0.
uint64_t divideRoundHalfEven(uint64_t n, uint64_t d) noexcept;

struct PointerPosition {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// The pixel of the virtual desktop that (x, y) names on `display`: 0 is the display's first pixel
// and 65535 its last, rounded half to even. The display must be non-empty and lie within
// `desktop`, and x, y at most 65535; else "Invalid protocol data".
PointerPosition mapInputPosition(uint32_t x, uint32_t y, const DisplayRect& display,
                                 const DisplayRect& desktop);

}  // namespace qb

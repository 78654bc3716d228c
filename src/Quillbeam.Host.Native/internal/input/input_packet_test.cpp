/*
 * Tests the packet codec and the position mapping. Raw spells out a packet field by field,
 * including a wrong magic, a wrong version or trailing bytes. encode writes it without checks, so
 * parseInputPacket sees malformed input. accepted reports whether parsing succeeded, and it fails
 * the test if a rejection carries any other message. The table walks each kind's boundaries. A
 * round trip checks that build and parse agree, and the mapping cases cover the corners and
 * half-to-even rounding on two displays.
 */
#include "input/input_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace qb {
namespace {

// The defaults form a valid move to (0,0) with sequence 1, so each case changes only the field
// under test.
struct Raw {
    std::string magic = "QBC2";
    uint8_t version = 1;
    uint8_t kind = 1;
    uint16_t flags = 0;
    int64_t sequence = 1;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    size_t extra = 0;  // trailing bytes
};

// Uses ascii instead of buildInputPacket, so bad magic, kinds and fields reach the parser
// unchanged.
Bytes encode(const Raw& r) {
    ByteWriter w;
    w.ascii(r.magic)
        .u8(r.version)
        .u8(r.kind)
        .u16(r.flags)
        .i64(r.sequence)
        .u32(r.a)
        .u32(r.b)
        .u32(r.c);
    Bytes out = w.take();
    // resize fills the new bytes with zeros, which makes the message longer than 28 bytes while
    // its fields stay valid.
    out.resize(out.size() + r.extra);
    return out;
}

// Returns false only for a runtime_error. Any other exception escapes and fails the test.
bool accepted(const Raw& r) {
    try {
        parseInputPacket(encode(r));
        return true;
    } catch (const std::runtime_error& e) {
        // A rejection with another message still counts as false here, but it is reported as a
        // failure.
        EXPECT_STREQ(e.what(), kInvalidProtocolData);
        return false;
    }
}

TEST(InputPacket, EveryKindsRulesDecideAcceptance) {
    // The cast keeps the two's complement bits, which is how c carries a negative delta.
    const auto wheel = [](int32_t delta) { return static_cast<uint32_t>(delta); };
    // Designated initialisers must follow Raw's declaration order, which is why every case lists
    // its fields in that order.
    struct Case {
        const char* name;
        Raw raw;
        bool ok;
    } cases[] = {
        {"move to the far corner", {.kind = 1, .a = 65535, .b = 65535}, true},
        {"move beyond 65535", {.kind = 1, .a = 65536}, false},
        {"move with a flag", {.kind = 1, .flags = 1}, false},
        {"move with c", {.kind = 1, .c = 1}, false},
        {"left press", {.kind = 2, .flags = 1, .c = 1}, true},
        {"second extra release", {.kind = 2, .c = 5}, true},
        {"button 0", {.kind = 2, .c = 0}, false},
        {"button 6", {.kind = 2, .c = 6}, false},
        {"button extended", {.kind = 2, .flags = 3, .c = 1}, false},
        {"wheel -1200", {.kind = 3, .c = wheel(-1200)}, true},
        {"wheel 1200", {.kind = 3, .c = wheel(1200)}, true},
        {"wheel 0", {.kind = 3, .c = 0}, false},
        {"wheel 1201", {.kind = 3, .c = wheel(1201)}, false},
        {"wheel -1201", {.kind = 3, .c = wheel(-1201)}, false},
        {"wheel pressed", {.kind = 3, .flags = 1, .c = 120}, false},
        {"key extended press", {.kind = 4, .flags = 3, .a = 0x11}, true},
        {"key 254", {.kind = 4, .a = 254}, true},
        {"key 0", {.kind = 4, .a = 0}, false},
        {"key 255", {.kind = 4, .a = 255}, false},
        {"key with b", {.kind = 4, .a = 65, .b = 1}, false},
        {"unknown flag bit", {.kind = 4, .flags = 4, .a = 65}, false},
        {"secure attention", {.kind = 5, .a = 2147483647}, true},
        {"secure attention 0", {.kind = 5, .a = 0}, false},
        {"secure attention too large", {.kind = 5, .a = 2147483648u}, false},
        {"secure attention with c", {.kind = 5, .a = 1, .c = 1}, false},
        {"text U+1F600", {.kind = 6, .a = 0x1F600}, true},
        {"text space", {.kind = 6, .a = 32}, true},
        {"text 0xD800 alone", {.kind = 6, .a = 0xD800}, false},
        {"text 0xDFFF", {.kind = 6, .a = 0xDFFF}, false},
        {"text control character", {.kind = 6, .a = 31}, false},
        {"text DEL", {.kind = 6, .a = 127}, false},
        {"text C1 control", {.kind = 6, .a = 159}, false},
        {"text 0xA0", {.kind = 6, .a = 160}, true},
        {"text beyond Unicode", {.kind = 6, .a = 0x110000}, false},
        {"text with flags", {.kind = 6, .flags = 1, .a = 65}, false},
        {"kind 0", {.kind = 0}, false},
        {"kind 7", {.kind = 7}, false},
        {"sequence 0", {.sequence = 0}, false},
        {"negative sequence", {.sequence = -1}, false},
        {"version 2", {.version = 2}, false},
        {"other magic", {.magic = "QBC1"}, false},
        {"29 bytes", {.extra = 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.raw), c.ok) << c.name;
    // 27 bytes, one short. Only the exception type is checked here.
    Bytes short27 = encode(Raw{});
    short27.pop_back();
    EXPECT_THROW(parseInputPacket(short27), std::runtime_error);
}

TEST(InputPacket, BuildsWhatItParses) {
    // The order is kind, flags, sequence, a, b, c. A sequence wider than 32 bits shows that all
    // eight bytes of the i64 survive the trip.
    const InputPacket packet{InputKind::kWheel,          0, 0x123456789A, 7, 65535,
                             static_cast<uint32_t>(-840)};
    const InputPacket back = parseInputPacket(buildInputPacket(packet));
    EXPECT_EQ(back.kind, InputKind::kWheel);
    EXPECT_EQ(back.sequence, 0x123456789A);
    EXPECT_EQ(back.b, 65535u);
    EXPECT_EQ(back.wheelDelta(), -840);
    // Building applies the parser's rules, so a lone surrogate throws before any byte is written.
    EXPECT_THROW(buildInputPacket({InputKind::kText, 0, 1, 0xD800, 0, 0}), std::runtime_error);
}

TEST(InputPacket, PositionsMapOntoTheDisplayRoundingHalfToEven) {
    // 5/2 and 7/2 are ties and go to the even results 2 and 4. 8/3 (2.67) and 7/3 (2.33) are not
    // ties and round to the nearest.
    EXPECT_EQ(divideRoundHalfEven(5, 2), 2u);
    EXPECT_EQ(divideRoundHalfEven(7, 2), 4u);
    EXPECT_EQ(divideRoundHalfEven(8, 3), 3u);
    EXPECT_EQ(divideRoundHalfEven(7, 3), 2u);

    // The desktop spans both displays. right is shorter and starts 100 rows down, so its first
    // pixel is (1920, 100).
    const DisplayRect desktop{0, 0, 3840, 1200};
    const DisplayRect left{0, 0, 1920, 1080};
    const DisplayRect right{1920, 100, 3840, 1200};
    struct Case {
        uint32_t x, y;
        DisplayRect display;
        PointerPosition expected;
    } cases[] = {
        {65535, 65535, left, {1919, 1079}}, {0, 0, left, {0, 0}},
        {32767, 32768, left, {959, 540}},  // 959.49 and 539.51
        {0, 0, right, {1920, 100}},         {65535, 65535, right, {3839, 1199}},
        {65535, 0, {5, 5, 6, 6}, {5, 5}},  // a one-pixel display
    };
    // On the one-pixel display, x=65535 still maps to its only pixel, (5, 5).
    for (const Case& c : cases) {
        EXPECT_EQ(mapInputPosition(c.x, c.y, c.display, desktop), c.expected) << c.x << "," << c.y;
    }
    // Outside the desktop, empty, or a position beyond 65535.
    EXPECT_THROW(mapInputPosition(0, 0, {3000, 0, 4000, 100}, desktop), std::runtime_error);
    // left = -1 lies outside the desktop, which starts at 0.
    EXPECT_THROW(mapInputPosition(0, 0, {-1, 0, 100, 100}, desktop), std::runtime_error);
    // Zero width (left equals right) is empty even though it lies within the desktop.
    EXPECT_THROW(mapInputPosition(0, 0, {10, 10, 10, 20}, desktop), std::runtime_error);
    // Only the range is checked here: the display is valid and the position is one past 65535.
    EXPECT_THROW(mapInputPosition(65536, 0, left, desktop), std::runtime_error);
}

}  // namespace
}  // namespace qb

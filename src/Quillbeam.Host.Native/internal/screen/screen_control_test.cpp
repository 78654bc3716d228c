/*
 * Checks three control wire formats against byte layouts written out by hand: the 20-byte "QBQ1"
 * screen settings, the "QBM1" display packet with a 32-byte header and 16-byte entries, and the
 * "QBVC" video control with a 48-byte header followed by two names. Each section has a Raw* helper
 * that writes the layout field by field with ByteWriter. The parser is therefore tested against
 * bytes it did not produce, and the builder must reproduce those bytes exactly. Refusal tests
 * change one field of a valid packet at a time and compare the error message, which `failure`
 * takes from the thrown std::runtime_error.
 */
#include "screen/screen_control.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/bytes.h"

namespace qb {
namespace {

// The message of the std::runtime_error `f` throws, or "" when it returns.
std::string failure(const std::function<void()>& f) {
    // Only std::runtime_error is caught, so any other exception escapes and fails the test; a
    // normal return gives "" so the comparison shows the call did not throw.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Keeps the first n bytes; callers pass an n below the size, so the result is a packet cut short.
Bytes firstBytes(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

// ---- Screen settings ----

Bytes rawSettings(uint32_t mode, uint32_t request, uint32_t level, uint32_t cap) {
    // The magic comes first, then mode, request, level and height cap as four u32 fields: 4 + 16 =
    // 20 bytes, the only length the parser accepts (19 and 21 are refused below).
    ByteWriter w;
    w.ascii("QBQ1").u32(mode).u32(request).u32(level).u32(cap);
    return w.take();
}

TEST(ScreenSettingsPacket, ValidPacketsRoundTrip) {
    // Taken with the refusals below: mode 2 accepts request 0 while mode 1 does not, and a nonzero
    // request up to 0xFFFFFFFF is kept. Levels run from 1 to 4, and the caps 0, 720, 1080 and 1440
    // are accepted while 900 and 2160 are refused.
    const ScreenSettings cases[] = {
        {2, 0, 1, 0},     // the host's first statement
        {2, 7, 4, 1440},  // an answer
        {1, 1, 2, 720},   // a viewer request
        {1, 0xFFFFFFFF, 3, 1080},
    };
    for (const auto& s : cases) {
        const Bytes wire = buildScreenSettings(s);
        // The builder's output is compared with the hand-written layout before parsing, so a
        // change in field order fails here even if build and parse still agree with each other.
        EXPECT_EQ(wire, rawSettings(s.mode, s.request, s.level, s.heightCap));
        EXPECT_EQ(parseScreenSettings(wire), s);
    }
}

// Two messages are kept apart: a wrong length or magic gives kInvalidScreenSettingsPacket, while a
// well-shaped packet with a bad mode, request, level or cap gives kInvalidScreenSettingsValues.
TEST(ScreenSettingsPacket, RefusedPackets) {
    Bytes wrongMagic = rawSettings(1, 1, 1, 0);
    // Index 3 is the last magic character, so the magic changes and the length stays 20.
    wrongMagic[3] = '2';
    Bytes shortPacket = rawSettings(1, 1, 1, 0);
    shortPacket.pop_back();
    Bytes longPacket = rawSettings(1, 1, 1, 0);
    longPacket.push_back(0);
    const struct {
        const char* what;
        Bytes packet;
        const char* message;
    } cases[] = {
        {"19 bytes", shortPacket, kInvalidScreenSettingsPacket},
        {"21 bytes", longPacket, kInvalidScreenSettingsPacket},
        {"empty", {}, kInvalidScreenSettingsPacket},
        {"wrong magic", wrongMagic, kInvalidScreenSettingsPacket},
        {"mode 1 request 0", rawSettings(1, 0, 1, 0), kInvalidScreenSettingsValues},
        {"mode 0", rawSettings(0, 1, 1, 0), kInvalidScreenSettingsValues},
        {"mode 3", rawSettings(3, 1, 1, 0), kInvalidScreenSettingsValues},
        {"level 0", rawSettings(1, 1, 0, 0), kInvalidScreenSettingsValues},
        {"level 5", rawSettings(2, 0, 5, 0), kInvalidScreenSettingsValues},
        {"cap 900", rawSettings(1, 1, 1, 900), kInvalidScreenSettingsValues},
        {"cap 2160", rawSettings(2, 1, 1, 2160), kInvalidScreenSettingsValues},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseScreenSettings(c.packet); }), c.message) << c.what;
    }
}

// The builder applies the parser's value rules but reports them with its own message,
// kInvalidScreenSettings; mode 1 with request 0 is refused here as it is on the wire.
TEST(ScreenSettingsPacket, BuilderRefusesBrokenFields) {
    const ScreenSettings cases[] = {
        {1, 0, 1, 0}, {0, 0, 1, 0}, {2, 0, 0, 0}, {2, 0, 5, 0}, {2, 0, 1, 900},
    };
    for (const auto& s : cases) {
        EXPECT_EQ(failure([&] { buildScreenSettings(s); }), kInvalidScreenSettings)
            << s.mode << " " << s.request << " " << s.level << " " << s.heightCap;
    }
}

// ---- Display packets ----

struct RawDisplay {
    // The defaults form a valid kind-2 packet (index 0, request 1, tag 0), so a case sets only the
    // fields it is about.
    uint8_t kind = 2;
    // Written as given and never derived from `entries`, so a case can make the count disagree
    // with the records; rawList keeps the two equal.
    uint8_t count = 0;
    uint16_t reserved = 0;
    uint32_t index = 0;
    uint32_t request = 1;
    uint64_t tag = 0;
    uint64_t firstFrame = 0;
    // `primary` stays a u32 here so a case can put 2 on the wire, which the parser refuses; the
    // parsed entry holds a bool.
    std::vector<std::array<uint32_t, 4>> entries{};  // index, width, height, primary
};

// The header is 4 + 1 + 1 + 2 + 4 + 4 + 8 + 8 = 32 bytes, followed by 16 bytes per entry: a
// two-entry list is 64 bytes and a request with one entry is 48.
Bytes rawDisplay(const RawDisplay& d) {
    ByteWriter w;
    w.ascii("QBM1").u8(d.kind).u8(d.count).u16(d.reserved);
    w.u32(d.index).u32(d.request).u64(d.tag).u64(d.firstFrame);
    for (const auto& e : d.entries)
        w.u32(e[0]).u32(e[1]).u32(e[2]).u32(e[3]);
    return w.take();
}

// Builds a kind-1 list with request 0 and entries 0..count-1, each 1920x1080, with only entry 0
// primary. `count` is a uint8_t, so rawList(17) still builds the case one past the limit.
RawDisplay rawList(uint8_t count, uint32_t index = 0) {
    RawDisplay d{.kind = 1, .count = count, .index = index, .request = 0};
    for (uint32_t i = 0; i < count; ++i)
        d.entries.push_back({i, 1920, 1080, i == 0 ? 1u : 0u});
    return d;
}

TEST(DisplayPacket, ValidPacketsOfEveryKindRoundTrip) {
    // Width and height of 1 and 32768 are the accepted ends of the range (0 and 32769 are refused
    // below). Primary may sit on the second entry while the first is not primary.
    RawDisplay extremes = rawList(2, 1);
    extremes.entries[0] = {0, 1, 32768, 0};
    extremes.entries[1] = {1, 32768, 1, 1};
    // Request 0x7FFFFFFF and the tag and first frame 0x7FFFFFFFFFFFFFFF are the largest values
    // with the top bit clear; the same fields with the top bit set are refused as negative below.
    const RawDisplay cases[] = {
        rawList(1),
        rawList(16, 15),
        extremes,
        {.kind = 2, .index = 15, .request = 0x7FFFFFFF, .tag = 0x7FFFFFFFFFFFFFFF},
        {.kind = 2, .index = 0, .request = 1, .tag = 0},
        {.kind = 3, .index = 3, .request = 9, .firstFrame = 0x7FFFFFFFFFFFFFFF},
        {.kind = 4, .index = 7, .request = 2},
    };
    for (const auto& c : cases) {
        const Bytes wire = rawDisplay(c);
        const DisplayPacket p = parseDisplayPacket(wire);
        EXPECT_EQ(static_cast<int>(p.kind), c.kind);
        EXPECT_EQ(p.displayIndex, c.index);
        EXPECT_EQ(p.request, c.request);
        EXPECT_EQ(p.tag, c.tag);
        EXPECT_EQ(p.firstFrame, c.firstFrame);
        ASSERT_EQ(p.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(p.entries[i].index, c.entries[i][0]);
            EXPECT_EQ(p.entries[i].width, c.entries[i][1]);
            EXPECT_EQ(p.entries[i].height, c.entries[i][2]);
            // Only 0 and 1 are valid on the wire, and 1 becomes true.
            EXPECT_EQ(p.entries[i].primary, c.entries[i][3] == 1);
        }
        // Rebuilding the parsed packet must give the same bytes, so build and parse are exact
        // inverses for each valid kind.
        EXPECT_EQ(buildDisplayPacket(p), wire) << "kind " << int{c.kind};
    }
}

// Range errors give kInvalidDisplayPacket: a kind outside 1 to 4, more than 16 entries, an index
// above 15, or a request, tag or first frame with the top bit set. Shape errors and the per-kind
// field rules give kInvalidProtocolData.
TEST(DisplayPacket, RefusedPackets) {
    // Takes the base by value, so each case edits its own copy and `request` and `list` stay valid
    // bases.
    const auto with = [](RawDisplay d, const std::function<void(RawDisplay&)>& change) {
        change(d);
        return rawDisplay(d);
    };
    const RawDisplay request{.kind = 2, .index = 1, .request = 5, .tag = 3};
    const RawDisplay list = rawList(2);
    // Dropping the last byte cuts the second entry short while the count still says 2.
    Bytes truncated = rawDisplay(list);
    truncated.pop_back();
    Bytes extra = rawDisplay(request);
    extra.push_back(0);
    Bytes wrongMagic = rawDisplay(request);
    wrongMagic[0] = 'X';

    // From the cases below: each entry's index must equal its position, its width and height must
    // lie in 1..32768, and primary must be 0 or 1. A list needs at least one entry, an index below
    // its count, and a zero request, tag and first frame. A request needs no entries, a nonzero
    // request and no first frame. Kinds 3 and 4 need a nonzero request and no tag; kind 3 also
    // needs a nonzero first frame and kind 4 none.
    const struct {
        const char* what;
        Bytes packet;
        const char* message;
    } cases[] = {
        // Shape.
        {"31 bytes", firstBytes(rawDisplay(request), 31), kInvalidProtocolData},
        {"wrong magic", wrongMagic, kInvalidProtocolData},
        {"entry cut short", truncated, kInvalidProtocolData},
        {"trailing byte", extra, kInvalidProtocolData},
        {"reserved", with(request, [](auto& d) { d.reserved = 1; }), kInvalidProtocolData},
        // Ranges.
        {"kind 0", with(request, [](auto& d) { d.kind = 0; }), kInvalidDisplayPacket},
        {"kind 5", with(request, [](auto& d) { d.kind = 5; }), kInvalidDisplayPacket},
        {"count 17", rawDisplay(rawList(17)), kInvalidDisplayPacket},
        {"index 16", with(request, [](auto& d) { d.index = 16; }), kInvalidDisplayPacket},
        {"negative request", with(request, [](auto& d) { d.request = 0x80000000; }),
         kInvalidDisplayPacket},
        {"negative tag", with(request, [](auto& d) { d.tag = 0x8000000000000000; }),
         kInvalidDisplayPacket},
        {"negative first frame",
         with(RawDisplay{.kind = 3, .request = 1},
              [](auto& d) { d.firstFrame = 0xFFFFFFFFFFFFFFFF; }),
         kInvalidDisplayPacket},
        // Entries.
        {"entry index mismatch", with(list, [](auto& d) { d.entries[1][0] = 0; }),
         kInvalidProtocolData},
        {"width 0", with(list, [](auto& d) { d.entries[0][1] = 0; }), kInvalidProtocolData},
        {"width 32769", with(list, [](auto& d) { d.entries[0][1] = 32769; }), kInvalidProtocolData},
        {"height 0", with(list, [](auto& d) { d.entries[1][2] = 0; }), kInvalidProtocolData},
        {"height 32769", with(list, [](auto& d) { d.entries[1][2] = 32769; }),
         kInvalidProtocolData},
        {"primary 2", with(list, [](auto& d) { d.entries[0][3] = 2; }), kInvalidProtocolData},
        // Kind 1.
        {"list without entries", rawDisplay(rawList(0)), kInvalidProtocolData},
        {"list index past count", rawDisplay(rawList(2, 2)), kInvalidProtocolData},
        {"list with request", with(list, [](auto& d) { d.request = 1; }), kInvalidProtocolData},
        {"list with tag", with(list, [](auto& d) { d.tag = 1; }), kInvalidProtocolData},
        {"list with first frame", with(list, [](auto& d) { d.firstFrame = 1; }),
         kInvalidProtocolData},
        // Kind 2.
        {"request with an entry (48 bytes)",
         with(request,
              [](auto& d) {
                  // Count and entries change together, so the packet is well shaped at 48 bytes
                  // and only the kind-2 rule against entries can refuse it.
                  d.count = 1;
                  d.entries = {{0, 800, 600, 1}};
              }),
         kInvalidProtocolData},
        {"request number 0", with(request, [](auto& d) { d.request = 0; }), kInvalidProtocolData},
        {"request with first frame", with(request, [](auto& d) { d.firstFrame = 1; }),
         kInvalidProtocolData},
        // Kinds 3 and 4.
        {"done with first frame 0", rawDisplay({.kind = 3, .request = 1}), kInvalidProtocolData},
        {"done with tag", rawDisplay({.kind = 3, .request = 1, .tag = 1, .firstFrame = 1}),
         kInvalidProtocolData},
        {"done request 0", rawDisplay({.kind = 3, .request = 0, .firstFrame = 1}),
         kInvalidProtocolData},
        {"refused with first frame", rawDisplay({.kind = 4, .request = 1, .firstFrame = 1}),
         kInvalidProtocolData},
        {"refused with tag", rawDisplay({.kind = 4, .request = 1, .tag = 1}), kInvalidProtocolData},
        {"refused request 0", rawDisplay({.kind = 4, .request = 0}), kInvalidProtocolData},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseDisplayPacket(c.packet); }), c.message) << c.what;
    }
}

// The builder sorts its refusals as the parser does: ranges give kInvalidDisplayPacket and kind
// rules give kInvalidProtocolData.
TEST(DisplayPacket, BuilderRefusesRangesAndKindRules) {
    // Seventeen entries whose indexes match their positions, one more than the 16 allowed.
    DisplayPacket seventeen{.kind = DisplayPacketKind::kList};
    for (uint32_t i = 0; i < 17; ++i)
        seventeen.entries.push_back({i, 10, 10, false});
    const struct {
        const char* what;
        DisplayPacket packet;
        const char* message;
    } cases[] = {
        {"kind 0", {.kind = DisplayPacketKind{0}, .request = 1}, kInvalidDisplayPacket},
        {"kind 5", {.kind = DisplayPacketKind{5}, .request = 1}, kInvalidDisplayPacket},
        {"17 entries", seventeen, kInvalidDisplayPacket},
        {"index 16",
         {.kind = DisplayPacketKind::kSwitchRefused, .displayIndex = 16, .request = 1},
         kInvalidDisplayPacket},
        {"negative request",
         {.kind = DisplayPacketKind::kSwitchRefused, .request = 0x80000000},
         kInvalidDisplayPacket},
        {"refusal of request 0", {.kind = DisplayPacketKind::kSwitchRefused}, kInvalidProtocolData},
        {"done without first frame",
         {.kind = DisplayPacketKind::kSwitchDone, .request = 1},
         kInvalidProtocolData},
        {"empty list", {.kind = DisplayPacketKind::kList}, kInvalidProtocolData},
        {"list entry out of place",
         {.kind = DisplayPacketKind::kList, .entries = {{1, 10, 10, true}}},
         kInvalidProtocolData},
        {"list entry too wide",
         {.kind = DisplayPacketKind::kList, .entries = {{0, 32769, 10, true}}},
         kInvalidProtocolData},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { buildDisplayPacket(c.packet); }), c.message) << c.what;
    }
}

// The session's list fields map straight onto a kind-1 packet: `selected` becomes displayIndex and
// the entries pass through unchanged. The count of 2 comes from the entries, giving 32 + 2 × 16 =
// 64 bytes.
TEST(DisplayPacket, BuildsTheListFromTheSessionFields) {
    DisplayListFields fields{.selected = 1, .entries = {{0, 640, 360, true}, {1, 800, 600, false}}};
    const Bytes wire = buildDisplayPacket({.kind = DisplayPacketKind::kList,
                                           .displayIndex = fields.selected,
                                           .entries = fields.entries});
    ASSERT_EQ(wire.size(), 64u);
    EXPECT_EQ(wire, rawDisplay({.kind = 1,
                                .count = 2,
                                .index = 1,
                                .request = 0,
                                .entries = {{0, 640, 360, 1}, {1, 800, 600, 0}}}));
}

// ---- Video control ----

struct RawControl {
    // The defaults form a valid kind-4 feedback packet at epoch 4 and version 1 with the protocol
    // name "qbs5.screen.v2".
    uint8_t kind = 4;
    uint64_t epoch = 4;
    uint64_t value = 0;
    uint32_t delay = 0;
    uint32_t impairment = 0;
    uint64_t throughput = 0;
    uint8_t reason = 0;
    std::string protocol = "qbs5.screen.v2";
    std::string profile{};
    uint8_t version = 1;
    uint8_t reservedByte = 0;  // written at offset 47
};

// Layout: magic 0–3, version 4, kind 5, protocol length 6, profile length 7, epoch 8–15, value
// 16–23, delay 24–27, impairment 28–31, throughput 32–39, reason 40, zero bytes 41–46, reserved
// byte 47. The protocol and profile characters follow, so a packet is 48 bytes plus both names.
Bytes rawControl(const RawControl& c) {
    ByteWriter w;
    w.ascii("QBVC").u8(c.version).u8(c.kind);
    // Each length takes one byte, so a packet can declare up to 255 characters although 64 is the
    // accepted limit.
    w.u8(static_cast<uint8_t>(c.protocol.size())).u8(static_cast<uint8_t>(c.profile.size()));
    w.u64(c.epoch).u64(c.value).u32(c.delay).u32(c.impairment).u64(c.throughput).u8(c.reason);
    w.u8(0).u16(0).u16(0).u8(0).u8(c.reservedByte);
    w.ascii(c.protocol).ascii(c.profile);
    return w.take();
}

// The positional initialisation relies on VideoControl declaring kind, epoch, value, delay,
// impairment, throughput, reason, protocol and profile in that order; version and the reserved
// byte have no field there.
VideoControl decoded(const RawControl& c) {
    return {c.kind,       c.epoch,  c.value,    c.delay,  c.impairment,
            c.throughput, c.reason, c.protocol, c.profile};
}

// These are the smallest valid packets of each viewer kind. An accept (2) needs a profile, a
// request (3) a reason from 1 to 5, feedback (4) only its measurements, and a recovery ack (5) a
// nonzero value. All of them keep epoch 4 and version 1.
const RawControl kAccept{.kind = 2, .profile = "adaptive-screen-v1"};
const RawControl kKeyRequest{.kind = 3, .reason = 1};
const RawControl kFallbackRequest{.kind = 3, .reason = 5, .protocol = "qbs4"};
const RawControl kFeedback{
    .kind = 4, .value = 77, .delay = 20000, .impairment = 1000, .throughput = 5'000'000};
const RawControl kRecoveryAck{.kind = 5, .value = 1};

TEST(VideoControlPacket, AcceptsViewerPackets) {
    const RawControl cases[] = {
        kAccept,
        kKeyRequest,
        kFallbackRequest,
        kFeedback,
        kRecoveryAck,
        // Limits of the feedback fields.
        {.kind = 4,
         .value = ~0ull,
         .delay = 30'000'000,
         .impairment = 1'000'000,
         .throughput = 1'000'000'000},
        // Two 64-character names: 176 bytes.
        {.kind = 2, .protocol = std::string(64, 'p'), .profile = std::string(64, '!')},
        // Every character class of the protocol name; the epoch and the names themselves are
        // the controller's to judge.
        {.kind = 4, .epoch = 9, .protocol = "AZaz09-._"},
        {.kind = 2, .epoch = 1, .protocol = "x", .profile = "other profile/1"},
        {.kind = 3, .reason = 3, .protocol = "Q"},
    };
    for (const auto& c : cases) {
        const Bytes wire = rawControl(c);
        // 49 bytes is the header plus a one-character protocol, the shortest a valid packet can
        // be, and 176 is 48 + 64 + 64 with both names at their limit.
        ASSERT_GE(wire.size(), 49u);
        ASSERT_LE(wire.size(), 176u);
        // readViewerVideoControl accepts only the kinds a viewer sends; its result must match the
        // raw fields one for one, and the builder must then rebuild the exact bytes.
        EXPECT_EQ(readViewerVideoControl(wire), decoded(c)) << int{c.kind} << " " << c.protocol;
        EXPECT_EQ(buildVideoControl(decoded(c)), wire) << int{c.kind} << " " << c.protocol;
    }
}

// Every refusal, of shape or of a kind rule, gives the single message kInvalidProtocolData, so the
// cases are told apart only by their names.
TEST(VideoControlPacket, RefusesMalformedAndRuleBreakingPackets) {
    const auto with = [](RawControl c, const std::function<void(RawControl&)>& change) {
        change(c);
        return rawControl(c);
    };
    Bytes wrongMagic = rawControl(kFeedback);
    wrongMagic[2] = 'X';
    Bytes longer = rawControl(kFeedback);
    longer.push_back('x');
    Bytes shorter = rawControl(kAccept);
    shorter.pop_back();
    // The declared protocol length becomes 65 and the packet is padded with 'a' to exactly 48 + 65
    // bytes. Feedback has no profile, so the lengths agree with the size and only the 64-character
    // limit can refuse the packet.
    Bytes overLongProtocol = rawControl(kFeedback);
    overLongProtocol[6] = 65;
    overLongProtocol.resize(48 + 65, 'a');
    // The accept's protocol "qbs5.screen.v2" is 14 characters, so 48 + 14 + 65 makes the size
    // match a 65-character profile.
    Bytes overLongProfile = rawControl(kAccept);
    overLongProfile[7] = 65;
    overLongProfile.resize(48 + 14 + 65, 'a');

    // From the cases: the protocol name must be nonempty and use only letters, digits, '-', '.'
    // and '_'. The profile may hold a space or '/' but not a high byte such as 0xFF. Epoch 0 is
    // refused, and kinds 1 and 6, the host's offer and fallback notice, are refused from a viewer
    // even when well formed.
    const struct {
        const char* what;
        Bytes packet;
    } cases[] = {
        // Shape.
        {"empty", {}},
        {"3 bytes", {'Q', 'B', 'V'}},
        {"47 bytes", firstBytes(rawControl(kFeedback), 47)},
        {"48 bytes, empty protocol", with(kFeedback, [](auto& c) { c.protocol = ""; })},
        {"wrong magic", wrongMagic},
        {"version 2", with(kFeedback, [](auto& c) { c.version = 2; })},
        {"version 0", with(kFeedback, [](auto& c) { c.version = 0; })},
        {"reserved byte", with(kFeedback, [](auto& c) { c.reservedByte = 1; })},
        {"trailing byte", longer},
        {"missing byte", shorter},
        {"protocol 65", overLongProtocol},
        {"profile 65", overLongProfile},
        {"space in protocol", with(kFeedback, [](auto& c) { c.protocol = "qbs5 screen"; })},
        {"slash in protocol", with(kFeedback, [](auto& c) { c.protocol = "qbs5/screen"; })},
        {"high byte in protocol", with(kFeedback, [](auto& c) { c.protocol = "q\xC3\xA9"; })},
        {"high byte in profile", with(kAccept, [](auto& c) { c.profile = "adapt\xFF"; })},
        {"epoch 0", with(kFeedback, [](auto& c) { c.epoch = 0; })},
        // Kinds the viewer never sends, even when well-formed.
        {"kind 0", with(kFeedback, [](auto& c) { c.kind = 0; })},
        {"kind 7", with(kFeedback, [](auto& c) { c.kind = 7; })},
        {"offer", rawControl({.kind = 1, .profile = "adaptive-screen-v1"})},
        {"fallback notice", rawControl({.kind = 6, .epoch = 5, .reason = 3, .protocol = "qbs4"})},
        // Kind 2.
        {"accept without profile", with(kAccept, [](auto& c) { c.profile = ""; })},
        {"accept with value", with(kAccept, [](auto& c) { c.value = 1; })},
        {"accept with delay", with(kAccept, [](auto& c) { c.delay = 1; })},
        {"accept with impairment", with(kAccept, [](auto& c) { c.impairment = 1; })},
        {"accept with throughput", with(kAccept, [](auto& c) { c.throughput = 1; })},
        {"accept with reason", with(kAccept, [](auto& c) { c.reason = 1; })},
        // Kind 3.
        {"request reason 0", with(kKeyRequest, [](auto& c) { c.reason = 0; })},
        {"request reason 6", with(kFallbackRequest, [](auto& c) { c.reason = 6; })},
        {"request with value", with(kKeyRequest, [](auto& c) { c.value = 1; })},
        {"request with throughput", with(kKeyRequest, [](auto& c) { c.throughput = 1; })},
        {"request with profile", with(kKeyRequest, [](auto& c) { c.profile = "p"; })},
        // Kind 4.
        {"feedback with reason", with(kFeedback, [](auto& c) { c.reason = 1; })},
        {"feedback delay", with(kFeedback, [](auto& c) { c.delay = 30'000'001; })},
        {"feedback impairment", with(kFeedback, [](auto& c) { c.impairment = 1'000'001; })},
        {"feedback throughput", with(kFeedback, [](auto& c) { c.throughput = 1'000'000'001; })},
        {"feedback with profile", with(kFeedback, [](auto& c) { c.profile = "p"; })},
        // Kind 5.
        {"ack value 0", with(kRecoveryAck, [](auto& c) { c.value = 0; })},
        {"ack with delay", with(kRecoveryAck, [](auto& c) { c.delay = 1; })},
        {"ack with reason", with(kRecoveryAck, [](auto& c) { c.reason = 1; })},
        {"ack with profile", with(kRecoveryAck, [](auto& c) { c.profile = "p"; })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { readViewerVideoControl(c.packet); }), kInvalidProtocolData)
            << c.what;
    }
}

// parseVideoControl also reads the host kinds, an offer (1) and a fallback notice (6); each is
// built, checked to be 48 bytes plus its names, and parsed back unchanged.
TEST(VideoControlPacket, HostPacketsBuildAndParseForTheViewer) {
    const VideoControl offer{.kind = kVideoControlOffer,
                             .epoch = kVideoStreamEpoch,
                             .protocol = std::string(kVideoProtocolQbs5),
                             .profile = std::string(kVideoProfileAdaptive)};
    const VideoControl notice{.kind = kVideoControlFallback,
                              .epoch = kVideoFallbackEpoch,
                              .reason = 5,
                              .protocol = std::string(kVideoProtocolQbs4)};
    for (const auto& c : {offer, notice}) {
        const Bytes wire = buildVideoControl(c);
        EXPECT_EQ(wire.size(), 48 + c.protocol.size() + c.profile.size());
        EXPECT_EQ(parseVideoControl(wire), c);
    }
    // The offer's bytes match rawControl's default epoch of 4, so kVideoStreamEpoch is written as
    // 4 and the protocol and profile constants as the two names given.
    EXPECT_EQ(
        buildVideoControl(offer),
        rawControl({.kind = 1, .protocol = "qbs5.screen.v2", .profile = "adaptive-screen-v1"}));

    // The host kinds have their own fixed epochs and fields.
    const VideoControl broken[] = {
        {.kind = 1, .epoch = 5, .protocol = "qbs5.screen.v2", .profile = "adaptive-screen-v1"},
        {.kind = 1, .epoch = 4, .reason = 1, .protocol = "qbs5.screen.v2", .profile = "a"},
        {.kind = 1, .epoch = 4, .protocol = "qbs5.screen.v2"},
        {.kind = 6, .epoch = 4, .reason = 3, .protocol = "qbs4"},
        {.kind = 6, .epoch = 5, .reason = 0, .protocol = "qbs4"},
        {.kind = 6, .epoch = 5, .reason = 3, .protocol = "qbs4", .profile = "p"},
        // Shape rules apply to the builder as well.
        {.kind = 4, .epoch = 4, .protocol = ""},
        {.kind = 4, .epoch = 4, .protocol = std::string(65, 'a')},
        {.kind = 2, .epoch = 4, .protocol = "a", .profile = std::string(65, 'a')},
        {.kind = 4, .epoch = 4, .protocol = "a b"},
        {.kind = 7, .epoch = 4, .protocol = "qbs4"},
    };
    // The broken list shows that an offer needs epoch 4, reason 0 and a profile, while a fallback
    // notice refuses epoch 4, a zero reason and any profile; kind 7 is refused by the builder as
    // well.
    for (const auto& c : broken) {
        EXPECT_EQ(failure([&] { buildVideoControl(c); }), kInvalidProtocolData)
            << int{c.kind} << " " << c.epoch;
        // Whatever the builder refuses, the parser refuses too.
        RawControl r{c.kind,          c.epoch,  c.value,    c.delayUs, c.impairmentPpm,
                     c.throughputBps, c.reason, c.protocol, c.profile};
        // Cases with a name over 64 characters are checked only against the builder.
        if (c.protocol.size() <= 64 && c.profile.size() <= 64) {
            EXPECT_EQ(failure([&] { parseVideoControl(rawControl(r)); }), kInvalidProtocolData);
        }
    }
}

}  // namespace
}  // namespace qb

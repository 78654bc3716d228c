/*
 * Builds and parses three fixed-layout control packets of the screen channel, each starting with a
 * four-character magic: screen settings, display list and switching, and video control. Each
 * packet type has one set of rule checks in the anonymous namespace, and both its builder and its
 * parser call them, so a builder refuses any record its parser would reject. Parsers check length,
 * magic and reserved bytes while reading through ByteReader, then apply the shared rules to the
 * decoded record. Builders check first, then write the fields in the order the parser reads them.
 */
#include "screen/screen_control.h"

#include <limits>
#include <stdexcept>

#include "core/errors.h"

namespace qb {
namespace {

constexpr std::string_view kSettingsMagic = "QBQ1";
constexpr std::string_view kDisplayMagic = "QBM1";
constexpr std::string_view kVideoControlMagic = "QBVC";
constexpr uint8_t kVideoControlVersion = 1;

// Wire numbers must fit their signed counterparts, so values above INT32_MAX or INT64_MAX are
// refused.
constexpr uint32_t kMaxSigned32 = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
constexpr uint64_t kMaxSigned64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// ---- Screen settings ----

bool validSettings(const ScreenSettings& s) {
    // A statement (mode 2) may carry request 0, answering no request; a request (mode 1) needs a
    // non-zero number. Any other mode fails.
    const bool modeOk =
        s.mode == kScreenSettingsStatement || (s.mode == kScreenSettingsRequest && s.request != 0);
    const bool levelOk = s.level >= 1 && s.level <= 4;
    const bool capOk =
        s.heightCap == 0 || s.heightCap == 720 || s.heightCap == 1080 || s.heightCap == 1440;
    return modeOk && levelOk && capOk;
}

// ---- Display packets ----

[[noreturn]] void throwInvalidDisplayPacket() {
    throw std::runtime_error(kInvalidDisplayPacket);
}

// The range checks that fail with "Invalid display packet", shared by the builder and the parser.
void checkDisplayRanges(uint8_t kind, size_t count, const DisplayPacket& p) {
    // kind is checked as the raw byte, so an out-of-range value is caught before it is used as an
    // enum value.
    if (kind < 1 || kind > 4 || count > kMaxDisplays)
        throwInvalidDisplayPacket();
    if (p.displayIndex >= kMaxDisplays)
        throwInvalidDisplayPacket();
    // Example: a request of 0x80000000 is refused here.
    if (p.request > kMaxSigned32 || p.tag > kMaxSigned64 || p.firstFrame > kMaxSigned64)
        throwInvalidDisplayPacket();
}

// position is the entry's slot, so entries must be numbered 0, 1, 2 and so on, with no gaps or
// repeats.
bool validEntry(const DisplayListEntry& e, size_t position) {
    return e.index == position && e.width >= 1 && e.width <= kMaxDisplaySide && e.height >= 1 &&
           e.height <= kMaxDisplaySide;
}

// The entry and per-kind rules that fail with "Invalid protocol data".
void checkDisplayKindRules(const DisplayPacket& p) {
    // Entries are checked before the kind rules, so a bad entry fails with the same message
    // whatever the kind.
    for (size_t i = 0; i < p.entries.size(); ++i) {
        if (!validEntry(p.entries[i], i))
            throwInvalidProtocolData();
    }
    bool ok = false;
    switch (p.kind) {
        case DisplayPacketKind::kList:
            // A list must name the shown display by an index within it; with 3 entries,
            // displayIndex must be 0..2.
            ok = !p.entries.empty() && p.displayIndex < p.entries.size() && p.request == 0 &&
                 p.tag == 0 && p.firstFrame == 0;
            break;
        case DisplayPacketKind::kSwitchRequest:
            // Only a switch request may carry a tag; done and refused packets must leave it zero.
            ok = p.entries.empty() && p.request != 0 && p.firstFrame == 0;
            break;
        case DisplayPacketKind::kSwitchDone:
            ok = p.entries.empty() && p.request != 0 && p.tag == 0 && p.firstFrame != 0;
            break;
        case DisplayPacketKind::kSwitchRefused:
            ok = p.entries.empty() && p.request != 0 && p.tag == 0 && p.firstFrame == 0;
            break;
    }
    // Both callers run checkDisplayRanges first, so the kind is already 1..4 here; ok still starts
    // false for any other value.
    if (!ok)
        throwInvalidProtocolData();
}

// ---- Video control ----

bool protocolChar(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Every rule of parseVideoControl on the decoded record; the builder applies the same ones.
void checkVideoControl(const VideoControl& c) {
    // Epoch 0 is refused for every kind, before the per-kind rules run.
    if (c.protocol.empty() || c.protocol.size() > kMaxVideoControlName ||
        c.profile.size() > kMaxVideoControlName || c.epoch == 0)
        throwInvalidProtocolData();
    for (const char ch : c.protocol) {
        if (!protocolChar(static_cast<uint8_t>(ch)))
            throwInvalidProtocolData();
    }
    for (const char ch : c.profile) {
        // The cast to uint8_t matters because char may be signed, which would make bytes above
        // 0x7F negative and let them pass.
        if (static_cast<uint8_t>(ch) > 0x7F)
            throwInvalidProtocolData();
    }

    // Only feedback (kind 4) may carry measurements; every other kind needs all three to be zero.
    const bool measurementsZero = c.delayUs == 0 && c.impairmentPpm == 0 && c.throughputBps == 0;
    const bool reasonInRange = c.reason >= 1 && c.reason <= 5;
    bool ok = false;
    switch (c.kind) {
        case kVideoControlOffer:
            // Only offers and fallbacks fix the epoch to a particular value.
            ok = c.epoch == kVideoStreamEpoch && c.value == 0 && measurementsZero &&
                 c.reason == 0 && !c.profile.empty();
            break;
        case kVideoControlAccept:
            ok = c.value == 0 && measurementsZero && c.reason == 0 && !c.profile.empty();
            break;
        case kVideoControlRequest:
            ok = reasonInRange && c.value == 0 && measurementsZero && c.profile.empty();
            break;
        case kVideoControlFeedback:
            // Feedback is the only kind that may carry any value in the value field.
            ok = c.reason == 0 && c.delayUs <= kMaxFeedbackDelayUs &&
                 c.impairmentPpm <= kMaxFeedbackImpairmentPpm &&
                 c.throughputBps <= kMaxFeedbackThroughputBps && c.profile.empty();
            break;
        case kVideoControlRecoveryAck:
            ok = c.value != 0 && measurementsZero && c.reason == 0 && c.profile.empty();
            break;
        case kVideoControlFallback:
            ok = c.epoch == kVideoFallbackEpoch && reasonInRange && c.value == 0 &&
                 measurementsZero && c.profile.empty();
            break;
        // Kinds outside 1..6 land here and fail.
        default:
            break;
    }
    if (!ok)
        throwInvalidProtocolData();
}

}  // namespace

Bytes buildScreenSettings(const ScreenSettings& settings) {
    if (!validSettings(settings))
        throw std::runtime_error(kInvalidScreenSettings);
    // 20 bytes: the 4-byte magic followed by four 32-bit fields.
    ByteWriter w(kScreenSettingsSize);
    w.ascii(kSettingsMagic).u32(settings.mode).u32(settings.request).u32(settings.level);
    w.u32(settings.heightCap);
    return w.take();
}

ScreenSettings parseScreenSettings(ByteView packet) {
    // Length and magic are checked before any read, so the reader cannot run short; the value
    // rules follow with their own message.
    if (packet.size() != kScreenSettingsSize || asText(packet.first(4)) != kSettingsMagic)
        throw std::runtime_error(kInvalidScreenSettingsPacket);
    ByteReader r(packet);
    r.skip(4);
    ScreenSettings s;
    s.mode = r.u32();
    s.request = r.u32();
    s.level = r.u32();
    s.heightCap = r.u32();
    if (!validSettings(s))
        throw std::runtime_error(kInvalidScreenSettingsValues);
    return s;
}

Bytes buildDisplayPacket(const DisplayPacket& packet) {
    checkDisplayRanges(static_cast<uint8_t>(packet.kind), packet.entries.size(), packet);
    checkDisplayKindRules(packet);
    // Example: 3 entries give 32 + 3 × 16 = 80 bytes.
    ByteWriter w(kDisplayPacketHeaderSize + kDisplayEntrySize * packet.entries.size());
    w.ascii(kDisplayMagic).u8(static_cast<uint8_t>(packet.kind));
    // The count fits in a byte because checkDisplayRanges capped it; the two zero bytes fill the
    // reserved field that the parser requires to be zero.
    w.u8(static_cast<uint8_t>(packet.entries.size())).u16(0);
    w.u32(packet.displayIndex).u32(packet.request).u64(packet.tag).u64(packet.firstFrame);
    for (const auto& e : packet.entries)
        w.u32(e.index).u32(e.width).u32(e.height).u32(e.primary);
    return w.take();
}

DisplayPacket parseDisplayPacket(ByteView packet) {
    ByteReader r(packet);
    // Short packets are refused before expectMagic, so the fixed header reads stay inside the
    // buffer.
    if (packet.size() < kDisplayPacketHeaderSize)
        throwInvalidProtocolData();
    r.expectMagic(kDisplayMagic);
    const uint8_t kind = r.u8();
    const uint8_t count = r.u8();
    if (kind < 1 || kind > 4 || count > kMaxDisplays)
        throwInvalidDisplayPacket();
    // The exact length follows from the count: count 2 needs 32 + 2 × 16 = 64 bytes, and any other
    // length fails.
    if (packet.size() != kDisplayPacketHeaderSize + kDisplayEntrySize * count)
        throwInvalidProtocolData();
    if (r.u16() != 0)
        throwInvalidProtocolData();

    DisplayPacket p;
    p.kind = static_cast<DisplayPacketKind>(kind);
    p.displayIndex = r.u32();
    p.request = r.u32();
    p.tag = r.u64();
    p.firstFrame = r.u64();
    // Header ranges are checked before any entry is read.
    checkDisplayRanges(kind, count, p);

    p.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        DisplayListEntry e;
        e.index = r.u32();
        e.width = r.u32();
        e.height = r.u32();
        const uint32_t primary = r.u32();
        // primary is a 32-bit field that may hold only 0 or 1.
        if (primary > 1)
            throwInvalidProtocolData();
        e.primary = primary == 1;
        p.entries.push_back(e);
    }
    // The length check has already fixed the size; expectEnd confirms the reader used all of it.
    r.expectEnd();
    checkDisplayKindRules(p);
    return p;
}

VideoControl parseVideoControl(ByteView packet) {
    ByteReader r(packet);
    if (packet.size() < kVideoControlHeaderSize)
        throwInvalidProtocolData();
    r.expectMagic(kVideoControlMagic);
    if (r.u8() != kVideoControlVersion)
        throwInvalidProtocolData();
    VideoControl c;
    c.kind = r.u8();
    // Each name length is one byte, so the wire allows up to 255 bytes; checkVideoControl narrows
    // this to 64.
    const size_t protocolLength = r.u8();
    const size_t profileLength = r.u8();
    // Example: protocol "qbs4" (4 bytes) and profile "adaptive-screen-v1" (18 bytes) need exactly
    // 48 + 4 + 18 = 70 bytes.
    if (packet.size() != kVideoControlHeaderSize + protocolLength + profileLength)
        throwInvalidProtocolData();
    c.epoch = r.u64();
    c.value = r.u64();
    c.delayUs = r.u32();
    c.impairmentPpm = r.u32();
    c.throughputBps = r.u64();
    c.reason = r.u8();
    // Seven reserved bytes pad the header to 48 and must be zero.
    for (const uint8_t b : r.bytes(7)) {
        if (b != 0)
            throwInvalidProtocolData();
    }
    c.protocol = std::string(asText(r.bytes(protocolLength)));
    c.profile = std::string(asText(r.bytes(profileLength)));
    // All field rules run on the decoded record, the same ones the builder applies.
    checkVideoControl(c);
    return c;
}

VideoControl readViewerVideoControl(ByteView packet) {
    VideoControl c = parseVideoControl(packet);
    // Offers and fallbacks come only from the host, so a viewer that sends one is refused even
    // when the packet is well formed.
    if (c.kind == kVideoControlOffer || c.kind == kVideoControlFallback)
        throwInvalidProtocolData();
    return c;
}

Bytes buildVideoControl(const VideoControl& control) {
    checkVideoControl(control);
    ByteWriter w(kVideoControlHeaderSize + control.protocol.size() + control.profile.size());
    w.ascii(kVideoControlMagic).u8(kVideoControlVersion).u8(control.kind);
    // The casts cannot truncate, because checkVideoControl limits both names to 64 bytes.
    w.u8(static_cast<uint8_t>(control.protocol.size()));
    w.u8(static_cast<uint8_t>(control.profile.size()));
    w.u64(control.epoch).u64(control.value).u32(control.delayUs).u32(control.impairmentPpm);
    // The u8, u16 and u32 zeros make up the seven reserved bytes, which completes the 48-byte
    // header.
    w.u64(control.throughputBps).u8(control.reason).u8(0).u16(0).u32(0);
    w.ascii(control.protocol).ascii(control.profile);
    return w.take();
}

}  // namespace qb

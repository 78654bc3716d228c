// The control packets of the screen channel: screen settings ("QBQ1"), the display list and
// display switching ("QBM1"), and video control ("QBVC") for the generation-5 stream. Builders
// return the wire bytes; parsers check every field rule of the format and either return the
// decoded record or throw std::runtime_error with a fixed message, with no other effect.
//
// Threading: free functions without shared state; the parsers run on the channel's delivery
// thread, the builders on the session thread (or in the viewer program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "screen/displays.h"

namespace qb {

inline constexpr const char* kInvalidScreenSettings = "Invalid screen settings";
inline constexpr const char* kInvalidScreenSettingsPacket = "Invalid screen settings packet";
inline constexpr const char* kInvalidScreenSettingsValues = "Invalid screen settings values";
inline constexpr const char* kInvalidDisplayPacket = "Invalid display packet";

// ---- Screen settings ("QBQ1", exactly 20 bytes, no version byte) ----

inline constexpr uint32_t kScreenSettingsRequest = 1;    // mode: sent by the viewer
inline constexpr uint32_t kScreenSettingsStatement = 2;  // mode: sent by the host

struct ScreenSettings {
    uint32_t mode = 0;
    uint32_t request = 0;    // mode 1: non-zero; mode 2: the request answered, 0 for the first
    uint32_t level = 0;      // quality level 1..4
    uint32_t heightCap = 0;  // 0 (native), 720, 1080 or 1440
    friend bool operator==(const ScreenSettings&, const ScreenSettings&) = default;
};
inline constexpr size_t kScreenSettingsSize = 20;

// Host statements (mode 2) and viewer requests (mode 1). Throws "Invalid screen settings" when the
// fields break the rules parseScreenSettings checks.
Bytes buildScreenSettings(const ScreenSettings& settings);
// Either mode is accepted here; the caller decides which one it expects. Throws
// "Invalid screen settings packet" when the length is not 20 or the magic is wrong, and
// "Invalid screen settings values" when the mode is neither 2 nor 1 with a non-zero request
// number, the level is outside 1..4 or the cap is not 0, 720, 1080 or 1440.
ScreenSettings parseScreenSettings(ByteView packet);

// ---- Display list and switching ("QBM1": 32-byte header, 16 bytes per entry) ----

enum class DisplayPacketKind : uint8_t {
    kList = 1,           // host: the list and the display shown
    kSwitchRequest = 2,  // viewer: switch to displayIndex; tag = its input sequence barrier
    kSwitchDone = 3,     // host: the switch `request` is done; firstFrame = first full frame
    kSwitchRefused = 4,  // host: the switch `request` was refused
};

// The containers carry `{}` so that designated initializers may leave them out without a gcc
// missing-initializer warning.
struct DisplayPacket {
    DisplayPacketKind kind = DisplayPacketKind::kList;
    uint32_t displayIndex = 0;                // 0..15
    uint32_t request = 0;                     // at most 0x7FFFFFFF
    uint64_t tag = 0;                         // at most 0x7FFFFFFFFFFFFFFF
    uint64_t firstFrame = 0;                  // at most 0x7FFFFFFFFFFFFFFF
    std::vector<DisplayListEntry> entries{};  // kind 1 only: 1..16, entry i has index i
};
inline constexpr size_t kDisplayPacketHeaderSize = 32;
inline constexpr size_t kDisplayEntrySize = 16;
inline constexpr uint32_t kMaxDisplaySide = 32768;

// Throws "Invalid display packet" when the kind is outside 1..4, there are more than 16 entries,
// the index is above 15 or a number does not fit its signed range; "Invalid protocol data" when
// an entry or a rule of the packet's kind is broken (see parseDisplayPacket).
Bytes buildDisplayPacket(const DisplayPacket& packet);
// Reads any of the four kinds (the host accepts only kind 2 from a viewer; that choice is the
// caller's). Checks in this order:
//  - shorter than 32 bytes or wrong magic: "Invalid protocol data";
//  - kind outside 1..4 or count above 16: "Invalid display packet";
//  - length other than 32 + 16 × count, reserved bytes not zero: "Invalid protocol data";
//  - display index above 15, request number, tag or first frame negative as signed values:
//    "Invalid display packet";
//  - an entry whose index differs from its position, width or height outside 1..32768, primary
//    flag other than 0 or 1, and every rule of the kind: "Invalid protocol data". Kind 1: 1..16
//    entries, index below the count, request, tag and first frame zero. Kinds 2..4: no entries
//    and a non-zero request number; kind 2: first frame zero; kind 3: tag zero, first frame
//    non-zero; kind 4: tag and first frame zero.
DisplayPacket parseDisplayPacket(ByteView packet);

// ---- Video control ("QBVC": 48-byte header, protocol name, profile name) ----

inline constexpr uint8_t kVideoControlOffer = 1;        // host
inline constexpr uint8_t kVideoControlAccept = 2;       // viewer
inline constexpr uint8_t kVideoControlRequest = 3;      // viewer: key frame, or fallback ("qbs4")
inline constexpr uint8_t kVideoControlFeedback = 4;     // viewer
inline constexpr uint8_t kVideoControlRecoveryAck = 5;  // viewer
inline constexpr uint8_t kVideoControlFallback = 6;     // host

inline constexpr std::string_view kVideoProtocolQbs5 = "qbs5.screen.v2";
inline constexpr std::string_view kVideoProtocolQbs4 = "qbs4";
inline constexpr std::string_view kVideoProfileAdaptive = "adaptive-screen-v1";
inline constexpr uint64_t kVideoStreamEpoch = 4;
inline constexpr uint64_t kVideoFallbackEpoch = 5;

inline constexpr size_t kVideoControlHeaderSize = 48;
inline constexpr size_t kMaxVideoControlName = 64;
inline constexpr uint32_t kMaxFeedbackDelayUs = 30'000'000;
inline constexpr uint32_t kMaxFeedbackImpairmentPpm = 1'000'000;
inline constexpr uint64_t kMaxFeedbackThroughputBps = 1'000'000'000;

struct VideoControl {
    uint8_t kind = 0;
    uint64_t epoch = 0;
    uint64_t value = 0;          // kind 5: the acknowledged frame sequence
    uint32_t delayUs = 0;        // kind 4
    uint32_t impairmentPpm = 0;  // kind 4
    uint64_t throughputBps = 0;  // kind 4
    uint8_t reason = 0;          // kinds 3 and 6: 1..5
    std::string protocol{};      // 1..64 of a-z A-Z 0-9 - . _
    std::string profile{};       // 0..64 ASCII bytes (below 0x80)
    friend bool operator==(const VideoControl&, const VideoControl&) = default;
};

// Reads a packet of any of the six kinds. Every failure is "Invalid protocol data": fewer than 48
// bytes, wrong magic or version, reserved bytes not zero, a length other than 48 + L1 + L2,
// L1 outside 1..64 or L2 above 64, a protocol name outside the allowed characters, a profile
// name byte above 0x7F, epoch zero, a kind outside 1..6 or a broken rule of the kind:
//  - 1: epoch 4; value, delay, impairment, throughput and reason zero; profile non-empty;
//  - 2: profile non-empty; value, delay, impairment, throughput and reason zero;
//  - 3: reason 1..5; value, delay, impairment and throughput zero; profile empty;
//  - 4: reason zero, delay <= 30,000,000, impairment <= 1,000,000, throughput <=
//       1,000,000,000, value free; profile empty;
//  - 5: value non-zero; delay, impairment, throughput and reason zero; profile empty;
//  - 6: epoch 5; reason 1..5; value, delay, impairment and throughput zero; profile empty.
// Which protocol and profile are named, and the epoch of kinds 2..5, are left to the video stream
// controller: it answers some of them with its own messages ("Invalid video acceptance", "Video
// feedback targets stale epoch") and ignores packets in some states.
VideoControl parseVideoControl(ByteView packet);
// parseVideoControl for what a viewer may send: kinds 1 and 6 are host packets and are refused
// with "Invalid protocol data".
VideoControl readViewerVideoControl(ByteView packet);
// Builds a packet of any kind; throws "Invalid protocol data" unless parseVideoControl would accept
// the result.
Bytes buildVideoControl(const VideoControl& control);

}  // namespace qb

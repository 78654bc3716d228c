// The session's screen channel without a transport: what the viewer may send on it and what the
// host answers, on the synthetic displays.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core/errors.h"
#include "failure_message.h"
#include "platform/synthetic_platform.h"
#include "runtime/screen_service.h"
#include "screen/screen_control.h"
#include "screen/screen_packets.h"

namespace qb {
namespace {

using testing::failureOf;

SyntheticPlatform gPlatform;

ScreenServiceOptions synthetic(bool settings, bool displaySwitch) {
    ScreenServiceOptions options;
    options.platform = &gPlatform;
    options.screenSettingsGranted = settings;
    options.displaySwitchGranted = displaySwitch;
    options.stopRequested = [] { return false; };
    return options;
}

Bytes settingsRequest(uint32_t request, uint32_t level = 2) {
    return buildScreenSettings({kScreenSettingsRequest, request, level, 0});
}

Bytes switchRequest(uint32_t request, uint32_t index) {
    DisplayPacket packet;
    packet.kind = DisplayPacketKind::kSwitchRequest;
    packet.request = request;
    packet.displayIndex = index;
    return buildDisplayPacket(packet);
}

TEST(ScreenServiceTest, ViewerPacketsAreRoutedOrRefused) {
    struct Case {
        const char* name;
        bool settings;
        bool displaySwitch;
        std::vector<Bytes> packets;
        const char* failure;  // of the last packet; "" when every packet is accepted
    };
    VideoControl fallback;
    fallback.kind = kVideoControlRequest;
    fallback.epoch = kVideoStreamEpoch;
    fallback.reason = 1;
    fallback.protocol = kVideoProtocolQbs4;
    VideoControl acceptance = fallback;
    acceptance.kind = kVideoControlAccept;
    acceptance.reason = 0;
    acceptance.protocol = kVideoProtocolQbs5;
    acceptance.profile = kVideoProfileAdaptive;
    DisplayPacket list;
    list.entries = {{0, 640, 360, true}};
    const Bytes hostSettings = buildScreenSettings({kScreenSettingsStatement, 0, 1, 0});
    Bytes shortSettings = settingsRequest(1);
    shortSettings.pop_back();

    const std::vector<Case> cases = {
        {"settings", true, false, {settingsRequest(1)}, ""},
        {"settings not negotiated",
         false,
         true,
         {settingsRequest(1)},
         kScreenSettingsNotNegotiated},
        {"host statement", true, false, {hostSettings}, kExpectedScreenSettingsRequest},
        {"second waiting request",
         true,
         false,
         {settingsRequest(1), settingsRequest(2)},
         kScreenSettingsFlood},
        {"19 bytes", true, false, {shortSettings}, kInvalidScreenSettingsPacket},
        {"switch", false, true, {switchRequest(1, 1)}, ""},
        {"switch not negotiated", true, false, {switchRequest(1, 1)}, kDisplaySwitchNotNegotiated},
        {"host display list", false, true, {buildDisplayPacket(list)}, kInvalidProtocolData},
        {"seventeenth queued switch", false, true, std::vector<Bytes>(17, switchRequest(1, 0)),
         kDisplayRequestFlood},
        {"fallback request", true, true, {buildVideoControl(fallback)}, ""},
        {"acceptance of an offer never made",
         true,
         true,
         {buildVideoControl(acceptance)},
         kInvalidProtocolData},
        {"three bytes", true, true, {Bytes{'Q', 'B', 'Q'}}, kInvalidProtocolData},
        {"unknown magic", true, true, {Bytes(48, 'x')}, kInvalidProtocolData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenService service(synthetic(c.settings, c.displaySwitch),
                              [](ByteView) { return true; });
        for (size_t i = 0; i + 1 < c.packets.size(); ++i)
            ASSERT_EQ(failureOf([&] { service.receive(c.packets[i]); }), "");
        EXPECT_EQ(failureOf([&] { service.receive(c.packets.back()); }), c.failure);
    }
}

TEST(ScreenServiceTest, StartAnnouncesAndRequestsAreAnsweredOnce) {
    std::vector<Bytes> sent;
    ScreenService service(synthetic(true, true), [&](ByteView packet) {
        sent.emplace_back(packet.begin(), packet.end());
        return true;
    });
    service.start(/*relay=*/true);
    ASSERT_GE(sent.size(), 2u);
    const DisplayPacket list = parseDisplayPacket(sent[0]);
    EXPECT_EQ(list.kind, DisplayPacketKind::kList);
    EXPECT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(parseScreenSettings(sent[1]), (ScreenSettings{kScreenSettingsStatement, 0, 1, 0}));

    // A settings request is answered; a request number not above the last one is not. A switch to
    // a display the host does not have, and a stale one, are refused with kind 4.
    sent.clear();
    service.receive(settingsRequest(5, 3));
    service.pass();
    service.receive(settingsRequest(5, 4));
    service.receive(switchRequest(1, 9));
    service.pass();
    std::vector<ScreenSettings> answers;
    std::vector<DisplayPacket> refusals;
    for (const Bytes& packet : sent) {
        if (asText(ByteView(packet).first(4)) == "QBQ1")
            answers.push_back(parseScreenSettings(packet));
        else if (asText(ByteView(packet).first(4)) == "QBM1")
            refusals.push_back(parseDisplayPacket(packet));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (ScreenSettings{kScreenSettingsStatement, 5, 3, 0}));
    EXPECT_EQ(service.qualityLevel(), 3u);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].kind, DisplayPacketKind::kSwitchRefused);
    EXPECT_EQ(refusals[0].request, 1u);
    EXPECT_EQ(refusals[0].displayIndex, 9u);
    service.stop();
}

bool isFramePacket(ByteView packet) {
    return packet.size() > 5 && asText(packet.first(4)) == "QBS4" &&
           packet[5] != static_cast<uint8_t>(FrameType::kCursor);
}

// Runs passes until `done` holds; false after 5 s without it.
bool passUntil(ScreenService& service, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        service.waitForFrame(std::chrono::milliseconds(20));
        service.pass();
    }
    return true;
}

// Captures the worker overwrote before the session took them change nothing the viewer holds: the
// encoder compares against its own reference, so the change that came meanwhile (the synthetic
// picture's pixel from the ninth capture on) goes out as a partial update, not a full frame.
TEST(ScreenServiceTest, OverwrittenCapturesDoNotForceAFullFrame) {
    std::vector<Bytes> frames;
    ScreenService service(synthetic(false, false), [&](ByteView packet) {
        if (isFramePacket(packet))
            frames.emplace_back(packet.begin(), packet.end());
        return true;
    });
    service.start(/*relay=*/false);
    ASSERT_TRUE(passUntil(service, [&] { return !frames.empty(); }));
    ASSERT_EQ(frames[0][5], static_cast<uint8_t>(FrameType::kFull));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (service.droppedFrames() < 10 && std::chrono::steady_clock::now() < until)
        service.waitForFrame(std::chrono::milliseconds(20));
    ASSERT_GE(service.droppedFrames(), 10u);
    ASSERT_TRUE(passUntil(service, [&] { return frames.size() >= 2; }));
    const ScreenPacket update = parseScreenPacket(frames[1]);
    EXPECT_EQ(update.type, FrameType::kPartial);
    ASSERT_EQ(update.tiles.size(), 1u);
    EXPECT_EQ(update.tiles[0].rect.x, 0u);
    service.stop();
}

// A partial update the transport gave up leaves the viewer without its area while the encoder's
// reference already holds it: that area goes out again, although the picture does not change
// any more.
TEST(ScreenServiceTest, AnAbandonedUpdateIsSentAgain) {
    std::vector<Bytes> frames;
    ScreenService service(synthetic(false, false), [&](ByteView packet) {
        if (!isFramePacket(packet))
            return true;
        frames.emplace_back(packet.begin(), packet.end());
        return frames.size() != 2;  // the first partial update is lost
    });
    service.start(/*relay=*/true);
    ASSERT_TRUE(passUntil(service, [&] { return frames.size() >= 3; }));
    const ScreenPacket lost = parseScreenPacket(frames[1]);
    const ScreenPacket again = parseScreenPacket(frames[2]);
    ASSERT_EQ(lost.type, FrameType::kPartial);
    ASSERT_EQ(again.type, FrameType::kPartial);
    ASSERT_EQ(again.tiles.size(), lost.tiles.size());
    EXPECT_EQ(again.tiles[0].rect, lost.tiles[0].rect);
    EXPECT_GT(again.sequence, lost.sequence);
    service.stop();
}

TEST(ScreenServiceTest, PaceFollowsTheTransportPathGivenAtStart) {
    for (const bool relay : {true, false}) {
        ScreenService service(synthetic(false, false), [](ByteView) { return true; });
        service.start(relay);
        EXPECT_EQ(service.relay(), relay);
        EXPECT_EQ(service.captureInterval(), relay ? 67u : 33u);
        service.stop();
    }
}

TEST(ScreenServiceTest, FrameIntervalFollowsQualityDirectAndCongestionThroughTheRelay) {
    EXPECT_EQ(ScreenService::frameInterval(false, 4, 2), 25u);
    EXPECT_EQ(ScreenService::frameInterval(false, 2, 0), 50u);
    EXPECT_EQ(ScreenService::frameInterval(false, 1, 0), 33u);
    EXPECT_EQ(ScreenService::frameInterval(true, 4, 0), 67u);
    EXPECT_EQ(ScreenService::frameInterval(true, 1, 1), 100u);
    EXPECT_EQ(ScreenService::frameInterval(true, 1, 2), 160u);
}

}  // namespace
}  // namespace qb

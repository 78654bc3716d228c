// The session's screen channel without a transport: what the viewer may send on it and what the
// host answers, on the synthetic displays.
#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "failure_message.h"
#include "platform/synthetic_platform.h"
#include "runtime/screen_service.h"
#include "screen/screen_control.h"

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
        ScreenService service(synthetic(c.settings, c.displaySwitch), [](ByteView) {});
        for (size_t i = 0; i + 1 < c.packets.size(); ++i)
            ASSERT_EQ(failureOf([&] { service.receive(c.packets[i]); }), "");
        EXPECT_EQ(failureOf([&] { service.receive(c.packets.back()); }), c.failure);
    }
}

TEST(ScreenServiceTest, StartAnnouncesAndRequestsAreAnsweredOnce) {
    std::vector<Bytes> sent;
    ScreenService service(synthetic(true, true), [&](ByteView packet) {
        sent.emplace_back(packet.begin(), packet.end());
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

TEST(ScreenServiceTest, PaceFollowsTheTransportPathGivenAtStart) {
    for (const bool relay : {true, false}) {
        ScreenService service(synthetic(false, false), [](ByteView) {});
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

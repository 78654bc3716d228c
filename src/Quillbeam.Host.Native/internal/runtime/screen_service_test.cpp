// The session's screen channel without a transport: what the viewer may send on it and what the
// host answers, on the synthetic displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "failure_message.h"
#include "platform/synthetic_platform.h"
#include "runtime/screen_service.h"
#include "screen/adaptive_encoder.h"
#include "screen/capture_services.h"
#include "screen/frame_source.h"
#include "screen/screen_control.h"
#include "screen/screen_packets.h"

namespace qb {
namespace {

using testing::failureOf;

// One platform for every test: each service only borrows it through its options, so it must
// outlive them all, which a namespace-scope object does.
SyntheticPlatform gPlatform;

// Options with just the platform, the two grants and a stop check that never fires; wake,
// framesWanted, frameTaken and composeCapture stay empty, so receive() wakes no one and a still
// screen is paced by the tile encoder's refresh age.
ScreenServiceOptions synthetic(bool settings, bool displaySwitch) {
    ScreenServiceOptions options;
    options.platform = &gPlatform;
    options.screenSettingsGranted = settings;
    options.displaySwitchGranted = displaySwitch;
    options.stopRequested = [] { return false; };
    return options;
}

// A viewer's request with no height cap; serveSettingsRequest answers it only when `request` is
// above the last number it answered.
Bytes settingsRequest(uint32_t request, uint32_t level = 2) {
    return buildScreenSettings({kScreenSettingsRequest, request, level, 0});
}

// A pass switches only when `request` is above the display list's switchDone and `index` is below
// the number of displays; anything else goes back as a refusal.
Bytes switchRequest(uint32_t request, uint32_t index) {
    DisplayPacket packet;
    packet.kind = DisplayPacketKind::kSwitchRequest;
    packet.request = request;
    packet.displayIndex = index;
    return buildDisplayPacket(packet);
}

// Each case gets a fresh, unstarted service whose sends always succeed, so receive() only fills
// the settings slot or the switch queue, or throws; every packet but the last must be taken
// without a failure, and the last one's message is compared.
TEST(ScreenServiceTest, ViewerPacketsAreRoutedOrRefused) {
    struct Case {
        const char* name;
        bool settings;
        bool displaySwitch;
        std::vector<Bytes> packets;
        const char* failure;  // of the last packet; "" when every packet is accepted
    };
    // A request with protocol Qbs4 and reason 1, which receive() accepts even though no stream was
    // ever offered.
    VideoControl fallback;
    fallback.kind = kVideoControlRequest;
    fallback.epoch = kVideoStreamEpoch;
    fallback.reason = 1;
    fallback.protocol = kVideoProtocolQbs4;
    // The same control turned into an acceptance of the adaptive profile: with start() never
    // called no offer went out, so the service refuses it as invalid protocol data.
    VideoControl acceptance = fallback;
    acceptance.kind = kVideoControlAccept;
    acceptance.reason = 0;
    acceptance.protocol = kVideoProtocolQbs5;
    acceptance.profile = kVideoProfileAdaptive;
    DisplayPacket list;
    list.entries = {{0, 640, 360, true}};
    const Bytes hostSettings = buildScreenSettings({kScreenSettingsStatement, 0, 1, 0});
    // One byte short of a valid request: its magic still reads QBQ1, so it reaches
    // parseScreenSettings, which refuses the size.
    Bytes shortSettings = settingsRequest(1);
    shortSettings.pop_back();

    // With no pass between them, a second request finds the slot still full (flood). Seventeen
    // queued switches pass the first sixteen (kMaxQueuedSwitches) and the seventeenth trips the
    // limit. Fewer than four bytes give an empty magic, so those bytes and an unknown magic both
    // go to the video control parser.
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
        // All packets but the last; `i + 1 < size` keeps this loop empty for single-packet cases.
        for (size_t i = 0; i + 1 < c.packets.size(); ++i)
            ASSERT_EQ(failureOf([&] { service.receive(c.packets[i]); }), "");
        EXPECT_EQ(failureOf([&] { service.receive(c.packets.back()); }), c.failure);
    }
}

// Displays are announced first and the settings statement second. Only two packets are required,
// because a capture may already add a frame or cursor packet.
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
    // The statement carries request 0, the configured level 1 (the default qualityLevel) and no
    // cap.
    EXPECT_EQ(parseScreenSettings(sent[1]), (ScreenSettings{kScreenSettingsStatement, 0, 1, 0}));

    // A settings request is answered; a request number not above the last one is not. A switch to
    // a display the host does not have, and a stale one, are refused with kind 4.
    sent.clear();
    // Request 5 is above the last answered number (0) and asks for level 3, so the pass stores
    // level 3 and answers {statement, 5, 3, 0}.
    service.receive(settingsRequest(5, 3));
    service.pass();
    // The previous pass emptied the slot, so receive() takes it, but 5 is not above 5: the pass
    // drops it unanswered and level 4 never applies.
    service.receive(settingsRequest(5, 4));
    // Index 9 is beyond the synthetic platform's two displays, so no enumeration happens and the
    // pass refuses it with request 1 and index 9.
    service.receive(switchRequest(1, 9));
    service.pass();
    std::vector<ScreenSettings> answers;
    std::vector<DisplayPacket> refusals;
    // Frame and cursor packets (QBS4) may also have gone out; only the settings and display
    // packets are sorted.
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

// Cursor packets share the QBS4 magic, so the frame type byte at offset 5 tells a frame apart.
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
        // Waits up to 20 ms for a capture, then passes anyway, so held retries and repairs due
        // without a new frame are still served.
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
    // The first frame is full: startCapture drops the holder and sets forceFull_.
    ASSERT_EQ(frames[0][5], static_cast<uint8_t>(FrameType::kFull));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // No passes run here, so the worker overwrites uncollected captures in its mailbox;
    // droppedFrames() counts them in this capture run.
    while (service.droppedFrames() < 10 && std::chrono::steady_clock::now() < until)
        service.waitForFrame(std::chrono::milliseconds(20));
    ASSERT_GE(service.droppedFrames(), 10u);
    // The newest capture is compared with the encoder's own reference, so a partial frame with
    // only the changed tile goes out, not a full frame.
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
        // Send reports the second frame packet as given up; encodeAndSend then invalidates that
        // packet's tiles and sets repairPending_, so msUntilDue is 0 and the next pass re-encodes
        // the area from the held picture without a new capture.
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
    // The resend continues the packet sequence rather than reusing the lost packet's number.
    EXPECT_GT(again.sequence, lost.sequence);
    service.stop();
}

// The synthetic display held still: after its first capture it reports no change, so the worker
// captures again only when the tile encoder's refresh falls due (seconds later).
class StillSource final : public FrameSource {
public:
    StillSource(std::unique_ptr<FrameSource> inner, std::atomic<int>& captures)
        : inner_(std::move(inner)), captures_(captures) {}
    BackendDescription describe() const override { return inner_->describe(); }
    bool hasDamage() const override { return false; }
    bool waitForDamage(uint64_t timeoutMs, const std::function<bool()>& cancel,
                       int wakeFd) override {
        // Before the first capture it reports damage so one picture is taken; after that it never
        // does.
        if (captures_.load() == 0)
            return true;
        if (cancel && cancel())
            throw CaptureCancelled();
        // With a wake descriptor it waits for it or the timeout; without one, poll on zero
        // descriptors just sleeps for the timeout. Either way it reports no damage.
        pollfd wake{wakeFd, POLLIN, 0};
        ::poll(&wake, wakeFd >= 0 ? 1 : 0, static_cast<int>(timeoutMs));
        return false;
    }
    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override {
        // Counts every capture, so a test can prove a packet came from the held picture and not a
        // new capture.
        ++captures_;
        return inner_->capture(pixels, cancel);
    }

private:
    std::unique_ptr<FrameSource> inner_;
    std::atomic<int>& captures_;
};

// Wraps the platform's capture services so each source it makes is a StillSource; startCapture
// applies it on every capture run through composeCapture, and everything else is forwarded.
class StillCapture final : public CaptureServices {
public:
    StillCapture(std::unique_ptr<CaptureServices> inner, std::atomic<int>& captures)
        : inner_(std::move(inner)), captures_(captures) {}
    std::unique_ptr<FrameSource> makeSource(const DisplayTarget& target, bool secure,
                                            bool forceFallback) override {
        return std::make_unique<StillSource>(inner_->makeSource(target, secure, forceFallback),
                                             captures_);
    }
    DisplayTarget lookUp(const DisplayTarget& target) override { return inner_->lookUp(target); }
    CursorState readCursor() override { return inner_->readCursor(); }
    bool fallbackTestSwitch(int64_t nowUnixMs) override {
        return inner_->fallbackTestSwitch(nowUnixMs);
    }

private:
    std::unique_ptr<CaptureServices> inner_;
    std::atomic<int>& captures_;
};

// The adaptive stream falls back while the screen is still: the viewer learns it and gets the
// whole picture from the tile stream at once, from the picture already captured, not with the
// capture that comes seconds later.
TEST(ScreenServiceTest, AFallbackOnAStillScreenSendsTheNoticeAndAFullTileFrameAtOnce) {
    VideoControl control;
    control.epoch = kVideoStreamEpoch;
    control.protocol = kVideoProtocolQbs5;
    VideoControl acceptance = control;
    acceptance.kind = kVideoControlAccept;
    acceptance.profile = kVideoProfileAdaptive;
    // Acknowledges the stream's recovery (value 1) before the key request.
    VideoControl recovered = control;
    recovered.kind = kVideoControlRecoveryAck;
    recovered.value = 1;
    VideoControl keyRequest = control;
    keyRequest.kind = kVideoControlRequest;
    keyRequest.reason = 1;
    // The viewer asks for the Qbs4 tile stream, which makes the stream fall back while the tile
    // stream already shows the screen.
    VideoControl declined = control;
    declined.kind = kVideoControlRequest;
    declined.protocol = kVideoProtocolQbs4;
    declined.reason = 1;

    struct Case {
        const char* name;
        bool carrying;  // the stream shows the screen when it falls back
    };
    for (const Case& c : {Case{"the viewer asks for the tile stream", false},
                          Case{"the stream fails while it carries the screen", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> captures{0};
        ScreenServiceOptions options = synthetic(false, false);
        // Lets start() offer the adaptive stream, so video_.enabled() holds.
        options.adaptiveStreamGranted = true;
        options.composeCapture = [&](std::unique_ptr<CaptureServices> inner) {
            return std::make_unique<StillCapture>(std::move(inner), captures);
        };
        std::vector<Bytes> sent;
        bool videoFails = false;
        ScreenService service(std::move(options), [&](ByteView packet) {
            // Once set, any QBV1 send throws; serveFrame then hands the held picture to the tile
            // stream at once.
            if (videoFails && asText(packet.first(4)) == "QBV1")
                throw std::runtime_error("stream failed on the way");
            sent.emplace_back(packet.begin(), packet.end());
            return true;
        });
        const auto countOf = [&](std::string_view magic) {
            size_t n = 0;
            for (const Bytes& p : sent)
                n += asText(ByteView(p).first(4)) == magic;
            return n;
        };
        service.start(/*relay=*/false);
        // Only the carrying case accepts the offer; otherwise the tile stream shows the screen
        // from the start.
        if (c.carrying)
            service.receive(buildVideoControl(acceptance));
        ASSERT_TRUE(passUntil(service, [&] {
            return countOf("QBS4") > 0 && (!c.carrying || countOf("QBV1") > 0);
        }));
        if (c.carrying) {
            service.receive(buildVideoControl(recovered));
            videoFails = true;
            service.receive(buildVideoControl(keyRequest));  // the key frame fails on the way
        } else {
            service.receive(buildVideoControl(declined));
        }
        // From here the still source captures only when the refresh falls due, seconds away, so
        // the count must stay put.
        const int capturesBefore = captures.load();
        sent.clear();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Passes until exactly one fallback notice went out and the last packet sent is a frame,
        // for at most two seconds.
        while (std::chrono::steady_clock::now() < until &&
               !(countOf("QBVC") == 1 && !sent.empty() && isFramePacket(sent.back()))) {
            service.waitForFrame(std::chrono::milliseconds(20));
            service.pass();
        }
        ASSERT_EQ(captures.load(), capturesBefore) << "the screen was captured again";
        ASSERT_EQ(countOf("QBVC"), 1u);
        const auto notice = std::find_if(sent.begin(), sent.end(), [](const Bytes& p) {
            return asText(ByteView(p).first(4)) == "QBVC";
        });
        EXPECT_EQ(parseVideoControl(*notice).kind, kVideoControlFallback);
        ASSERT_TRUE(isFramePacket(sent.back()));  // after the notice
        // The fallback sets forceFull_, so the held picture goes out as a full tile frame.
        EXPECT_EQ(parseScreenPacket(sent.back()).type, FrameType::kFull);
        service.stop();
    }
}

TEST(ScreenServiceTest, PaceFollowsTheTransportPathGivenAtStart) {
    for (const bool relay : {true, false}) {
        ScreenService service(synthetic(false, false), [](ByteView) { return true; });
        service.start(relay);
        EXPECT_EQ(service.relay(), relay);
        // `relay` stays fixed from start(). At congestion 0 the relay gives 67 ms; the direct path
        // at the default level 1 gives 33 ms.
        EXPECT_EQ(service.captureInterval(), relay ? 67u : 33u);
        service.stop();
    }
}

TEST(ScreenServiceTest, FrameIntervalFollowsQualityDirectAndCongestionThroughTheRelay) {
    // Direct transport ignores congestion: level 4 is 25 ms even at congestion 2, level 2 is 50
    // ms, and any other level is 33 ms.
    EXPECT_EQ(ScreenService::frameInterval(false, 4, 2), 25u);
    EXPECT_EQ(ScreenService::frameInterval(false, 2, 0), 50u);
    EXPECT_EQ(ScreenService::frameInterval(false, 1, 0), 33u);
    // Through the relay the quality level is ignored: congestion 0 is 67 ms, 1 is 100 ms, and 2 or
    // more is 160 ms.
    EXPECT_EQ(ScreenService::frameInterval(true, 4, 0), 67u);
    EXPECT_EQ(ScreenService::frameInterval(true, 1, 1), 100u);
    EXPECT_EQ(ScreenService::frameInterval(true, 1, 2), 160u);
}

}  // namespace
}  // namespace qb

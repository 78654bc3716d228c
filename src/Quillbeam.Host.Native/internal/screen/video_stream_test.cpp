// The generation-5 stream controller against scripted viewer packets: negotiation, feedback,
// pacing and the fallback with its notice.
#include "screen/video_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "failure_message.h"
#include "screen/screen_control.h"

namespace qb {
namespace {

using testing::failureOf;

// Builds a viewer control packet at the current stream epoch; only an acceptance gets the adaptive
// profile the controller insists on.
Bytes control(uint8_t kind, std::string_view protocol, uint64_t value = 0, uint8_t reason = 0,
              uint32_t delayUs = 0, uint32_t impairmentPpm = 0, uint64_t throughputBps = 0) {
    VideoControl c;
    c.kind = kind;
    c.epoch = kVideoStreamEpoch;
    c.protocol = std::string(protocol);
    if (kind == kVideoControlAccept)
        c.profile = std::string(kVideoProfileAdaptive);
    c.value = value;
    c.reason = reason;
    c.delayUs = delayUs;
    c.impairmentPpm = impairmentPpm;
    c.throughputBps = throughputBps;
    return buildVideoControl(c);
}

struct Fixture {
    // Starts above 0 because the controller treats a last send time of 0 as no frame sent, which
    // would turn pacing off after the first frame.
    uint64_t nowUs = 5'000'000;
    NativePipelineMetrics metrics{0};
    // The clock and send lambdas capture this, so each Fixture is used where it is built.
    VideoStreamController video{true, [this] { return nowUs; }, &metrics};
    std::vector<Bytes> sent;
    std::atomic<bool> refresh{false};
    // Records every message and reports it delivered.
    VideoStreamController::Send send = [this](ByteView p) {
        sent.emplace_back(p.begin(), p.end());
        return true;
    };
    std::vector<uint32_t> picture = std::vector<uint32_t>(640 * 360, 0xFF204060u);

    // The offer goes out first, so sent[0] is the offer in the tests that use this.
    void accept() {
        video.offer(send, 640, 360);
        video.onControlPacket(control(kVideoControlAccept, kVideoProtocolQbs5), refresh);
    }
};

TEST(VideoStream, OfferAcceptKeyFrameOneAndRecovery) {
    Fixture f;
    f.video.offer(f.send, 640, 360);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(parseVideoControl(f.sent[0]).kind, kVideoControlOffer);
    EXPECT_EQ(f.video.targetBitRate(), 1'500'000);  // 921,600 is below the lower clamp
    // Before acceptance no frame goes out on this stream.
    EXPECT_FALSE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    f.video.onControlPacket(control(kVideoControlAccept, kVideoProtocolQbs5), f.refresh);
    EXPECT_EQ(failureOf([&] {
                  f.video.onControlPacket(control(kVideoControlAccept, kVideoProtocolQbs5),
                                          f.refresh);
              }),
              kInvalidVideoAcceptance);
    // No frame yet: an acknowledgement is refused.
    EXPECT_EQ(failureOf([&] {
                  f.video.onControlPacket(control(kVideoControlRecoveryAck, kVideoProtocolQbs5, 1),
                                          f.refresh);
              }),
              kInvalidRecoveryAck);
    // keyRequested_ starts true, so the first frame is a key frame.
    ASSERT_TRUE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    const Bytes& chunk = f.sent.back();
    EXPECT_EQ(asText(ByteView(chunk).first(4)), "QBV1");
    EXPECT_EQ(chunk[5], 1);                      // key
    // The chunk carries the frame's sequence at offset 16.
    EXPECT_EQ(loadBe64(chunk.data() + 16), 1u);  // sequence 1
    EXPECT_FALSE(f.video.isCarryingScreen());
    EXPECT_EQ(failureOf([&] {
                  f.video.onControlPacket(control(kVideoControlRecoveryAck, kVideoProtocolQbs5, 2),
                                          f.refresh);
              }),
              kInvalidRecoveryAck);
    f.video.onControlPacket(control(kVideoControlRecoveryAck, kVideoProtocolQbs5, 1), f.refresh);
    EXPECT_TRUE(f.video.isCarryingScreen());
}

TEST(VideoStream, FeedbackSteersFrameAndBitRates) {
    struct Case {
        const char* name;
        uint32_t delayUs, impairmentPpm;
        uint64_t throughputBps;
        int frameRate;
        int64_t bitRate;
    };
    // 1920 x 1080 starts at 8,294,400 bit/s and 30 frames/s; the floor is 3,110,400.
    const Case cases[] = {
        {"calm, no estimate", 0, 0, 0, 30, 8'294'400},
        {"calm, a faster link", 0, 0, 10'000'000, 30, 13'000'000},
        {"moderate delay", 150'000, 0, 0, 22, 6'635'520},
        {"severe impairment", 0, 100'000, 0, 15, 4'976'640},
        {"severe, slow link", 0, 100'000, 1'000'000, 15, 3'110'400},
    };
    // A fresh Fixture per case, so each starts at 30 frames/s and four bits per pixel.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Feedback needs only the offer, not an acceptance.
        f.video.offer(f.send, 1920, 1080);
        EXPECT_EQ(f.video.targetBitRate(), 8'294'400);
        f.video.onControlPacket(control(kVideoControlFeedback, kVideoProtocolQbs5, 0, 0, c.delayUs,
                                        c.impairmentPpm, c.throughputBps),
                                f.refresh);
        EXPECT_EQ(f.video.targetFrameRate(), c.frameRate);
        EXPECT_EQ(f.video.targetBitRate(), c.bitRate);
    }
}

TEST(VideoStream, PacingHoldsFramesBackUnlessForced) {
    Fixture f;
    f.accept();
    ASSERT_TRUE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    f.picture[100] = 0xFFFFFFFFu;
    // At 30 frames/s the interval is 33,333 µs.
    f.nowUs += 10'000;  // less than 1/30 s later
    EXPECT_FALSE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    EXPECT_EQ(f.video.pacingSuppressed(), 1u);
    // lastSuppressed_ reports the held frame.
    EXPECT_TRUE(f.video.frameWaiting());
    EXPECT_TRUE(f.video.sendFrame(f.send, f.picture, true, f.refresh));
}

// The sink sees the encoder's decisions and the figures of every frame sent, including the
// frames pacing held back.
TEST(VideoStream, StatisticsAndFrameFiguresReachTheMetrics) {
    Fixture f;
    f.accept();
    ASSERT_TRUE(f.video.sendFrame(f.send, f.picture, false, f.refresh));  // key frame 1
    f.picture[100] = 0xFFFFFFFFu;
    f.nowUs += 10'000;
    // A paced frame never reaches the encoder, so adaptiveInputFrames counts 2.
    EXPECT_FALSE(f.video.sendFrame(f.send, f.picture, false, f.refresh));  // paced
    // 110 ms after the first send, beyond any interval, which the 100 ms cap limits.
    f.nowUs += 100'000;
    ASSERT_TRUE(f.video.sendFrame(f.send, f.picture, false, f.refresh));  // a small delta

    const NativePipelineMetrics::Snapshot s = f.metrics.snapshot(f.nowUs);
    EXPECT_EQ(s.counter("adaptiveInputFrames"), 2u);
    EXPECT_EQ(s.counter("pacingSuppressedFrames"), 1u);
    EXPECT_EQ(s.counter("observedSamples"), f.video.encoder()->statistics().observedSamples);
    EXPECT_EQ(s.counter("videoFrames"), 2u);
    EXPECT_EQ(s.counter("videoRecoveryFrames"), 1u);
    EXPECT_EQ(s.counter("videoSharpFrames"), 1u);
    EXPECT_EQ(s.counter("videoMotionFrames"), 0u);
    EXPECT_EQ(s.counter("videoTiles"), 15u + 1u);  // every tile of 640 x 360, then one
    uint64_t wire = 0;
    // Index 0 is the offer, which is not a chunk.
    for (size_t i = 1; i < f.sent.size(); ++i)
        wire += f.sent[i].size();  // the chunks
    EXPECT_EQ(s.counter("videoWireBytes"), wire);
    EXPECT_EQ(s.counters.front().name, std::string_view("adaptiveInputFrames"));
}

// The viewer asks for the tile stream: the host answers with the same reason, and the tile
// stream is asked for a full frame.
TEST(VideoStream, ViewerFallbackIsEchoedAndRefreshesTheTileStream) {
    Fixture f;
    f.accept();
    f.video.onControlPacket(control(kVideoControlRequest, kVideoProtocolQbs4, 0, 4), f.refresh);
    // The refresh is set at once, before any frame is sent.
    EXPECT_TRUE(f.refresh.exchange(false));
    EXPECT_TRUE(f.video.fallenBack());
    f.sent.clear();
    // Only the notice goes out; no frame follows it.
    EXPECT_FALSE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    ASSERT_EQ(f.sent.size(), 1u);
    const VideoControl notice = parseVideoControl(f.sent[0]);
    EXPECT_EQ(notice.kind, kVideoControlFallback);
    EXPECT_EQ(notice.reason, 4);
    EXPECT_EQ(notice.epoch, kVideoFallbackEpoch);
    EXPECT_TRUE(f.refresh.load());
    // Once only; later packets of the stream are ignored.
    f.video.onControlPacket(control(kVideoControlFeedback, kVideoProtocolQbs5), f.refresh);
    EXPECT_FALSE(f.video.sendFrame(f.send, f.picture, false, f.refresh));
    EXPECT_EQ(f.sent.size(), 1u);
}

TEST(VideoStream, PacketsOutsideTheNegotiationAreRefused) {
    std::atomic<bool> refresh{false};
    // Never offered, so any feedback is refused.
    VideoStreamController before(true);
    EXPECT_EQ(failureOf([&] {
                  before.onControlPacket(control(kVideoControlFeedback, kVideoProtocolQbs5),
                                         refresh);
              }),
              kUnexpectedVideoFeedback);
    VideoStreamController disabled(false);
    EXPECT_EQ(failureOf([&] {
                  disabled.onControlPacket(control(kVideoControlAccept, kVideoProtocolQbs5),
                                           refresh);
              }),
              kInvalidProtocolData);
    // A disabled host ignores QBS4 feedback silently.
    disabled.onControlPacket(control(kVideoControlFeedback, kVideoProtocolQbs4), refresh);
    VideoControl stale;
    stale.kind = kVideoControlFeedback;
    stale.epoch = 3;
    stale.protocol = std::string(kVideoProtocolQbs5);
    Fixture f;
    // The offer is needed to get past the before-offer check to the epoch check.
    f.video.offer(f.send, 640, 360);
    EXPECT_EQ(failureOf([&] { f.video.onControlPacket(buildVideoControl(stale), f.refresh); }),
              kVideoFeedbackStaleEpoch);
}

// A frame the transport gave up is followed by a key frame.
TEST(VideoStream, AnAbandonedFrameIsFollowedByAKeyFrame) {
    Fixture f;
    f.accept();
    bool lose = false;
    // Records every chunk, then reports it lost while lose is set.
    VideoStreamController::Send lossy = [&](ByteView p) {
        f.sent.emplace_back(p.begin(), p.end());
        return !lose;
    };
    ASSERT_TRUE(f.video.sendFrame(lossy, f.picture, false, f.refresh));
    f.picture[5] = 0xFF000000u;
    // Past any pacing interval, so the delta is not held back.
    f.nowUs += 100'000;
    lose = true;
    // true although the chunks were lost, because sending had started.
    ASSERT_TRUE(f.video.sendFrame(lossy, f.picture, false, f.refresh));
    EXPECT_EQ(f.sent.back()[5], 0);  // the delta that was lost
    EXPECT_EQ(f.video.abandonedFrames(), 1u);
    EXPECT_TRUE(f.video.keyPending());
    lose = false;
    f.nowUs += 100'000;
    // The key request set by the abandoned frame makes this one a key frame.
    ASSERT_TRUE(f.video.sendFrame(lossy, f.picture, false, f.refresh));
    EXPECT_EQ(f.sent.back()[5], 1);
}

}  // namespace
}  // namespace qb

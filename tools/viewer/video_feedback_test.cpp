#include "video_feedback.h"

#include <gtest/gtest.h>

namespace qb::viewer {
namespace {

// The host's clock runs 7 s ahead of the viewer's: only the changes of transit may count.
constexpr uint64_t kHostAhead = 7'000'000'000;

struct Arrival {
    uint64_t sequence;
    uint64_t sentUs;  // on the viewer's clock
    uint64_t transitUs;
    size_t bytes;
};

struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint64_t reportAtUs;
    VideoFeedbackMeter::Report expected;
};

TEST(VideoFeedbackMeter, RateDelayAndLossOfAnInterval) {
    const std::vector<Case> cases = {
        {"a steady path has no delay and no loss",
         {{1, 0, 5000, 1000}, {2, 100'000, 5000, 1000}, {3, 200'000, 5000, 1000}},
         1'000'000,
         {24'000, 0, 0}},
        {"a queue building up: transits above the floor",
         {{1, 0, 5000, 500}, {2, 100'000, 25'000, 500}, {3, 200'000, 65'000, 500}},
         500'000,
         {24'000, 26'666, 0}},
        {"two frames of ten never arrived",
         {{1, 0, 5000, 100},
          {2, 10'000, 5000, 100},
          {4, 30'000, 5000, 100},
          {5, 40'000, 5000, 100},
          {6, 50'000, 5000, 100},
          {7, 60'000, 5000, 100},
          {9, 80'000, 5000, 100},
          {10, 90'000, 5000, 100}},
         1'000'000,
         {6'400, 0, 200'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFeedbackMeter meter;
        meter.start(0);
        for (const Arrival& a : c.arrivals)
            meter.frameArrived(a.sequence, a.sentUs + kHostAhead, a.sentUs + a.transitUs, a.bytes);
        const VideoFeedbackMeter::Report r = meter.take(c.reportAtUs);
        EXPECT_EQ(r.throughputBps, c.expected.throughputBps);
        EXPECT_EQ(r.delayUs, c.expected.delayUs);
        EXPECT_EQ(r.impairmentPpm, c.expected.impairmentPpm);
        // The next interval starts empty.
        const VideoFeedbackMeter::Report next = meter.take(c.reportAtUs + 1'000'000);
        EXPECT_EQ(next.throughputBps + next.delayUs + next.impairmentPpm, 0u);
    }
}

// The floor follows the path: a minimum older than the window no longer counts, so a path that
// became slower for good stops reading as queueing delay.
TEST(VideoFeedbackMeter, TheFloorForgetsTransitsOlderThanItsWindow) {
    VideoFeedbackMeter meter;
    meter.start(0);
    meter.frameArrived(1, kHostAhead, 5'000, 100);
    meter.take(1'000'000);
    uint64_t sequence = 2;
    for (uint64_t t = 1'000'000; t <= 12'000'000; t += 500'000)
        meter.frameArrived(sequence++, t + kHostAhead, t + 45'000, 100);
    EXPECT_LT(meter.take(12'100'000).delayUs, 40'000u);
    meter.frameArrived(sequence++, 12'500'000 + kHostAhead, 12'545'000, 100);
    EXPECT_EQ(meter.take(13'000'000).delayUs, 0u);
}

}  // namespace
}  // namespace qb::viewer

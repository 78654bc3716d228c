// What a viewer tells the host about the path of the generation-5 stream in its feedback: the
// rate it received at, how much queueing delay the frames met, and the share of frames that never
// arrived, each over the time since the previous report.
//
// Delay: the host stamps each frame with its capture time on its own clock, so one frame's transit
// (arrival minus capture) holds an unknown clock offset. The smallest transit of the last 10 s
// stands for the empty path; a frame's delay is its transit above that floor, and the report gives
// the mean over the frames of the interval. Loss: frames carry consecutive sequence numbers, so a
// gap is a frame the host gave up or the link lost.
//
// Used by one thread (the viewer session's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qb::viewer {

class VideoFeedbackMeter {
public:
    static constexpr uint64_t kFloorWindowUs = 10'000'000;

    struct Report {
        uint64_t throughputBps = 0;  // at most 1,000,000,000
        uint32_t delayUs = 0;        // at most 30,000,000
        uint32_t impairmentPpm = 0;  // at most 1,000,000
    };

    // The interval of the first report starts at `nowUs` (the viewer's monotonic clock).
    void start(uint64_t nowUs);
    // A whole frame arrived: its sequence, the host's capture stamp and its size.
    void frameArrived(uint64_t sequence, uint64_t captureUs, uint64_t arrivalUs, size_t bytes);
    // The figures since the previous report; starts the next interval.
    Report take(uint64_t nowUs);

private:
    struct Transit {
        uint64_t atUs;
        int64_t transitUs;
    };

    uint64_t intervalStartUs_ = 0;
    uint64_t bytes_ = 0;
    uint64_t frames_ = 0;            // arrived in the interval
    uint64_t highestSequence_ = 0;   // the highest sequence seen so far
    uint64_t reportedSequence_ = 0;  // the highest sequence at the previous report
    int64_t excessSumUs_ = 0;
    // Ascending transits with their times: the front is the floor of the window.
    std::deque<Transit> floor_;
};

}  // namespace qb::viewer

/*
 * Sums bytes, frames and each frame's transit above a sliding ten-second minimum, and tracks the
 * highest sequence. take turns these into rate, mean delay and loss, then restarts the interval
 * through start.
 */
#include "video_feedback.h"

#include <algorithm>

namespace qb::viewer {

void VideoFeedbackMeter::start(uint64_t nowUs) {
    intervalStartUs_ = nowUs;
    bytes_ = 0;
    frames_ = 0;
    excessSumUs_ = 0;
    reportedSequence_ = highestSequence_;
}

void VideoFeedbackMeter::frameArrived(uint64_t sequence, uint64_t captureUs, uint64_t arrivalUs,
                                      size_t bytes) {
    bytes_ += bytes;
    ++frames_;
    if (highestSequence_ == 0 && reportedSequence_ == 0)
        reportedSequence_ = sequence - 1;  // the stream's frames start here for this meter
    highestSequence_ = std::max(highestSequence_, sequence);

    // The window's floor: a monotonic deque of transits, oldest dropped after the window.
    const int64_t transit = static_cast<int64_t>(arrivalUs - captureUs);
    while (!floor_.empty() && floor_.back().transitUs >= transit)
        floor_.pop_back();
    floor_.push_back({arrivalUs, transit});
    // The entry just pushed has age 0, so this loop never empties the deque.
    while (arrivalUs - floor_.front().atUs > kFloorWindowUs)
        floor_.pop_front();
    excessSumUs_ += transit - floor_.front().transitUs;
}

VideoFeedbackMeter::Report VideoFeedbackMeter::take(uint64_t nowUs) {
    Report report;
    const uint64_t elapsedUs = std::max<uint64_t>(nowUs - intervalStartUs_, 1000);
    report.throughputBps = std::min<uint64_t>(bytes_ * 8 * 1'000'000 / elapsedUs, 1'000'000'000);
    if (frames_ > 0)
        report.delayUs = static_cast<uint32_t>(
            std::min<int64_t>(excessSumUs_ / static_cast<int64_t>(frames_), 30'000'000));
    // Frames 1 to 10 with 2 and 8 missing give expected 10 and frames 8, so (10-8)*1,000,000/10 =
    // 200,000 ppm.
    const uint64_t expected = highestSequence_ - reportedSequence_;
    if (expected > frames_)
        report.impairmentPpm = static_cast<uint32_t>((expected - frames_) * 1'000'000 / expected);
    start(nowUs);
    return report;
}

}  // namespace qb::viewer

/*
 * Turns pipeline and connection timings into diagnostic events and in-process statistics.
 * FramePipelineSampler adds each frame to a time window of stage sums and maxima, posts a few
 * per-frame samples, and posts and resets the window once it is old enough. ConnectionPhaseTracker
 * posts one event per phase as the connection moves on. NativePipelineMetrics keeps per-stage
 * latency rings, totals and named counters under one mutex, and snapshot copies them under the
 * lock and does the sorting and averaging outside it.
 */
#include "core/metrics.h"

#include <algorithm>

namespace qb {

namespace {
double elapsedMs(uint64_t fromUs, uint64_t toUs) {
    // Clamps to 0 when the clock has not moved forward; for example, 1000 to 3500 us gives 2.5 ms.
    return toUs > fromUs ? static_cast<double>(toUs - fromUs) / 1000.0 : 0.0;
}
}  // namespace

FramePipelineSampler::FramePipelineSampler(DiagnosticQueue* queue, const char* role, uint64_t nowUs)
    : queue_(queue), role_(role), startUs_(nowUs), windowStartUs_(nowUs) {}

void FramePipelineSampler::sampleFrame(uint64_t frameSequence, uint64_t bytes, double firstMs,
                                       double secondMs, double thirdMs, uint64_t nowUs) {
    // Once 180 windows have been posted the sampler stops entirely: frames are no longer added to
    // the window, and no more samples are posted.
    if (queue_ == nullptr || windowsPosted_ >= kMaxWindows)
        return;
    const std::array<double, 3> stages{firstMs, secondMs, thirdMs};
    ++windowFrames_;
    windowBytes_ += bytes;
    lastSequence_ = frameSequence;
    for (size_t i = 0; i < stages.size(); ++i) {
        stageSums_[i] += stages[i];
        stageMaxima_[i] = std::max(stageMaxima_[i], stages[i]);
    }
    const double slowest = std::max({firstMs, secondMs, thirdMs});
    // The first 12 frames are posted whatever their timings. After that, only frames whose slowest
    // stage is at least 250 ms are posted, up to 80 in all.
    if (samplesPosted_ < kFreeSamples ||
        (samplesPosted_ < kMaxSamples && slowest >= kSlowStageMs)) {
        ++samplesPosted_;
        queue_->postFields(
            "pipeline_sample",
            {DiagnosticField::str("role", role_),
             DiagnosticField::num("frame_sequence", static_cast<double>(frameSequence)),
             DiagnosticField::num("bytes", static_cast<double>(bytes)),
             DiagnosticField::num("first_ms", firstMs), DiagnosticField::num("second_ms", secondMs),
             DiagnosticField::num("third_ms", thirdMs),
             DiagnosticField::num("elapsed_ms", elapsedMs(startUs_, nowUs))});
    }
    const uint64_t windowUs = nowUs > windowStartUs_ ? nowUs - windowStartUs_ : 0;
    const uint64_t ageUs = nowUs > startUs_ ? nowUs - startUs_ : 0;
    // Windows close after 1 s while the sampler is under 15 s old, and after 5 s later on. A
    // window started at 14 s is not closed at 15 s, because the age is then no longer below 15 s,
    // so it runs until 19 s.
    if ((windowUs >= 1'000'000 && ageUs < 15'000'000) || windowUs >= 5'000'000) {
        postWindow(nowUs);
    }
}

void FramePipelineSampler::flushWindow(uint64_t nowUs) {
    // Skipping an empty window keeps postWindow from dividing by zero frames. A call from
    // sampleFrame always has at least the current frame.
    if (queue_ == nullptr || windowFrames_ == 0 || windowsPosted_ >= kMaxWindows)
        return;
    postWindow(nowUs);
}

void FramePipelineSampler::postWindow(uint64_t nowUs) {
    const double frames = static_cast<double>(windowFrames_);
    ++windowsPosted_;
    queue_->postFields("pipeline_window",
                       {DiagnosticField::str("role", role_),
                        DiagnosticField::num("elapsed_ms", elapsedMs(startUs_, nowUs)),
                        DiagnosticField::num("window_ms", elapsedMs(windowStartUs_, nowUs)),
                        DiagnosticField::num("frames", frames),
                        DiagnosticField::num("bytes", static_cast<double>(windowBytes_)),
                        DiagnosticField::num("last_sequence", static_cast<double>(lastSequence_)),
                        DiagnosticField::num("first_avg_ms", stageSums_[0] / frames),
                        DiagnosticField::num("first_max_ms", stageMaxima_[0]),
                        DiagnosticField::num("second_avg_ms", stageSums_[1] / frames),
                        DiagnosticField::num("second_max_ms", stageMaxima_[1]),
                        DiagnosticField::num("third_avg_ms", stageSums_[2] / frames),
                        DiagnosticField::num("third_max_ms", stageMaxima_[2])});
    // Only the window accumulators restart. lastSequence_ is kept, and the next window is measured
    // from this post.
    windowFrames_ = 0;
    windowBytes_ = 0;
    stageSums_ = {};
    stageMaxima_ = {};
    windowStartUs_ = nowUs;
}

ConnectionPhaseTracker::ConnectionPhaseTracker(DiagnosticQueue* queue, const char* phase,
                                               uint64_t nowUs)
    : queue_(queue), startUs_(nowUs), phaseStartUs_(nowUs), phase_(phase) {}

void ConnectionPhaseTracker::beginPhase(const char* phase, uint64_t nowUs) {
    // The ending phase is posted before the switch, so its phase_ms covers that phase. Detail
    // state and error are never reset, so they carry into every later event.
    post("complete", nowUs);
    phase_ = phase;
    phaseStartUs_ = nowUs;
}

void ConnectionPhaseTracker::addDetail(uint32_t stateBits, uint32_t error) {
    // Bits accumulate across calls, and a zero error leaves the last nonzero one in place. For
    // example, 0x800, then 0x1 with 10060, then 0x2 with 0 give 0x803 and 10060.
    detailState_ |= stateBits;
    if (error != 0)
        detailError_ = error;
}

void ConnectionPhaseTracker::finish(uint64_t nowUs) {
    post(outcome_, nowUs);
}

void ConnectionPhaseTracker::post(const char* outcome, uint64_t nowUs) {
    if (queue_ == nullptr)
        return;
    queue_->postFields(
        "connection_phase",
        {DiagnosticField::num("role", role_), DiagnosticField::num("path", path_),
         DiagnosticField::str("phase", phase_), DiagnosticField::str("outcome", outcome),
         DiagnosticField::num("detail_state", detailState_),
         DiagnosticField::num("detail_error", detailError_),
         DiagnosticField::num("phase_ms", elapsedMs(phaseStartUs_, nowUs)),
         DiagnosticField::num("total_ms", elapsedMs(startUs_, nowUs))});
}

NativePipelineMetrics::NativePipelineMetrics(uint64_t nowUs) : resetUs_(nowUs) {}

// The sample arrays keep their old values; fill = 0 makes snapshot ignore them.
void NativePipelineMetrics::reset(uint64_t nowUs) {
    std::lock_guard lock(mutex_);
    resetUs_ = nowUs;
    frames_ = 0;
    bytes_ = 0;
    counters_.clear();
    for (Ring& ring : rings_) {
        ring.writeIndex = 0;
        ring.fill = 0;
    }
}

void NativePipelineMetrics::addSample(Stage stage, uint64_t micros) {
    std::lock_guard lock(mutex_);
    Ring& ring = rings_.at(stage);
    ring.samples[ring.writeIndex] = micros;
    // When the ring is full the oldest sample is overwritten and fill stays at 2048. Until then
    // the written samples are exactly samples[0..fill), which is what snapshot copies; their order
    // does not matter because snapshot sorts them.
    ring.writeIndex = (ring.writeIndex + 1) % kRingSize;
    ring.fill = std::min(ring.fill + 1, kRingSize);
}

void NativePipelineMetrics::addFrame(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    ++frames_;
    bytes_ += bytes;
}

NativePipelineMetrics::Counter& NativePipelineMetrics::counterLocked(const char* name) {
    // Matches by text, not by pointer, and appends a new name with value 0. The caller holds
    // mutex_ and uses the reference before the vector can grow again.
    for (Counter& counter : counters_)
        if (std::string_view(counter.name) == name)
            return counter;
    return counters_.emplace_back(Counter{name, 0});
}

void NativePipelineMetrics::setCounters(std::span<const Counter> counters) {
    std::lock_guard lock(mutex_);
    for (const Counter& counter : counters)
        counterLocked(counter.name).value = counter.value;
}

void NativePipelineMetrics::addCounters(std::span<const Counter> counters) {
    std::lock_guard lock(mutex_);
    for (const Counter& counter : counters)
        counterLocked(counter.name).value += counter.value;
}

uint64_t NativePipelineMetrics::Snapshot::counter(std::string_view name) const {
    for (const Counter& counter : counters)
        if (std::string_view(counter.name) == name)
            return counter.value;
    // An unknown name reads as 0, the same as a counter that is zero.
    return 0;
}

uint64_t NativePipelineMetrics::percentile(const std::vector<uint64_t>& sorted, uint32_t p) {
    if (sorted.empty())
        return 0;
    const size_t n = sorted.size();
    // Integer ceiling of n*p/100 as a 1-based rank. With n = 20 and p = 95, (1900 + 99) / 100 =
    // 19, so the index is 18. p = 0 gives rank 0, which is mapped to the first element.
    const size_t position = (n * p + 99) / 100;
    return sorted[position == 0 ? 0 : position - 1];
}

NativePipelineMetrics::Snapshot NativePipelineMetrics::snapshot(uint64_t nowUs) const {
    std::array<std::vector<uint64_t>, kStageCount> copies;
    Snapshot result;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t resetUs = 0;
    {
        // Only the copying happens under the lock; sorting and the arithmetic below run after it
        // is released.
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < kStageCount; ++i) {
            const Ring& ring = rings_[i];
            copies[i].assign(ring.samples.begin(), ring.samples.begin() + ring.fill);
        }
        frames = frames_;
        bytes = bytes_;
        resetUs = resetUs_;
        result.counters = counters_;
    }
    for (size_t i = 0; i < kStageCount; ++i) {
        std::vector<uint64_t>& samples = copies[i];
        // A stage with no samples keeps all its figures at 0.
        if (samples.empty())
            continue;
        std::sort(samples.begin(), samples.end());
        double sum = 0;
        for (uint64_t sample : samples)
            sum += static_cast<double>(sample);
        Percentiles& out = result.stages[i];
        out.meanMs = sum / static_cast<double>(samples.size()) / 1000.0;
        out.p50Ms = static_cast<double>(percentile(samples, 50)) / 1000.0;
        out.p95Ms = static_cast<double>(percentile(samples, 95)) / 1000.0;
        out.maxMs = static_cast<double>(samples.back()) / 1000.0;
    }
    // Elapsed time is floored at 1 ms so a snapshot at the reset instant cannot divide by zero.
    // For example, 10 frames of 125,000 bytes over 2 s give 5 frames/s and 1,250,000 * 8 / 1e6 / 2
    // = 5 Mbit/s.
    const double elapsedSeconds =
        std::max<double>(static_cast<double>(nowUs > resetUs ? nowUs - resetUs : 0), 1000.0) / 1e6;
    result.framesPerSecond = static_cast<double>(frames) / elapsedSeconds;
    result.megabitsPerSecond = static_cast<double>(bytes) * 8.0 / 1e6 / elapsedSeconds;
    return result;
}

}  // namespace qb

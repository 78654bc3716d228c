// Pipeline instruments: the frame-pipeline sampler and the connection-phase tracker turn timings
// into rate-limited measurement events of a DiagnosticQueue; NativePipelineMetrics keeps rings of
// recent latency samples for rates and percentiles. Times are monotonic microseconds; events carry
// milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"

namespace qb {

// One per frame producer, used by that producer's thread only. A null queue disables it. At most
// 80 "pipeline_sample" and 180 "pipeline_window" events are posted over its life.
class FramePipelineSampler {
public:
    static constexpr uint32_t kFreeSamples = 12;
    static constexpr uint32_t kMaxSamples = 80;
    static constexpr uint32_t kMaxWindows = 180;
    static constexpr double kSlowStageMs = 250.0;

    // `role` is a constant text, posted as the "role" field.
    FramePipelineSampler(DiagnosticQueue* queue, const char* role, uint64_t nowUs);

    void sampleFrame(uint64_t frameSequence, uint64_t bytes, double firstMs, double secondMs,
                     double thirdMs, uint64_t nowUs);
    // Posts the current window if it holds frames; called when the producer stops.
    void flushWindow(uint64_t nowUs);

    uint32_t samplesPosted() const { return samplesPosted_; }
    uint32_t windowsPosted() const { return windowsPosted_; }

private:
    void postWindow(uint64_t nowUs);

    DiagnosticQueue* queue_;
    const char* role_;
    uint64_t startUs_;
    uint64_t windowStartUs_;
    uint32_t samplesPosted_ = 0;
    uint32_t windowsPosted_ = 0;
    uint64_t windowFrames_ = 0;
    uint64_t windowBytes_ = 0;
    uint64_t lastSequence_ = 0;
    std::array<double, 3> stageSums_{};
    std::array<double, 3> stageMaxima_{};
};

// One per connection attempt, used by the connecting thread only. A null queue disables it.
class ConnectionPhaseTracker {
public:
    // `phase` and every later phase and outcome name are constant texts.
    ConnectionPhaseTracker(DiagnosticQueue* queue, const char* phase, uint64_t nowUs);

    void setRole(uint32_t role) { role_ = role; }
    void setPath(uint32_t path) { path_ = path; }
    // Posts the ending phase with outcome "complete" and starts `phase`.
    void beginPhase(const char* phase, uint64_t nowUs);
    void addDetail(uint32_t stateBits, uint32_t error);
    // "ready", "failed" or "canceled"; "canceled" when never set.
    void setOutcome(const char* outcome) { outcome_ = outcome; }
    void cancel() { outcome_ = "canceled"; }
    // Posts the last phase with the tracker's outcome.
    void finish(uint64_t nowUs);

    const char* phase() const { return phase_; }
    uint32_t detailState() const { return detailState_; }
    uint32_t detailError() const { return detailError_; }

private:
    void post(const char* outcome, uint64_t nowUs);

    DiagnosticQueue* queue_;
    uint64_t startUs_;
    uint64_t phaseStartUs_;
    const char* phase_;
    const char* outcome_ = "canceled";
    uint32_t role_ = 0;
    uint32_t path_ = 0;
    uint32_t detailState_ = 0;
    uint32_t detailError_ = 0;
};

// Shared by the capture worker and the session thread; every operation takes the internal mutex.
class NativePipelineMetrics {
public:
    static constexpr size_t kRingSize = 2048;
    enum Stage : size_t { kCapture = 0, kEncode = 1, kSend = 2, kStageCount = 3 };

    struct Percentiles {
        double meanMs = 0;
        double p50Ms = 0;
        double p95Ms = 0;
        double maxMs = 0;
    };
    // A named running total of a producer, such as one of the video encoder's decisions.
    struct Counter {
        const char* name = "";  // a literal: the metrics keep the pointer
        uint64_t value = 0;
    };
    struct Snapshot {
        std::array<Percentiles, kStageCount> stages{};
        double framesPerSecond = 0;
        double megabitsPerSecond = 0;
        // Every counter published since the reset, in the order each first appeared.
        std::vector<Counter> counters;
        uint64_t counter(std::string_view name) const;
    };

    explicit NativePipelineMetrics(uint64_t nowUs);

    void reset(uint64_t nowUs);
    void addSample(Stage stage, uint64_t micros);
    void addFrame(uint64_t bytes);
    // Sets each named counter to the given total (a producer's own statistics).
    void setCounters(std::span<const Counter> counters);
    // Adds to each named counter (starting at 0).
    void addCounters(std::span<const Counter> counters);
    Snapshot snapshot(uint64_t nowUs) const;

    // The p-th percentile of ascending samples: the element at ceil(n*p/100) - 1; 0 when empty.
    static uint64_t percentile(const std::vector<uint64_t>& sorted, uint32_t p);

private:
    struct Ring {
        std::array<uint64_t, kRingSize> samples{};
        size_t writeIndex = 0;
        size_t fill = 0;
    };

    mutable std::mutex mutex_;
    uint64_t resetUs_;                       // guarded by mutex_
    uint64_t frames_ = 0;                    // guarded by mutex_
    uint64_t bytes_ = 0;                     // guarded by mutex_
    std::array<Ring, kStageCount> rings_{};  // guarded by mutex_
    std::vector<Counter> counters_;          // guarded by mutex_
    Counter& counterLocked(const char* name);
};

}  // namespace qb

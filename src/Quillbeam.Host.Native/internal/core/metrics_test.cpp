/*
 * Tests for the pipeline instruments. Events posted to a DiagnosticQueue are drained, parsed with
 * parseJson and checked by event name and field values. NativePipelineMetrics is checked through
 * percentile and snapshot results.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace qb {
namespace {

std::vector<Json> drainAll(DiagnosticQueue& queue) {
    std::vector<Json> lines;
    char buffer[2048];
    uint32_t required = 0;
    // Reading stops when nextLine returns false or yields the text "null".
    while (queue.nextLine(buffer, sizeof buffer, &required) && std::string(buffer) != "null") {
        lines.push_back(parseJson(buffer));
    }
    return lines;
}

size_t countEvents(const std::vector<Json>& lines, const char* name) {
    size_t n = 0;
    // The bool comparison adds 1 for each line whose event matches.
    for (const Json& line : lines) n += text(member(line, "event"), 64) == name;
    return n;
}

TEST(FramePipelineSampler, SampleCapsFollowTheSlowStageRule) {
    DiagnosticQueue queue;
    FramePipelineSampler sampler(&queue, "host_qbs4", 0);
    // 12 fast frames are sampled, then fast frames are not, then only slow ones up to 80 in all.
    uint64_t now = 0;
    // Frames 1 ms apart whose slowest stage is 3 ms: only the first 12 are posted.
    for (uint64_t i = 1; i <= 20; ++i) sampler.sampleFrame(i, 100, 1, 2, 3, now += 1000);
    EXPECT_EQ(sampler.samplesPosted(), 12u);
    // A 250 ms stage meets the slow threshold, so 68 more are posted until the cap of 80.
    for (uint64_t i = 21; i <= 200; ++i) sampler.sampleFrame(i, 100, 1, 250, 3, now += 1000);
    EXPECT_EQ(sampler.samplesPosted(), 80u);

    const std::vector<Json> lines = drainAll(queue);
    const Json& first = lines.front();
    ASSERT_EQ(text(member(first, "event"), 64), "pipeline_sample");
    const Json& fields = member(first, "fields");
    EXPECT_EQ(text(member(fields, "role"), 32), "host_qbs4");
    EXPECT_EQ(member(fields, "third_ms").text, "3");
    // The first frame came at 1000 us, which is 1 ms after construction.
    EXPECT_EQ(member(fields, "elapsed_ms").text, "1");
}

TEST(FramePipelineSampler, WindowsLastOneSecondThenFiveAndStopAt180) {
    DiagnosticQueue queue;
    FramePipelineSampler sampler(&queue, "host_capture", 0);
    // 50 frames a second for 20 seconds.
    std::vector<double> windowMs;
    for (uint64_t i = 1; i <= 1000; ++i) {
        // Frames are 20 ms apart; draining after every frame collects window events as they are
        // posted.
        sampler.sampleFrame(i, 10, 1, 1, 1, i * 20'000);
        for (const Json& line : drainAll(queue)) {
            if (text(member(line, "event"), 64) == "pipeline_window") {
                windowMs.push_back(std::stod(member(member(line, "fields"), "window_ms").text));
            }
        }
    }
    // One-second windows while the sampler is younger than 15 s, then a five-second one.
    ASSERT_EQ(windowMs.size(), 15u);
    for (size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(windowMs[i], 1000.0);
    EXPECT_DOUBLE_EQ(windowMs[14], 5000.0);

    sampler.sampleFrame(1001, 10, 1, 1, 1, 20'020'000);
    sampler.flushWindow(20'040'000);
    const std::vector<Json> flushed = drainAll(queue);
    ASSERT_EQ(countEvents(flushed, "pipeline_window"), 1u);
    const Json& fields = member(flushed.back(), "fields");
    // Frames 951 to 1000 came after the 19 s window, and frame 1001 adds one more, giving 51
    // frames and last_sequence 1001.
    EXPECT_EQ(integer(member(fields, "frames")), 51);
    EXPECT_EQ(integer(member(fields, "last_sequence")), 1001);

    FramePipelineSampler capped(&queue, "x", 0);
    for (uint64_t i = 1; i <= 400; ++i) {
        // Frames 5 s apart each close a window, so 400 frames reach the cap of 180 windows.
        capped.sampleFrame(i, 1, 0, 0, 0, i * 5'000'000);
        drainAll(queue);
    }
    EXPECT_EQ(capped.windowsPosted(), 180u);
}

TEST(ConnectionPhaseTracker, PostsEndingPhasesAndTheFinalOutcome) {
    DiagnosticQueue queue;
    // Times 1000, 3000 and 7000 us give phase_ms 2 and 4 and total_ms 6.
    ConnectionPhaseTracker tracker(&queue, "configuration", 1'000);
    tracker.setRole(2);
    tracker.setPath(4);
    tracker.beginPhase("relay_rendezvous", 3'000);
    tracker.addDetail(0x800, 0);
    tracker.addDetail(0x1, 10060);
    tracker.addDetail(0x2, 0);
    tracker.setOutcome("ready");
    tracker.finish(7'000);
    const std::vector<Json> lines = drainAll(queue);
    ASSERT_EQ(lines.size(), 2u);
    const Json& first = member(lines[0], "fields");
    EXPECT_EQ(text(member(first, "phase"), 64), "configuration");
    EXPECT_EQ(text(member(first, "outcome"), 64), "complete");
    EXPECT_EQ(member(first, "phase_ms").text, "2");
    const Json& last = member(lines[1], "fields");
    EXPECT_EQ(text(member(last, "phase"), 64), "relay_rendezvous");
    EXPECT_EQ(text(member(last, "outcome"), 64), "ready");
    EXPECT_EQ(integer(member(last, "role")), 2);
    EXPECT_EQ(integer(member(last, "path")), 4);
    EXPECT_EQ(integer(member(last, "detail_state")), 0x803);
    EXPECT_EQ(integer(member(last, "detail_error")), 10060);
    EXPECT_EQ(member(last, "phase_ms").text, "4");
    EXPECT_EQ(member(last, "total_ms").text, "6");

    // Without setOutcome, finish posts "canceled".
    ConnectionPhaseTracker untouched(&queue, "configuration", 0);
    untouched.finish(1);
    EXPECT_EQ(text(member(member(drainAll(queue).at(0), "fields"), "outcome"), 64), "canceled");
}

TEST(NativePipelineMetrics, PercentilesRatesAndRingWrap) {
    const std::vector<uint64_t> twenty = [] {
        std::vector<uint64_t> v;
        for (uint64_t i = 1; i <= 20; ++i) v.push_back(i);
        return v;
    }();
    // Rank ceil(20 * 95 / 100) = 19 picks 19, and rank 10 picks 10. A single element is returned
    // for p = 50, because (50 + 99) / 100 = 1.
    EXPECT_EQ(NativePipelineMetrics::percentile(twenty, 95), 19u);
    EXPECT_EQ(NativePipelineMetrics::percentile(twenty, 50), 10u);
    EXPECT_EQ(NativePipelineMetrics::percentile({}, 95), 0u);
    EXPECT_EQ(NativePipelineMetrics::percentile({7}, 50), 7u);

    NativePipelineMetrics metrics(0);
    // Samples go in descending order, but snapshot sorts them, so the results match those for
    // 1..20 ms: mean 10.5, p50 10, p95 19 and max 20.
    for (uint64_t i = 20; i >= 1; --i) metrics.addSample(NativePipelineMetrics::kEncode, i * 1000);
    for (int i = 0; i < 10; ++i) metrics.addFrame(125'000);
    const auto snapshot = metrics.snapshot(2'000'000);
    const auto& encode = snapshot.stages[NativePipelineMetrics::kEncode];
    EXPECT_DOUBLE_EQ(encode.p95Ms, 19.0);
    EXPECT_DOUBLE_EQ(encode.p50Ms, 10.0);
    EXPECT_DOUBLE_EQ(encode.maxMs, 20.0);
    EXPECT_DOUBLE_EQ(encode.meanMs, 10.5);
    EXPECT_DOUBLE_EQ(snapshot.stages[NativePipelineMetrics::kCapture].maxMs, 0.0);
    // 10 frames over 2 s give 5 frames/s, and 1,250,000 bytes * 8 over 2 s give 5 Mbit/s.
    EXPECT_DOUBLE_EQ(snapshot.framesPerSecond, 5.0);
    EXPECT_DOUBLE_EQ(snapshot.megabitsPerSecond, 5.0);

    // The ring keeps the newest 2048 samples; no elapsed time counts as one millisecond.
    for (uint64_t i = 0; i < 3000; ++i) metrics.addSample(NativePipelineMetrics::kSend, i);
    // 3000 samples leave the newest 2048, which are 952 through 2999 us, so max is 2.999 ms. With
    // now equal to the reset time, the 1 ms floor turns 10 frames into 10,000 frames/s.
    const auto wrapped = metrics.snapshot(0);
    EXPECT_DOUBLE_EQ(wrapped.stages[NativePipelineMetrics::kSend].maxMs, 2.999);
    EXPECT_DOUBLE_EQ(wrapped.framesPerSecond, 10'000.0);
    metrics.reset(5);
    // After reset the send ring reads as empty again.
    EXPECT_DOUBLE_EQ(metrics.snapshot(5).stages[NativePipelineMetrics::kSend].maxMs, 0.0);
}

}  // namespace
}  // namespace qb

/*
 * Tests DiagnosticQueue and the platform log lines. It covers the JSON shape and level of drained
 * lines, and nextLine's "null" and size handshake. It also checks that plain events overwrite on a
 * full ring while measurement events are refused, that bad fields are rejected, and that
 * "state"/"error" fields merge into the fixed pair. Lines are parsed with the core JSON helpers or
 * compared as exact text.
 */
#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"
#include "core/platform_log.h"

namespace qb {
namespace {

// Also checks that requiredSize equals the drained text's length plus its NUL.
std::string drainOne(DiagnosticQueue& queue) {
    char buffer[2048];
    uint32_t required = 0;
    EXPECT_TRUE(queue.nextLine(buffer, sizeof buffer, &required));
    EXPECT_EQ(required, std::string(buffer).size() + 1);
    return buffer;
}

TEST(DiagnosticQueue, LineFormatAndLevel) {
    DiagnosticQueue queue;
    queue.post("host_failed_stage", 3, 401);
    queue.post("starting", 1, 0);
    // Events drain in posting order, and a non-zero error makes the level "error".
    const Json failed = parseJson(drainOne(queue));
    EXPECT_EQ(text(member(failed, "level"), 16), "error");
    EXPECT_EQ(text(member(failed, "component"), 16), "host");
    EXPECT_EQ(text(member(failed, "event"), 64), "host_failed_stage");
    const Json& fields = member(failed, "fields");
    EXPECT_EQ(integer(member(fields, "state")), 3);
    EXPECT_EQ(integer(member(fields, "error")), 401);
    EXPECT_EQ(integer(member(fields, "dropped")), 0);
    // observed_unix_ms is wall-clock time, so only a plausible lower bound is checked.
    EXPECT_GT(integer(member(fields, "observed_unix_ms")), 1'600'000'000'000);

    const std::string started = drainOne(queue);
    // rfind at position 0 tests for a prefix; member order is fixed as state, error,
    // observed_unix_ms, then dropped.
    EXPECT_EQ(
        started.rfind(
            R"({"level":"info","component":"host","event":"starting","fields":{"state":1,"error":0,"observed_unix_ms":)",
            0),
        0u)
        << started;
    // 14 is the length of the expected suffix; with no extra fields, dropped is the last member.
    EXPECT_EQ(started.substr(started.size() - 14), R"(,"dropped":0}})");
}

TEST(DiagnosticQueue, EmptyQueueGivesNullAndTooSmallBufferKeepsTheEvent) {
    DiagnosticQueue queue;
    char buffer[64];
    uint32_t required = 0;
    ASSERT_TRUE(queue.nextLine(buffer, sizeof buffer, &required));
    EXPECT_STREQ(buffer, "null");
    // "null" is 4 characters plus the NUL.
    EXPECT_EQ(required, 5u);

    queue.post("starting", 1, 0);
    char big[256];
    // A null buffer only reports the required size and returns false.
    ASSERT_TRUE(queue.nextLine(nullptr, 0, &required) == false);
    const uint32_t length = required - 1;
    // A capacity one short of required fails and leaves the event queued.
    EXPECT_FALSE(queue.nextLine(big, length, &required));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.nextLine(big, length + 1, &required));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(DiagnosticQueue, PlainEventsOverwriteTheOldestAndCountDrops) {
    DiagnosticQueue queue;
    static const char* const names[] = {"a", "b", "c"};
    // 300 posts into 256 slots discard states 0 to 43, so 44 drops.
    for (int i = 0; i < 300; ++i)
        queue.post(names[i % 3], static_cast<uint32_t>(i), 0);
    EXPECT_EQ(queue.size(), 256u);
    for (int i = 44; i < 300; ++i) {
        const Json line = parseJson(drainOne(queue));
        const Json& fields = member(line, "fields");
        EXPECT_EQ(integer(member(fields, "state")), i);
        // Each line reports the drop count at drain time, so every line shows 44.
        EXPECT_EQ(integer(member(fields, "dropped")), 44);
    }
    EXPECT_EQ(drainOne(queue), "null");
}

TEST(DiagnosticQueue, MeasurementEventsAreRefusedNotOverwriting) {
    DiagnosticQueue queue;
    for (int i = 0; i < 256; ++i)
        queue.post("plain", static_cast<uint32_t>(i), 0);
    // The ring already holds 256 plain events, so this measurement event is refused and counted
    // instead of overwriting.
    queue.postFields("pipeline_sample", {DiagnosticField::num("bytes", 1)});
    EXPECT_EQ(queue.dropped(), 1u);
    // A full ring refuses an event before its fields are looked at: a bad field is still a drop.
    queue.postFields("pipeline_sample", {DiagnosticField::num("bytes", std::nan(""))});
    queue.postFields("pipeline_sample", {DiagnosticField{nullptr, 1, nullptr, false}});
    EXPECT_EQ(queue.dropped(), 3u);
    // The oldest queued event is still the first plain post, state 0.
    EXPECT_EQ(integer(member(member(parseJson(drainOne(queue)), "fields"), "state")), 0);

    DiagnosticQueue fresh;
    const double bad[] = {std::numeric_limits<double>::infinity(), std::nan("")};
    for (double value : bad)
        fresh.postFields("m", {DiagnosticField::num("x", value)});
    fresh.postFields("m", {DiagnosticField{nullptr, 1, nullptr, false}});
    DiagnosticField seventeen[17];
    for (auto& field : seventeen)
        field = DiagnosticField::num("x", 1);
    fresh.postFields("m", std::span<const DiagnosticField>(seventeen));
    // Non-finite numbers, an unnamed field and 17 fields are each discarded silently: nothing
    // queued, no drop counted.
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(fresh.dropped(), 0u);
}

TEST(DiagnosticQueue, FieldKindsAreWrittenInOrder) {
    DiagnosticQueue queue;
    queue.postFields("connection_phase",
                     {DiagnosticField::str("phase", "rendezvous"),
                      DiagnosticField::flag("ok", true), DiagnosticField::num("ms", 0.1)});
    const std::string line = drainOne(queue);
    // Fields keep their posting order, and a number is written with enough digits that 0.1 appears
    // as 0.10000000000000001.
    EXPECT_NE(line.find(R"("dropped":0,"phase":"rendezvous","ok":true,"ms":0.10000000000000001}})"),
              std::string::npos)
        << line;
}

// Fields named like the pair every line starts with set the pair, so the line stays valid JSON.
TEST(DiagnosticQueue, StateAndErrorFieldsSetThePair) {
    DiagnosticQueue queue;
    queue.postFields("capture_backend_selected",
                     {DiagnosticField::num("generation", 1), DiagnosticField::num("state", 2),
                      DiagnosticField::num("error", 0), DiagnosticField::num("reason", 4)});
    const Json line = parseJson(drainOne(queue));
    const Json& fields = member(line, "fields");
    // The number fields "state" and "error" set the pair; other number fields are listed as usual.
    EXPECT_EQ(integer(member(fields, "state")), 2);
    EXPECT_EQ(integer(member(fields, "error")), 0);
    EXPECT_EQ(integer(member(fields, "generation")), 1);
    EXPECT_EQ(integer(member(fields, "reason")), 4);

    // Fields that could only repeat a fixed member abandon the event.
    for (const DiagnosticField& repeat :
         {DiagnosticField::str("state", "x"), DiagnosticField::flag("error", true),
          DiagnosticField::num("dropped", 1), DiagnosticField::num("observed_unix_ms", 1)}) {
        // Each repeat is paired with a valid field, so only the repeat can make the event be
        // abandoned.
        queue.postFields("m", {DiagnosticField::num("n", 1), repeat});
    }
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(PlatformLog, LinesAreJson) {
    const Json line = parseJson(platformLogLine("capture_source", {{"kind", 1}, {"width", 1920}}));
    EXPECT_EQ(text(member(line, "component"), 32), "native_capture");
    const Json& fields = member(line, "fields");
    EXPECT_EQ(integer(member(fields, "width")), 1920);
    EXPECT_GT(integer(member(fields, "process")), 0);
    EXPECT_EQ(
        captureWorkerStateLine(0x401, 0, 5),
        R"({"event":"capture_worker_state","component":"native_capture","fields":{"state":1025,"error":0,"observed_unix_ms":5}})");
    writePlatformLog(captureWorkerStateLine(1, 0, 5));  // must not crash without a syslog daemon
}

}  // namespace
}  // namespace qb

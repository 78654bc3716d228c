/*
 * Tests the synthetic source, ResilientFrameSource's one-way switch to its fallback, and the file
 * rule for the testing switch. FakeSource plays both primary and fallback. It fills the buffer
 * with a fixed colour, reports a fixed pointer verdict, can throw, and counts its captures through
 * a shared counter. That counter lets the resilient tests see how often the fallback is captured.
 */
#include "screen/frame_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/errors.h"

namespace qb {
namespace {

TEST(SyntheticSource, PlainPictureGainsOnePixelFromTheNinthFrame) {
    auto source = makeSyntheticFrameSource(640, 360, false);
    EXPECT_EQ(source->describe().kind, 3u);
    std::vector<uint32_t> pixels(640 * 360, 0);
    // This is row 40, column 40 of a 640-wide picture. Pixel 0 keeps the same value in all nine
    // frames.
    const size_t marked = 640 * 40 + 40;
    for (int frame = 1; frame <= 9; ++frame) {
        ASSERT_TRUE(source->capture(pixels, {}));
        EXPECT_EQ(pixels[0], 0xFF164652u);
        EXPECT_EQ(pixels[marked], frame <= 8 ? 0xFF164652u : 0xFFAA5500u) << frame;
    }
    EXPECT_TRUE(source->hasDamage());
    // A cancel callback returning true makes capture throw CaptureCancelled.
    EXPECT_THROW(source->capture(pixels, [] { return true; }), CaptureCancelled);
}

TEST(SyntheticSource, NoiseIsTheXorshiftSequence) {
    auto source = makeSyntheticFrameSource(4, 2, true);
    std::vector<uint32_t> pixels(8);
    ASSERT_TRUE(source->capture(pixels, {}));
    // The expected pixels replay xorshift32 from seed 123456789 with shifts 13, 17 and 5 in
    // row-major order, alpha forced to 0xFF.
    uint32_t x = 123456789u;
    for (uint32_t p : pixels) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        EXPECT_EQ(p, x | 0xFF000000u);
    }
    // Small buffers have no pixel at index width*40+40; the ninth frame must not write past them.
    for (int i = 0; i < 9; ++i)
        source->capture(pixels, {});
}

// A scripted source: fills with `colour`, or throws when `fail` is set.
struct FakeSource : FrameSource {
    uint32_t kind = 1;
    uint32_t colour = 0xFF000000u;
    uint32_t verdict = 0;
    bool fail = false;
    int* captures = nullptr;
    // pointerState is 1 (visible); kind is 1 for the primary and 2 for fallbacks the factory
    // builds.
    BackendDescription describe() const override { return {kind, 1, false, 0, 0, 0}; }
    uint32_t probePointer() override { return verdict; }
    bool capture(std::span<uint32_t> pixels, const std::function<bool()>&) override {
        if (captures)
            ++*captures;
        if (fail)
            throw GdiCaptureError(6);
        std::fill(pixels.begin(), pixels.end(), colour);
        return true;
    }
};

struct ResilientCase {
    const char* name;
    uint32_t primaryColour;
    uint32_t verdict;
    uint32_t fallbackColour;
    bool fallbackFails;
    bool switches;
    uint32_t reason;
    uint32_t probe;
};

TEST(ResilientSource, SwitchesForGoodOnlyWhenTheFallbackSeesAPicture) {
    // reason and probe are numeric enum values: reason 2 is kBlack, 5 kPointerStale; probe 4 is
    // kFallbackInUse, 2 kFallbackBlack, 1 kFallbackFailed. 0xFF0A0A0A has channels of 10, inside
    // the black limit of 12. The stale-pointer case switches although its grey primary is not
    // black.
    const ResilientCase cases[] = {
        {"black primary, content fallback", 0xFF000000, 0, 0xFF336699, false, true, 2, 4},
        {"both black", 0xFF0A0A0A, 0, 0xFF000000, false, false, 2, 2},
        {"fallback fails", 0xFF000000, 0, 0, true, false, 2, 1},
        {"pointer stale", 0xFF808080, 5, 0xFF808080, false, true, 5, 4},
        {"healthy primary", 0xFF808080, 0, 0xFF808080, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 1000;
        int fallbackCaptures = 0;
        auto primary = std::make_unique<FakeSource>();
        primary->colour = c.primaryColour;
        primary->verdict = c.verdict;
        ResilientFrameSource source(
            std::move(primary),
            [&] {
                auto f = std::make_unique<FakeSource>();
                f->kind = 2;
                f->colour = c.fallbackColour;
                f->fail = c.fallbackFails;
                f->captures = &fallbackCaptures;
                return f;
            },
            16, [&] { return now; });
        std::vector<uint32_t> pixels(16);
        ASSERT_TRUE(source.capture(pixels, {}));
        EXPECT_EQ(source.describe().switched, c.switches);
        EXPECT_EQ(source.describe().kind, c.switches ? 2u : 1u);
        EXPECT_EQ(source.describe().fallbackReason, c.reason);
        EXPECT_EQ(source.describe().probeResult, c.probe);
        EXPECT_EQ(pixels[0], c.switches ? c.fallbackColour : c.primaryColour);
        // The probe runs at most every 500 ms.
        const int probesBefore = fallbackCaptures;
        now += 499;
        source.capture(pixels, {});
        // Once switched, the fallback is the active source and counts this capture. Otherwise the
        // 499 ms step falls inside the probe interval and the fallback is not captured.
        EXPECT_EQ(fallbackCaptures, probesBefore + (c.switches ? 1 : 0));
    }
}

TEST(ResilientSource, TheSwitchIsNeverUndone) {
    uint64_t now = 0;
    // The default FakeSource colour is black, so the first capture switches to the white fallback.
    auto primary = std::make_unique<FakeSource>();
    ResilientFrameSource source(
        std::move(primary),
        [] {
            auto f = std::make_unique<FakeSource>();
            f->kind = 2;
            f->colour = 0xFFFFFFFF;
            return f;
        },
        4, [&] { return now; });
    std::vector<uint32_t> pixels(4);
    source.capture(pixels, {});
    ASSERT_TRUE(source.describe().switched);
    EXPECT_EQ(source.describe().fallbackReason, uint32_t(FallbackReason::kBlack));
    // Captures a second apart keep returning white, and kind and probeResult stay those of the
    // switch.
    for (int i = 0; i < 5; ++i) {
        now += 1000;
        EXPECT_TRUE(source.capture(pixels, {}));
        EXPECT_EQ(pixels[3], 0xFFFFFFFFu);
    }
    EXPECT_EQ(source.describe().kind, 2u);
    EXPECT_EQ(source.describe().probeResult, 4u);
}

TEST(FallbackTestSwitch, AppliesOnlyUpToFifteenMinutesAhead) {
    // The process id keeps the directory distinct between concurrent test runs.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qb_switch_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "QuillbeamHost.json").string();
    const int64_t now = 1'800'000'000'000;
    struct Case {
        std::string content;
        bool active;
    } cases[] = {
        {"{\"GdiTestUntilUnixMs\":" + std::to_string(now + 600'000) + "}", true},
        {"{\"GdiTestUntilUnixMs\":" + std::to_string(now + 900'000) + "}", true},
        {"{\"GdiTestUntilUnixMs\":" + std::to_string(now + 960'000) + "}", false},
        {"{\"GdiTestUntilUnixMs\":" + std::to_string(now - 1) + "}", false},
        {"{\"GdiTestUntilUnixMs\":\"soon\"}", false},
        {"{\"Other\":1}", false},
        {"not json", false},
    };
    // Ten and exactly fifteen minutes ahead apply. Sixteen minutes ahead, one millisecond in the
    // past, a string value, a missing key and non-JSON do not.
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read.
        std::ofstream(path, std::ios::trunc) << c.content;
        EXPECT_EQ(fallbackTestSwitchActiveIn(path, now), c.active) << c.content;
    }
    EXPECT_FALSE(fallbackTestSwitchActiveIn((dir / "missing.json").string(), now));
    std::filesystem::remove_all(dir);

    // The path joins $XDG_CONFIG_HOME with the fixed relative file name.
    setenv("XDG_CONFIG_HOME", "/tmp/qb-config", 1);
    EXPECT_EQ(fallbackTestSwitchPath(), "/tmp/qb-config/Lumenoria/QuillbeamHost.json");
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qb

#include "screen/capture_producer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/wake_signal.h"
#include "input/native_desktop_api.h"
#include "screen/capture_test_support.h"
#include "screen/captured_frame_holder.h"
#include "screen/cursor_watcher.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A source that paints its frame counter into every pixel and can be told to fail.
struct CountingSource : FrameSource {
    std::atomic<int>* failures;
    uint32_t counter = 0;
    explicit CountingSource(std::atomic<int>* f) : failures(f) {}
    BackendDescription describe() const override { return {3, 0, false, 0, 0, 0}; }
    bool capture(std::span<uint32_t> pixels, const std::function<bool()>&) override {
        if (failures && *failures > 0) {
            --*failures;
            throw std::runtime_error("GDI capture failed");
        }
        ++counter;
        std::fill(pixels.begin(), pixels.end(), 0xFF000000u | counter);
        return true;
    }
};

struct Harness {
    std::atomic<int> sourcesMade{0};
    std::atomic<int> captureFailures{0};
    std::atomic<int> forcedSeen{-1};  // the force flag of the last source made
    std::atomic<bool> switchOn{false};
    std::mutex mutex;
    DisplayTarget display{"fixture", {0, 0, 8, 4}, true};

    // Services over this harness: counting sources, a display tests can move, a fixed pointer.
    struct Services : CaptureServices {
        Harness& h;
        explicit Services(Harness& harness) : h(harness) {}
        std::unique_ptr<FrameSource> makeSource(const DisplayTarget&, bool, bool force) override {
            ++h.sourcesMade;
            h.forcedSeen = force ? 1 : 0;
            return std::make_unique<CountingSource>(&h.captureFailures);
        }
        DisplayTarget lookUp(const DisplayTarget&) override {
            std::lock_guard lock(h.mutex);
            return h.display;
        }
        CursorState readCursor() override { return {3, 2, true}; }
        bool fallbackTestSwitch(int64_t) override { return h.switchOn; }
    };

    CaptureOptions options() {
        CaptureOptions o;
        o.target = display;
        o.frameInterval = [] { return 15u; };
        o.services = std::make_unique<Services>(*this);
        return o;
    }
    void move(DisplayRect rect) {
        std::lock_guard lock(mutex);
        display.rect = rect;
    }
};

TEST(CaptureProducer, DeliversNumberedFramesWithCursorAndGeometry) {
    Harness h;
    NativeCaptureProducer producer(h.options());
    CapturedFrame a;
    CapturedFrame b;
    ASSERT_TRUE(takeWithin(producer, a, 2s));
    ASSERT_TRUE(takeWithin(producer, b, 2s));
    EXPECT_EQ(a.width, 8u);
    EXPECT_EQ(a.height, 4u);
    EXPECT_EQ(a.pixels->size(), 32u);
    EXPECT_LT(a.frameNumber, b.frameNumber);
    EXPECT_EQ(a.cursorX, 3);
    EXPECT_TRUE(a.cursorVisible);
    EXPECT_FALSE(a.needsRefresh);
    EXPECT_LE(a.captureStartUs, a.captureEndUs);
    EXPECT_EQ(h.sourcesMade, 1);
}

TEST(CaptureProducer, UntakenFramesAreDroppedAndCarryRefresh) {
    Harness h;
    NativeCaptureProducer producer(h.options());
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (producer.dropped() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(producer.dropped(), 3u);
    CapturedFrame f;
    ASSERT_TRUE(producer.take(f, 100));
    EXPECT_TRUE(f.needsRefresh);  // overwritten frames had damage
    // Holding frames never starves the pool: the worker skips buffers the session still holds.
    CapturedFrame g;
    CapturedFrame k;
    ASSERT_TRUE(takeWithin(producer, g, 2s));
    ASSERT_TRUE(takeWithin(producer, k, 2s));
    EXPECT_NE(f.pixels.get(), k.pixels.get());
    EXPECT_NE(g.pixels.get(), k.pixels.get());
}

TEST(CaptureProducer, MovedDisplayRebuildsTheSource) {
    Harness h;
    NativeCaptureProducer producer(h.options());
    CapturedFrame f;
    ASSERT_TRUE(takeWithin(producer, f, 2s));
    h.move({100, 50, 116, 58});
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        if (producer.take(f, 50) && f.displayRect.left == 100)
            break;
    }
    EXPECT_EQ(f.displayRect, (DisplayRect{100, 50, 116, 58}));
    EXPECT_EQ(f.pixels->size(), 128u);
    EXPECT_EQ(h.sourcesMade, 2);
    EXPECT_EQ(f.cursorX, 3 - 100);
    EXPECT_FALSE(f.cursorVisible);
}

TEST(CaptureProducer, CaptureFailureEndsTheWorkerAndIsRethrown) {
    Harness h;
    h.captureFailures = 1;
    NativeCaptureProducer producer(h.options());
    CapturedFrame f;
    const auto until = std::chrono::steady_clock::now() + 2s;
    bool thrown = false;
    while (!thrown && std::chrono::steady_clock::now() < until) {
        try {
            producer.take(f, 50);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GDI capture failed");
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(producer.finished());
}

// The lines of a queue's "capture_worker_state" events.
std::vector<std::string> workerStates(DiagnosticQueue& queue) {
    std::vector<std::string> lines;
    char buffer[1024];
    uint32_t need = 0;
    while (queue.size() > 0 && queue.nextLine(buffer, sizeof buffer, &need)) {
        if (std::string_view(buffer).find("capture_worker_state") != std::string_view::npos)
            lines.emplace_back(buffer);
    }
    return lines;
}

// A desktop whose name reads fail a given number of times, then "Default".
struct FlakyDesktop : NativeDesktopApi {
    std::atomic<int> failures{0};
    std::string desktopName(DesktopHandle) override {
        if (failures > 0) {
            --failures;
            throw NativeDesktopUnavailable(4, 5);
        }
        return "Default";
    }
};

TEST(CaptureProducer, DesktopChangesAreSurvivedAndReported) {
    Harness h;
    FlakyDesktop desktop;
    desktop.failures = 2;
    DiagnosticQueue queue;
    CaptureOptions options = h.options();
    options.desktopApi = &desktop;
    options.diagnostics = &queue;
    NativeCaptureProducer producer(std::move(options));
    CapturedFrame f;
    ASSERT_TRUE(takeWithin(producer, f, 3s));
    EXPECT_TRUE(f.needsRefresh);  // first frame after a recovery
    producer.stop();
    // Two identical failures in a row are reported once.
    int survived = 0;
    for (const auto& l : workerStates(queue)) {
        if (l.find("\"state\":258") != std::string::npos)
            ++survived;
    }
    EXPECT_EQ(survived, 1);
}

TEST(CaptureProducer, TestingSwitchForcesTheFallbackSource) {
    for (const bool switchOn : {true, false}) {
        Harness h;
        h.switchOn = switchOn;
        NativeCaptureProducer producer(h.options());
        CapturedFrame f;
        ASSERT_TRUE(takeWithin(producer, f, 2s));
        EXPECT_EQ(h.forcedSeen, switchOn ? 1 : 0);
    }
}

TEST(CaptureProducer, AFallbackSwitchIsReportedOnceWithItsReason) {
    // A wrapper that describes itself as switched from its second capture on.
    struct SwitchingSource : CountingSource {
        uint32_t reason;
        explicit SwitchingSource(uint32_t r) : CountingSource(nullptr), reason(r) {}
        BackendDescription describe() const override {
            BackendDescription d{counter >= 2 ? 2u : 1u, 0, false, reason, 0, 0};
            d.switched = counter >= 2;
            return d;
        }
    };
    struct Case {
        FallbackReason reason;
        uint32_t state;  // the report: switch kind | capture step
    } cases[] = {{FallbackReason::kBlack, 0x505}, {FallbackReason::kPointerStale, 0x605}};
    for (const auto& c : cases) {
        Harness h;
        struct Services : Harness::Services {
            uint32_t reason;
            Services(Harness& harness, uint32_t r) : Harness::Services(harness), reason(r) {}
            std::unique_ptr<FrameSource> makeSource(const DisplayTarget&, bool, bool) override {
                return std::make_unique<SwitchingSource>(reason);
            }
        };
        DiagnosticQueue queue;
        CaptureOptions options = h.options();
        options.services = std::make_unique<Services>(h, static_cast<uint32_t>(c.reason));
        options.diagnostics = &queue;
        NativeCaptureProducer producer(std::move(options));
        CapturedFrame f;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(takeWithin(producer, f, 2s));
        producer.stop();
        int switches = 0;
        for (const std::string& line : workerStates(queue)) {
            if (line.find("\"state\":" + std::to_string(c.state)) != std::string::npos)
                ++switches;
        }
        EXPECT_EQ(switches, 1) << c.state;
    }
}

// A display whose changes the test makes: the source reports damage only after change().
struct DamageFixture {
    std::mutex mutex;
    std::condition_variable changed;
    bool damaged = false;
    bool waiting = false;  // the worker waits for damage now
    int waits = 0;
    int captures = 0;
    std::atomic<unsigned> stillLimitMs{0};

    void change() {
        std::lock_guard lock(mutex);
        damaged = true;
        changed.notify_all();
    }
    // Waits until the worker waits for damage and has copied `count` pictures.
    bool idleAfter(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return waiting && captures == count; });
    }

    struct Source : FrameSource {
        DamageFixture& f;
        explicit Source(DamageFixture& fixture) : f(fixture) {}
        BackendDescription describe() const override { return {1, 0, false, 0, 0, 0}; }
        // Like the X11 source: damage or the time ends the wait, and so does the wake
        // descriptor (looked at every millisecond here).
        bool waitForDamage(uint64_t timeoutMs, const std::function<bool()>&, int wakeFd) override {
            std::unique_lock lock(f.mutex);
            f.waiting = true;
            ++f.waits;
            f.changed.notify_all();
            const auto until = std::chrono::steady_clock::now() + 1ms * timeoutMs;
            while (!f.damaged && std::chrono::steady_clock::now() < until) {
                pollfd wake{wakeFd, POLLIN, 0};
                if (wakeFd >= 0 && ::poll(&wake, 1, 0) > 0)
                    break;
                f.changed.wait_for(lock, 1ms);
            }
            f.waiting = false;
            return f.damaged;
        }
        bool capture(std::span<uint32_t> pixels, const std::function<bool()>&) override {
            std::lock_guard lock(f.mutex);
            f.damaged = false;
            ++f.captures;
            std::fill(pixels.begin(), pixels.end(), 0xFF000000u | uint32_t(f.captures));
            return true;
        }
    };
    struct Services : CaptureServices {
        DamageFixture& f;
        explicit Services(DamageFixture& fixture) : f(fixture) {}
        std::unique_ptr<FrameSource> makeSource(const DisplayTarget&, bool, bool) override {
            return std::make_unique<Source>(f);
        }
        DisplayTarget lookUp(const DisplayTarget& t) override { return t; }
        CursorState readCursor() override { return {}; }
        bool fallbackTestSwitch(int64_t) override { return false; }
    };
    CaptureOptions options(unsigned intervalMs, unsigned limitMs) {
        stillLimitMs = limitMs;
        CaptureOptions o;
        o.target = {"fixture", {0, 0, 8, 4}, true};
        o.frameInterval = [intervalMs] { return intervalMs; };
        o.stillLimit = [this] { return stillLimitMs.load(); };
        o.services = std::make_unique<Services>(*this);
        return o;
    }
};

// With damage reports, a still display costs no capture; the first change after a quiet moment is
// captured at once, not at the next tick of the interval; steady changes are still paced by it.
TEST(CaptureProducer, CapturesFollowDamageWithinTheInterval) {
    DamageFixture f;
    NativeCaptureProducer producer(f.options(100, 60'000));
    CapturedFrame frame;
    ASSERT_TRUE(takeWithin(producer, frame, 2s));
    // Quiet for more than five intervals: still the one capture.
    ASSERT_TRUE(f.idleAfter(1));
    const auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 500ms)
        ASSERT_FALSE(producer.take(frame, 50));
    EXPECT_EQ(producer.captures(), 1u);

    const auto changedAt = std::chrono::steady_clock::now();
    f.change();
    ASSERT_TRUE(takeWithin(producer, frame, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 50ms);
    EXPECT_EQ((*frame.pixels)[0], 0xFF000002u);

    // A change at once after a capture waits for the interval.
    f.change();
    const uint64_t secondStart = frame.captureStartUs;
    ASSERT_TRUE(takeWithin(producer, frame, 2s));
    EXPECT_GE(frame.captureStartUs - secondStart, 100'000u);
}

// The still limit is the longest a display goes without a capture. A worker waiting on a long
// limit reads a shorter one when woken, and a stop ends its wait at once.
TEST(CaptureProducer, AStillDisplayIsCapturedAgainAtTheStillLimit) {
    DamageFixture f;
    NativeCaptureProducer producer(f.options(15, 300));
    CapturedFrame first;
    CapturedFrame second;
    ASSERT_TRUE(takeWithin(producer, first, 2s));
    ASSERT_TRUE(takeWithin(producer, second, 2s));
    EXPECT_GE(second.captureStartUs - first.captureStartUs, 300'000u);
    EXPECT_LT(second.captureStartUs - first.captureStartUs, 1'000'000u);

    // A minute's limit: the worker waits in one piece, no turn while the display is still.
    f.stillLimitMs = 60'000;
    std::this_thread::sleep_for(300ms);  // the worker's next wait reads the minute
    const int captures = static_cast<int>(producer.captures());
    ASSERT_TRUE(f.idleAfter(captures));
    int waits = 0;
    {
        std::lock_guard lock(f.mutex);
        waits = f.waits;
    }
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard lock(f.mutex);
        EXPECT_EQ(f.waits, waits);
    }
    f.stillLimitMs = 100;
    const auto wokenAt = std::chrono::steady_clock::now();
    producer.wake();
    ASSERT_TRUE(takeWithin(producer, second, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - wokenAt, 1s);

    f.stillLimitMs = 60'000;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(f.idleAfter(static_cast<int>(producer.captures())));
    const auto stopAt = std::chrono::steady_clock::now();
    producer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
}

TEST(CaptureProducer, PaceIntervalIsClamped) {
    struct Case {
        std::function<unsigned()> callback;
        unsigned interval;
    } cases[] = {
        {{}, 33}, {[] { return 5u; }, 15}, {[] { return 5000u; }, 1000}, {[] { return 67u; }, 67}};
    for (const auto& c : cases)
        EXPECT_EQ(NativeCaptureProducer::paceInterval(c.callback), c.interval);
}

TEST(CaptureProducer, StopWithHeldFramesJoinsPromptly) {
    Harness h;
    auto producer = std::make_unique<NativeCaptureProducer>(h.options());
    CapturedFrame a, b, c;
    ASSERT_TRUE(takeWithin(*producer, a, 2s));
    ASSERT_TRUE(takeWithin(*producer, b, 2s));
    ASSERT_TRUE(takeWithin(*producer, c, 2s));  // all three buffers held by the session
    const auto start = std::chrono::steady_clock::now();
    producer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// A pointer reader whose handle turns readable when the test moves the pointer, and that asks to
// be read again only after a minute: the watcher must follow the handle.
struct HandleCursor : CursorReader {
    struct Shared {
        WakeSignal moved;
        std::atomic<int32_t> x{0};
        std::atomic<int> failuresLeft{0};
        std::atomic<int> opened{0};
    };
    Shared& shared;
    explicit HandleCursor(Shared& s) : shared(s) {}
    CursorState read() override {
        shared.moved.clear();
        if (shared.failuresLeft > 0) {
            --shared.failuresLeft;
            throw GdiCaptureError(6);
        }
        return {shared.x.load(), 7, true};
    }
    int changeHandle() const override { return shared.moved.fd(); }
    uint64_t readAgainMs() const override { return 60'000; }
};

TEST(CursorWatcher, FollowsTheReadersHandleAndReopensAFailedReader) {
    HandleCursor::Shared shared;
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    auto watcher = std::make_unique<CursorWatcher>(
        [&] {
            ++shared.opened;
            return std::make_unique<HandleCursor>(shared);
        },
        [&] {
            std::lock_guard lock(mutex);
            ++changes;
            changed.notify_all();
        });
    const auto awaitChanges = [&](int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return changes >= n; });
    };
    ASSERT_TRUE(awaitChanges(1));
    ASSERT_TRUE(watcher->latest());
    EXPECT_EQ(watcher->latest()->x, 0);

    // A move is seen through the handle, long before the reader's minute.
    shared.x = 40;
    const auto movedAt = std::chrono::steady_clock::now();
    shared.moved.signal();
    ASSERT_TRUE(awaitChanges(2));
    EXPECT_LT(std::chrono::steady_clock::now() - movedAt, 1s);
    EXPECT_EQ(watcher->latest()->x, 40);

    // A reader that fails: no reading meanwhile, then a new reader reads again.
    shared.failuresLeft = 1;
    shared.moved.signal();
    ASSERT_TRUE(awaitChanges(3));
    ASSERT_TRUE(awaitChanges(4));
    EXPECT_EQ(shared.opened.load(), 2);
    ASSERT_TRUE(watcher->latest());
    EXPECT_EQ(watcher->latest()->x, 40);

    const auto stopAt = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
}

TEST(ScaleToHeight, PointSamplesPixelsAndCursor) {
    CapturedFrame f;
    auto pixels = std::make_shared<std::vector<uint32_t>>(400 * 300);
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x)
            (*pixels)[y * 400 + x] = y << 16 | x;
    f.pixels = pixels;
    f.width = 400;
    f.height = 300;
    f.cursorX = 399;
    f.cursorY = 150;
    scaleToHeight(f, 150);
    EXPECT_EQ(f.width, 200u);
    EXPECT_EQ(f.height, 150u);
    EXPECT_EQ((*f.pixels)[10 * 200 + 7], (20u << 16) | 14u);
    EXPECT_EQ(f.cursorX, 199);
    EXPECT_EQ(f.cursorY, 75);  // 150 * 149 / 299 = 74.75 -> 75
    scaleToHeight(f, 0);
    scaleToHeight(f, 150);
    EXPECT_EQ(f.height, 150u);
}

TEST(CapturedFrameHolder, LeasesMatchingFramesAndReportsCursorChangesOnly) {
    CapturedFrameHolder holder(8, 4, 10);
    EXPECT_THROW(holder.encodeTiles(false, 1, false, 86), std::runtime_error);
    // Before any lease, without a pointer source: one hidden report, then nothing.
    const Bytes hidden = holder.cursorPacket(4);
    ASSERT_EQ(hidden.size(), 48u);
    EXPECT_EQ(hidden[40], 0);
    EXPECT_TRUE(holder.cursorPacket(4).empty());
    CapturedFrame f;
    f.pixels = std::make_shared<std::vector<uint32_t>>(32, 0xFF112233u);
    f.width = 8;
    f.height = 4;
    f.cursorX = 2;
    f.cursorY = 1;
    f.cursorVisible = true;
    holder.lease(f);
    EXPECT_FALSE(holder.encodeTiles(false, 1, false, 86).empty());
    EXPECT_EQ(holder.sequence(), 12u);
    const Bytes cursor = holder.cursorPacket(5);
    ASSERT_EQ(cursor.size(), 48u);
    EXPECT_EQ(cursor[5], 3);
    EXPECT_EQ(loadBe64(cursor.data() + 8), 13u);
    EXPECT_EQ(loadBe32(cursor.data() + 32), 2u);
    EXPECT_EQ(cursor[40], 1);
    EXPECT_TRUE(holder.cursorPacket(6).empty());
    CapturedFrame wrong = f;
    wrong.pixels = std::make_shared<std::vector<uint32_t>>(33);
    EXPECT_THROW(holder.lease(wrong), std::runtime_error);
}

}  // namespace
}  // namespace qb

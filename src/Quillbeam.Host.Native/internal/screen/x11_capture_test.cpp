// The X11 backends against a private Xvfb: RandR monitors, XShm and plain capture of a known
// picture, XDamage, the cursor, and the capture worker on a real display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/wake_signal.h"
#include "platform/x11_platform.h"
#include "screen/capture_producer.h"
#include "screen/cursor.h"
#include "screen/displays.h"
#include "screen/frame_source.h"
#include "screen/x11_backends.h"
#include "screen/xvfb_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qb {
namespace {

// The fixture starts one private Xvfb server for the whole suite and keeps one Xlib connection for
// drawing and RandR setup. The code under test opens its own connections, so every change made
// here must be flushed before it can be seen.
class X11Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::XvfbServer;
        if (!server_->start(kWidth, kHeight))
            GTEST_SKIP() << "Xvfb not available";
        // A null name opens the display named by DISPLAY. If the server failed to start, this line
        // is never reached and display_ stays null.
        display_ = XOpenDisplay(nullptr);
    }
    // The drawing connection is closed before the server object is deleted.
    static void TearDownTestSuite() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
        display_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    // Both a skip in SetUpTestSuite and a failed XOpenDisplay leave display_ null, so each test
    // skips here as well.
    void SetUp() override {
        if (display_ == nullptr)
            GTEST_SKIP() << "Xvfb not available";
    }

    // Fills a rectangle of the root window; colour is 0xRRGGBB.
    static void fill(int x, int y, int w, int h, unsigned long colour) {
        // The colour is used directly as the pixel value. On the 24-bit TrueColor root, the copy
        // then reads it back as 0xFF plus the same RGB, for example 0x204060 becomes 0xFF204060.
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        XSetForeground(display_, gc, colour);
        XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, w, h);
        XFreeGC(display_, gc);
        // The sources capture over other connections, so without this round trip the fill could
        // still sit unsent in this client's buffer when they copy.
        XSync(display_, False);
    }

    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 768;
    static test::XvfbServer* server_;
    static Display* display_;
};
test::XvfbServer* X11Capture::server_ = nullptr;
Display* X11Capture::display_ = nullptr;

TEST_F(X11Capture, MonitorsComeFromRandR) {
    X11Platform platform;
    const auto displays = platform.enumerateDisplays();
    // With no monitors set by a client, the server reports a single monitor covering the whole
    // screen.
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].rect, (DisplayRect{0, 0, kWidth, kHeight}));

    // Two monitors side by side: the list follows, and a display found by name keeps its rect.
    Window root = DefaultRootWindow(display_);
    // Zero outputs make these monitors that the client defines itself. They are deleted again
    // right after enumerating, before any expectation, so the later tests still see one monitor.
    XRRMonitorInfo* left = XRRAllocateMonitor(display_, 0);
    left->name = XInternAtom(display_, "QB-LEFT", False);
    left->x = 0;
    left->y = 0;
    left->width = 600;
    left->height = kHeight;
    left->primary = False;
    left->mwidth = left->mheight = 100;
    XRRMonitorInfo* right = XRRAllocateMonitor(display_, 0);
    right->name = XInternAtom(display_, "QB-RIGHT", False);
    right->x = 600;
    right->y = 100;
    right->width = kWidth - 600;
    // The right monitor's x 600, y 100, width 424 and height 400 give edges {600, 100, 1024, 500},
    // because x11Displays adds the width and height to the origin.
    right->height = 400;
    right->primary = True;
    right->mwidth = right->mheight = 100;
    XRRSetMonitor(display_, root, left);
    XRRSetMonitor(display_, root, right);
    XSync(display_, False);
    const auto two = platform.enumerateDisplays();
    XRRDeleteMonitor(display_, root, left->name);
    XRRDeleteMonitor(display_, root, right->name);
    XSync(display_, False);
    XRRFreeMonitors(left);
    XRRFreeMonitors(right);

    DisplayTarget wantedRight;
    for (const auto& d : two) {
        if (d.name == "QB-RIGHT")
            wantedRight = d;
    }
    EXPECT_EQ(wantedRight.rect, (DisplayRect{600, 100, kWidth, 500}));
    EXPECT_TRUE(wantedRight.primary);
    // With no name asked for, the test expects the primary monitor, which here is the second one
    // set rather than the first.
    EXPECT_EQ(chooseInitialFrom(two, "").name, "QB-RIGHT");
}

TEST_F(X11Capture, ShmAndPlainCaptureTheSamePicture) {
    fill(0, 0, kWidth, kHeight, 0x204060);
    fill(100, 50, 30, 20, 0xFF8000);
    // A display whose rectangle starts inside the screen: offsets must be applied.
    const DisplayTarget target{"test", {64, 32, 64 + 320, 32 + 200}, true};
    std::vector<uint32_t> shm(320 * 200);
    std::vector<uint32_t> plain(320 * 200);
    auto shmSource = makeX11ShmSource(target);
    auto plainSource = makeX11FallbackSource(target, true);
    EXPECT_EQ(shmSource->describe().kind, 1u);
    EXPECT_EQ(plainSource->describe().kind, 4u);
    EXPECT_EQ(makeX11FallbackSource(target, false)->describe().kind, 2u);
    ASSERT_TRUE(shmSource->capture(shm, {}));
    ASSERT_TRUE(plainSource->capture(plain, {}));
    EXPECT_EQ(shm, plain);
    EXPECT_EQ(shm[0], 0xFF204060u);
    // The orange block spans x 100 to 129 and y 50 to 69. Its first corner is index 18 * 320 + 36
    // = 5796, its last corner is (69, 129), and row 70 is background again.
    EXPECT_EQ(shm[(50 - 32) * 320 + (100 - 64)], 0xFFFF8000u);
    EXPECT_EQ(shm[(69 - 32) * 320 + (129 - 64)], 0xFFFF8000u);
    EXPECT_EQ(shm[(70 - 32) * 320 + (129 - 64)], 0xFF204060u);
    // Ten elements do not match 320 * 200 = 64000, so the size check throws before anything is
    // copied.
    EXPECT_THROW(shmSource->capture(std::span<uint32_t>(shm.data(), 10), {}), std::runtime_error);
}

TEST_F(X11Capture, DamageTellsWhetherTheScreenChanged) {
    const DisplayTarget target{"test", {0, 0, kWidth, kHeight}, true};
    auto source = makeX11ShmSource(target);
    std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
    ASSERT_TRUE(source->capture(pixels, {}));
    // The first capture always counts as damaged, because no earlier picture exists.
    EXPECT_TRUE(source->hasDamage());  // the first picture
    source->capture(pixels, {});
    EXPECT_FALSE(source->hasDamage());
    fill(10, 10, 5, 5, 0x00FF00);
    source->capture(pixels, {});
    EXPECT_TRUE(source->hasDamage());
    EXPECT_EQ(pixels[12 * kWidth + 12], 0xFF00FF00u);
    source->capture(pixels, {});
    EXPECT_FALSE(source->hasDamage());

    // Waiting for damage: a still screen times out; a change ends the wait, and the next capture
    // has it.
    EXPECT_FALSE(source->waitForDamage(100, {}, -1));
    fill(20, 20, 5, 5, 0x0000FF);
    const auto start = std::chrono::steady_clock::now();
    // The poll wakes on the damage event, so the wait ends long before its 5 s limit.
    EXPECT_TRUE(source->waitForDamage(5000, {}, -1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    source->capture(pixels, {});
    EXPECT_TRUE(source->hasDamage());
    EXPECT_EQ(pixels[22 * kWidth + 22], 0xFF0000FFu);
    EXPECT_FALSE(source->waitForDamage(50, {}, -1));

    // The wake descriptor ends a long wait without damage; a cancel then throws.
    WakeSignal wake;
    // The wake is signalled before the wait, so the descriptor is readable at once. With no
    // damage, the wait returns false instead of running its 60 s.
    wake.signal();
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_FALSE(source->waitForDamage(60'000, {}, wake.fd()));
    EXPECT_LT(std::chrono::steady_clock::now() - woken, std::chrono::seconds(1));
    bool cancelled = false;
    // std::exchange makes the first cancel check, on entry, return false. The second check, made
    // after the wake descriptor polls readable, returns true, so CaptureCancelled is thrown.
    EXPECT_THROW(source->waitForDamage(
                     60'000, [&] { return std::exchange(cancelled, true); }, wake.fd()),
                 CaptureCancelled);
}

TEST_F(X11Capture, ResilientSourceStaysOnShmForARealPictureAndForcedUsesPlain) {
    fill(0, 0, kWidth, kHeight, 0x808080);
    const DisplayTarget target{"test", {0, 0, kWidth, kHeight}, true};
    auto normal = createX11FrameSource(target, false);
    auto forced = createX11FrameSource(target, true);
    std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
    ASSERT_TRUE(normal->capture(pixels, {}));
    // After a real capture, the resilient wrapper still reports the XShm kind rather than the
    // plain fallback kind.
    EXPECT_EQ(normal->describe().kind, 1u);
    EXPECT_EQ(forced->describe().kind, 4u);
}

TEST_F(X11Capture, CursorAndWorkerOnTheRealDisplay) {
    // The pointer is warped without any device, and the sync makes the move visible to the
    // platform's own connection.
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 321, 123);
    XSync(display_, False);
    X11Platform platform;
    const CursorState cursor = platform.openCursorReader()->read();
    EXPECT_EQ(cursor.x, 321);
    EXPECT_EQ(cursor.y, 123);
    EXPECT_TRUE(cursor.showing);

    fill(0, 0, kWidth, kHeight, 0x102030);
    CaptureOptions options;
    options.target = chooseInitialFrom(platform.enumerateDisplays(), "");
    options.services = platform.openCapture();
    const std::unique_ptr<NativeDesktopApi> desktop = platform.openDesktopAccess();
    options.desktopApi = desktop.get();
    NativeCaptureProducer producer(std::move(options));
    CapturedFrame frame;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool got = false;
    // Each take waits up to 100 ms; the loop gives the worker 5 s to deliver its first frame.
    while (!got && std::chrono::steady_clock::now() < until)
        got = producer.take(frame, 100);
    ASSERT_TRUE(got);
    EXPECT_EQ(frame.width, uint32_t(kWidth));
    // Pixel 5 of the first row is background, so it reads 0x102030 with alpha 255 added.
    EXPECT_EQ((*frame.pixels)[5], 0xFF102030u);
    EXPECT_EQ(frame.cursorX, 321);
    EXPECT_TRUE(frame.cursorVisible);
    EXPECT_FALSE(frame.secureDesktop);
}

// The worker on a still display blocks until the display changes: a change after a quiet longer
// than the worker's display checks is captured at once, and a stop ends the wait promptly.
TEST_F(X11Capture, AStillDisplayHoldsTheWorkerUntilItChanges) {
    fill(0, 0, kWidth, kHeight, 0x203040);
    X11Platform platform;
    CaptureOptions options;
    options.target = chooseInitialFrom(platform.enumerateDisplays(), "");
    options.services = platform.openCapture();
    // Frames are wanted every 15 ms, but the 60 s still limit keeps the worker from capturing
    // during the quiet that follows.
    options.frameInterval = [] { return 15u; };
    options.stillLimit = [] { return 60'000u; };
    auto producer = std::make_unique<NativeCaptureProducer>(std::move(options));
    const auto takeFor = [&](CapturedFrame& frame, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (producer->take(frame, 100))
                return true;
        }
        return false;
    };
    CapturedFrame frame;
    ASSERT_TRUE(takeFor(frame, std::chrono::seconds(5)));
    // The 300 ms pause lets captures already under way finish; the count must then stay unchanged
    // through 2.5 s of stillness.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t captures = producer->captures();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(producer->captures(), captures);

    fill(40, 40, 8, 8, 0xC08020);
    const auto changedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(takeFor(frame, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, std::chrono::seconds(1));
    // Point (44, 44) lies inside the 8 by 8 block drawn at (40, 40).
    EXPECT_EQ((*frame.pixels)[44 * size_t{kWidth} + 44], 0xFFC08020u);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopAt = std::chrono::steady_clock::now();
    // Destroying the producer stops a worker that is blocked in a wait lasting up to 60 s; it must
    // return within a second.
    producer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(1));
}

}  // namespace
}  // namespace qb

// The two platforms: the synthetic one as the headless host uses it, and the X11 one against a
// private Xvfb (its X error registry, and a capture worker's reuse of its connection).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "input/native_desktop_api.h"
#include "platform/platform_factory.h"
#include "platform/synthetic_platform.h"
#include "platform/x11_connection.h"
#include "platform/x11_platform.h"
#include "screen/capture_producer.h"
#include "screen/capture_test_support.h"
#include "screen/x11_backends.h"
#include "screen/xvfb_fixture.h"

#include <X11/Xlib.h>

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(SyntheticPlatform, FixturesWithoutPointerDesktopOrTestingSwitch) {
    for (const bool noise : {false, true}) {
        const std::unique_ptr<Platform> platform = createPlatform({true, noise});
        ASSERT_NE(dynamic_cast<SyntheticPlatform*>(platform.get()), nullptr);
        const std::vector<DisplayTarget> displays = platform->enumerateDisplays();
        EXPECT_EQ(displays, syntheticDisplays());
        EXPECT_EQ(platform->openDesktopAccess(), nullptr);
        EXPECT_FALSE(platform->openCursorReader()->read().showing);

        const std::unique_ptr<CaptureServices> capture = platform->openCapture();
        EXPECT_FALSE(capture->fallbackTestSwitch(0));
        EXPECT_EQ(capture->lookUp(displays[1]), displays[1]);
        const auto source = capture->makeSource(displays[0], false, true);
        EXPECT_EQ(source->describe().kind, uint32_t(BackendKind::kSynthetic));
        std::vector<uint32_t> pixels(size_t(displays[0].rect.width() * displays[0].rect.height()));
        ASSERT_TRUE(source->capture(pixels, {}));
        // The noise flag reaches the source: one colour without it, varying pixels with it.
        EXPECT_EQ(pixels[0] != pixels[1], noise);
    }
}

class X11PlatformTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::XvfbServer;
        if (!server_->start(640, 480)) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr)
            GTEST_SKIP() << "Xvfb not available";
    }
    static test::XvfbServer* server_;
};
test::XvfbServer* X11PlatformTest::server_ = nullptr;

TEST_F(X11PlatformTest, FactoryPicksX11WithoutConnecting) {
    const std::unique_ptr<Platform> platform = createPlatform({false, true});
    const auto* x11 = dynamic_cast<X11Platform*>(platform.get());
    ASSERT_NE(x11, nullptr);
    EXPECT_EQ(x11->connectionsOpened(), 0u);
    EXPECT_NE(platform->openDesktopAccess(), nullptr);
}

TEST_F(X11PlatformTest, AnXErrorStaysWithItsConnectionAndNeverEndsTheProcess) {
    X11Connection failing;
    X11Connection bystander;
    // A window that does not exist: BadWindow, which Xlib's default handler would exit on.
    XMapWindow(failing.display(), 0x1fffffff);
    XSync(bystander.display(), False);
    const X11Errors errors = failing.syncErrors();
    EXPECT_EQ(errors.count, 1u);
    EXPECT_EQ(errors.lastCode, BadWindow);
    EXPECT_FALSE(bystander.syncErrors());
    EXPECT_FALSE(failing.takeErrors());  // taken once
    // The failing connection still works.
    EXPECT_FALSE(failing.syncErrors());
    XMapWindow(bystander.display(), 0x1ffffffe);
    EXPECT_TRUE(bystander.syncErrors());
    EXPECT_FALSE(failing.syncErrors());
}

TEST_F(X11PlatformTest, ALostServerFailsItsConnectionWithoutEndingTheProcess) {
    const std::string shared = std::getenv("DISPLAY");
    test::XvfbServer doomed;
    ASSERT_TRUE(doomed.start(64, 64));  // points DISPLAY at itself
    X11Connection lost;
    setenv("DISPLAY", shared.c_str(), 1);
    X11Connection bystander;
    EXPECT_EQ(x11Displays(lost).size(), 1u);
    doomed.stop();
    EXPECT_TRUE(lost.syncErrors().lost);
    EXPECT_THROW(x11Displays(lost), std::runtime_error);
    EXPECT_TRUE(lost.takeErrors().lost);  // stays lost
    EXPECT_FALSE(bystander.syncErrors());
    EXPECT_EQ(x11Displays(bystander).size(), 1u);
}

TEST_F(X11PlatformTest, CaptureWorkerLooksDisplaysUpOverOneConnection) {
    X11Platform platform;
    CaptureOptions options;
    options.target = chooseInitialFrom(platform.enumerateDisplays(), "");
    options.services = platform.openCapture();
    options.frameInterval = [] { return 15u; };
    const std::unique_ptr<NativeDesktopApi> desktop = platform.openDesktopAccess();
    options.desktopApi = desktop.get();
    const uint64_t before = platform.connectionsOpened();
    {
        NativeCaptureProducer producer(std::move(options));
        CapturedFrame frame;
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(takeWithin(producer, frame, 5s));
    }
    // One connection for the worker's lookups and pointer reads, the XShm source's own, and at most
    // the fallback source's if a probe ran: not two per frame.
    EXPECT_LE(platform.connectionsOpened() - before, 3u);
}

}  // namespace
}  // namespace qb

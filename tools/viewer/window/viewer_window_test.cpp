// The viewer window against the real host (synthetic displays, or a private Xvfb whose input an X
// client records) and the real qb-broker on loopback, on Qt's offscreen platform: the test types
// into the window's form, plays the person at the host through the host's C interface and looks
// at the window's picture and messages.
#include "viewer_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "input/x11_input_recorder.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "screen_view.h"

// Last: Xlib's macros would break the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qb::viewer {
namespace {

using namespace std::chrono_literals;

// Keeps the window's event loop running while waiting.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        QTest::qWait(10);
    }
    return condition();
}

class ViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &e2e::sharedBroker();
        e2e::brokerControl(*broker_, "faults/clear", "null");
        e2e::brokerControl(*broker_, "relay-faults", "{\"carrier\":\"all\"}");
    }

    void TearDown() override {
        window_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
    }

    void registerHost() {
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // A host's start makes an RSA key and a password verifier: slow on a loaded machine.
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }, 90s));
        HostCredentials credentials{};
        credentials.recordSize = sizeof credentials;
        ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
        hostId_ = credentials.hostId;
        password_ = credentials.password;
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    void openWindow(const std::string& brokerUrl, const std::string& caFile = {}) {
        ViewerWindow::Options options;
        options.brokerUrl = QString::fromStdString(brokerUrl);
        options.caFile = QString::fromStdString(caFile);
        options.hostId = QString::fromStdString(hostId_);
        window_ = std::make_unique<ViewerWindow>(options);
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    // Fills the form and presses Connect.
    void connectWith(const std::string& password, bool control) {
        child<QLineEdit>("passwordField")->setText(QString::fromStdString(password));
        child<QCheckBox>("controlBox")->setChecked(control);
        QTest::mouseClick(child<QPushButton>("connectButton"), Qt::LeftButton);
    }

    // The person at the host answers the request once asked; false when the host never asked.
    bool answer(bool allow) {
        if (!waitFor([&] { return status().state == QB_STATE_CONSENT; }))
            return false;
        const HostStatus pending = status();
        return decideRequest(handle_, pending.requestToken, pending.requestedCapabilities,
                             allow ? 1 : 0) == QB_STATUS_OK;
    }

    bool connected() {
        return window_->controller().state() == ViewerController::State::kConnected;
    }

    // Connects with the host's password and the person's approval; the first frame is shown.
    void connectAndAllow(bool control) {
        connectWith(password_, control);
        ASSERT_TRUE(answer(true)) << message().toStdString();
        ASSERT_TRUE(waitFor([&] { return connected(); })) << message().toStdString();
        ASSERT_TRUE(waitFor([&] { return !view().picture().isNull(); }));
    }

    template <class T>
    T* child(const char* name) {
        T* found = window_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString message() { return child<QLabel>("messageLabel")->text(); }
    ScreenView& view() { return window_->screenView(); }

    broker::test::BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::string hostId_ = "123-456-789";
    std::string password_;
    std::unique_ptr<ViewerWindow> window_;
};

TEST_F(ViewerWindowTest, ADenialShowsItsPossibleCausesAndTheHostsStopEndsTheSession) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(registerHost());
    ASSERT_NO_FATAL_FAILURE(openWindow(broker_->httpUrl()));

    // A wrong password and the person's "Deny" read the same: the viewer cannot know which, and
    // the host does not tell a guesser that the password was wrong.
    for (const bool wrongPassword : {true, false}) {
        SCOPED_TRACE(wrongPassword ? "wrong password" : "denied");
        connectWith(wrongPassword ? password_ + "x" : password_, true);
        if (!wrongPassword) {
            ASSERT_TRUE(answer(false));
        }
        ASSERT_TRUE(waitFor(
            [&] { return window_->controller().state() == ViewerController::State::kEnded; }));
        const QString text = message();
        EXPECT_TRUE(text.contains(QStringLiteral("denied the request"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("a wrong password"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("declined"))) << text.toStdString();
        EXPECT_TRUE(child<QLineEdit>("passwordField")->isEnabled());
    }

    // Allowed: the screen shows, in the window's aspect; the host's stop ends it with a message.
    ASSERT_NO_FATAL_FAILURE(connectAndAllow(false));
    const QRectF shown = view().pictureRect();
    const QSize picture = view().picture().size();
    EXPECT_NEAR(shown.width() / shown.height(), double(picture.width()) / picture.height(), 0.01);
    EXPECT_TRUE(shown.width() == view().width() || shown.height() == view().height());
    EXPECT_TRUE(waitFor(
        [&] { return child<QLabel>("statusLabel")->text().contains(QStringLiteral("frames/s")); }));

    // The display menu lists both displays and switches to the other; the quality menu asks for
    // a level and shows what the host then states.
    QMenu* displays = child<QMenu>("displayMenu");
    ASSERT_TRUE(waitFor([&] { return displays->isEnabled() && displays->actions().size() == 2; }));
    QAction* other = displays->actions().at(displays->actions().at(0)->isChecked() ? 1 : 0);
    other->trigger();
    EXPECT_TRUE(waitFor([&] { return view().picture().size() == QSize(800, 450); }))
        << view().picture().width() << "x" << view().picture().height();
    QMenu* quality = child<QMenu>("qualityMenu");
    ASSERT_TRUE(quality->isEnabled());
    QSignalSpy stated(&window_->controller(), &ViewerController::settingsChanged);
    quality->actions().at(1)->trigger();  // level 2
    ASSERT_TRUE(waitFor([&] { return !stated.isEmpty(); }));
    EXPECT_EQ(stated.last().at(0).toInt(), 2);
    EXPECT_TRUE(quality->actions().at(1)->isChecked());

    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(waitFor([&] { return !connected(); }));
    EXPECT_EQ(message(), QStringLiteral("The host ended the session."));
}

TEST_F(ViewerWindowTest, UnreachableAndUntrustedBrokersAreNamed) {
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        const char* expected;
    } const cases[] = {
        {"closed port", "http://127.0.0.1:1", "", "broker unreachable at http://127.0.0.1:1"},
        {"untrusted certificate", broker_->httpsUrl(), "",
         "is not trusted: pass the broker's certificate in the CA file field"},
        {"unreadable certificate file", broker_->httpsUrl(), "/nonexistent/ca.pem",
         "could not be read as PEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openWindow(c.url, c.caFile));
        connectWith("secret", false);
        ASSERT_TRUE(waitFor(
            [&] { return window_->controller().state() == ViewerController::State::kEnded; }));
        EXPECT_TRUE(message().contains(QString::fromLatin1(c.expected), Qt::CaseInsensitive))
            << message().toStdString();
    }
}

// The real desktop: a private Xvfb with a known picture.
class X11ViewerWindowTest : public ViewerWindowTest {
protected:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    void SetUp() override {
        ViewerWindowTest::SetUp();
        if (!server_.start(kWidth, kHeight))
            GTEST_SKIP() << "Xvfb not available";
        ::setenv("DISPLAY", server_.display().c_str(), 1);
        display_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(display_, nullptr);
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        for (int y = 0; y < kHeight; y += 4) {
            for (int x = 0; x < kWidth; x += 4) {
                XSetForeground(
                    display_, gc,
                    ((x * 7 + y * 3) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | ((x + y * 5) & 0xFF));
                XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, 4, 4);
            }
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    void TearDown() override {
        ViewerWindowTest::TearDown();
        recorder_.reset();
        if (display_ != nullptr)
            XCloseDisplay(display_);
        server_.stop();
    }

    // The first difference between the view's picture at 100 % and the X screen, or "".
    std::string differenceFromScreen() {
        const QRect at = view().pictureRect().toRect();
        if (at.size() != QSize(kWidth, kHeight)) {
            std::string shownAt = "picture shown at ";
            shownAt += std::to_string(at.width());
            shownAt += 'x';
            shownAt += std::to_string(at.height());
            return shownAt;
        }
        const QImage shown = view().grab(at).toImage().convertToFormat(QImage::Format_RGB32);
        XImage* screen = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight,
                                   AllPlanes, ZPixmap);
        std::string difference;
        for (int y = 0; y < kHeight && difference.empty(); ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint32_t want = XGetPixel(screen, x, y) & 0xFFFFFF;
                const uint32_t got = shown.pixel(x, y) & 0xFFFFFF;
                if (want != got) {
                    difference = "pixel ";
                    difference += std::to_string(x);
                    difference += ',';
                    difference += std::to_string(y);
                    break;
                }
            }
        }
        XDestroyImage(screen);
        return difference;
    }

    test::XvfbServer server_;
    Display* display_ = nullptr;
    std::unique_ptr<test::X11InputRecorder> recorder_;
};

TEST_F(X11ViewerWindowTest, TheCanvasIsTheHostsPicturePixelForPixelAtActualSize) {
    ASSERT_NO_FATAL_FAILURE(registerHost());
    ASSERT_NO_FATAL_FAILURE(openWindow(broker_->httpUrl()));
    ASSERT_NO_FATAL_FAILURE(connectAndAllow(false));
    child<QAction>("actualSizeAction")->setChecked(true);
    EXPECT_TRUE(waitFor([&] { return differenceFromScreen().empty(); })) << differenceFromScreen();

    // A change on the screen reaches the window, and only its area is painted anew.
    GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    XSetForeground(display_, gc, 0x3366CC);
    XFillRectangle(display_, DefaultRootWindow(display_), gc, 200, 100, 50, 40);
    XFreeGC(display_, gc);
    XSync(display_, False);
    EXPECT_TRUE(waitFor([&] { return differenceFromScreen().empty(); })) << differenceFromScreen();
}

TEST_F(X11ViewerWindowTest, AClickAndTypedTextArriveAtTheDesktopAndFocusLossReleasesKeys) {
    using Type = test::RecordedInput::Type;
    recorder_ = std::make_unique<test::X11InputRecorder>(server_.display());
    ASSERT_NO_FATAL_FAILURE(registerHost());
    ASSERT_NO_FATAL_FAILURE(openWindow(broker_->httpUrl()));
    ASSERT_NO_FATAL_FAILURE(connectAndAllow(true));
    child<QAction>("actualSizeAction")->setChecked(true);
    ASSERT_TRUE(waitFor([&] { return view().pictureRect().size() == QSizeF(kWidth, kHeight); }));

    // A left click on the picture's pixel (123, 45) is a click there on the desktop.
    const QPoint at = view().pictureRect().topLeft().toPoint() + QPoint(123, 45);
    QTest::mouseClick(&view(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kButtonRelease) >= 1; }));
    for (const test::RecordedInput& r : recorder_->events()) {
        if (r.type == Type::kButtonPress || r.type == Type::kButtonRelease) {
            EXPECT_EQ(r.button, 1u);
            EXPECT_EQ(r.x, 123);
            EXPECT_EQ(r.y, 45);
        }
    }

    // Typed text arrives letter for letter (the umlaut as text, the space as its key); Enter as
    // the Return key.
    recorder_->clear();
    view().setFocus();
    QTest::keyClicks(&view(), QStringLiteral("Hi w"));
    // A layout's letter: a key Qt knows by its text only.
    QTest::sendKeyEvent(QTest::Click, &view(), Qt::Key_unknown, QStringLiteral("ö"),
                        Qt::NoModifier);
    QTest::keyClicks(&view(), QStringLiteral("rld"));
    QTest::keyClick(&view(), Qt::Key_Return);
    ASSERT_TRUE(recorder_->waitUntil([&](const auto&) {
        return recorder_->count(Type::kKeyRelease) >= 9;
    })) << recorder_->typed();
    EXPECT_TRUE(recorder_->typed().starts_with("Hi wörld")) << recorder_->typed();
    bool returned = false;
    for (const test::RecordedInput& r : recorder_->events())
        returned = returned || (r.type == Type::kKeyPress && r.keysym == 0xff0d);
    EXPECT_TRUE(returned);

    // A key held while the view loses the focus is released on the desktop.
    recorder_->clear();
    QTest::keyPress(&view(), Qt::Key_Control);
    ASSERT_TRUE(
        recorder_->waitUntil([&](const auto&) { return recorder_->count(Type::kKeyPress) >= 1; }));
    view().clearFocus();
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kKeyRelease) >= 1; }));
    EXPECT_EQ(recorder_->events().back().keysym, 0xffe3u);  // Control_L
}

}  // namespace
}  // namespace qb::viewer

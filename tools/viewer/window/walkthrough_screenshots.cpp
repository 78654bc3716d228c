// Takes the README walk-through's pictures: the quick-support window sharing (ID and password
// shown), the viewer's form, the person's consent prompt, and the viewer showing the host's
// screen. Runs on a real X display (scripts/screenshots starts a private Xvfb for it): the
// quick-support window is shown there and the host captures that display; the viewer window is
// rendered without being shown, so the host's picture does not hold the viewer.
//
// usage: viewer_walkthrough_screenshots OUTPUT_DIR
#include <QApplication>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "broker_fixture.h"
#include "quick_host_window.h"
#include "screen_view.h"
#include "startup.h"
#include "translation.h"
#include "viewer_window.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        QTest::qWait(20);
    }
    return condition();
}

template <class T>
T& child(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        throw std::runtime_error(std::string("no ") + name);
    return *found;
}

void save(QWidget& widget, const std::string& path) {
    QTest::qWait(100);  // one more paint after the last change
    if (!widget.grab().save(QString::fromStdString(path), "PNG")) {
        std::string what = "cannot write ";
        what += path;
        throw std::runtime_error(what);
    }
    std::printf("%s\n", path.c_str());
}

// A plain desktop behind the window, so the host's picture looks like a screen.
class Desktop : public QWidget {
public:
    Desktop() {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, QColor(0x1f, 0x4e, 0x79));
        gradient.setColorAt(1, QColor(0x4f, 0x8a, 0x8b));
        painter.fillRect(rect(), gradient);
    }
};

void walkThrough(const qb::broker::test::BrokerProcess& broker, const std::string& out) {
    qb::quick::setEnglish(true);
    Desktop desktop;
    desktop.show();
    if (!QTest::qWaitForWindowExposed(&desktop))
        throw std::runtime_error("the desktop was not shown");

    const uint64_t handle = qb::quick::createWindowHost(broker.httpUrl());
    if (handle == 0)
        throw std::runtime_error("the host could not be created");
    qb::quick::QuickHostWindow host(
        handle, {broker.httpUrl(), std::string(), [](const QString& caption, const QString& text) {
                     std::fprintf(stderr, "message: %s: %s\n", qPrintable(caption),
                                  qPrintable(text));
                 }});
    host.move(80, 80);
    host.show();
    if (!QTest::qWaitForWindowExposed(&host))
        throw std::runtime_error("the window was not shown");
    QTest::mouseClick(&child<QWidget>(host, "startButton"), Qt::LeftButton);
    QLineEdit& id = child<QLineEdit>(host, "idField");
    QLineEdit& password = child<QLineEdit>(host, "passwordField");
    if (!waitFor([&] { return !id.text().isEmpty() && !password.text().isEmpty(); }))
        throw std::runtime_error("the host did not register");
    save(host, out + "/walkthrough-1-host.png");

    qb::viewer::ViewerWindow::Options options;
    options.brokerUrl = QString::fromStdString(broker.httpUrl());
    options.hostId = id.text();
    qb::viewer::ViewerWindow viewer(options);
    viewer.resize(1040, 720);
    viewer.setPassword(password.text());
    save(viewer, out + "/walkthrough-2-viewer-form.png");
    viewer.connectToHost();

    QWidget& allow = child<QWidget>(host, "allowButton");
    if (!waitFor([&] { return !allow.isHidden(); }))
        throw std::runtime_error("the request was not shown");
    save(host, out + "/walkthrough-3-consent.png");
    QTest::mouseClick(&allow, Qt::LeftButton);

    using State = qb::viewer::ViewerController::State;
    if (!waitFor([&] {
            return viewer.controller().state() == State::kConnected &&
                   !viewer.screenView().picture().isNull();
        }))
        throw std::runtime_error("the viewer did not connect");
    // The host's window settles in its session state, and its new picture arrives.
    const uint64_t frames = viewer.controller().framesApplied();
    waitFor([&] { return viewer.controller().framesApplied() > frames + 2; }, 5s);
    QTest::qWait(1500);
    viewer.controller().sampleStatistics();
    save(viewer, out + "/walkthrough-4-viewer.png");
    viewer.disconnectFromHost();
    waitFor([&] { return viewer.controller().state() == State::kEnded; }, 10s);
    QTest::mouseClick(&child<QWidget>(host, "stopButton"), Qt::LeftButton);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: viewer_walkthrough_screenshots OUTPUT_DIR\n", stderr);
        return 2;
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    try {
        qb::broker::test::BrokerProcess broker(
            {"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
        walkThrough(broker, argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "viewer_walkthrough_screenshots: %s\n", e.what());
        return 1;
    }
    return 0;
}

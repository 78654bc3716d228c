// Takes the quick-support window's pictures for the documentation: idle, sharing (ID and
// password shown) and asking (a viewer's request waiting for Allow/Deny), in German and English,
// against a qb-broker of its own on loopback. The scale comes from the environment
// (QT_SCALE_FACTOR=1 for 96 DPI, 1.5 for 144 DPI); scripts/screenshots runs it for both.
//
// usage: quick_host_screenshots OUTPUT_DIR DPI_LABEL
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "broker_fixture.h"
#include "quick_host_window.h"
#include "startup.h"
#include "translation.h"
#include "viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

// Same polling as the window test's, with a longer default of 60 seconds.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        QTest::qWait(20);
    }
    return condition();
}

// A missing widget throws, and main turns that into an error message and exit code 1.
template <class T>
T& child(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        throw std::runtime_error(std::string("the window has no ") + name);
    return *found;
}

void save(QWidget& window, const std::string& path) {
    // The short wait lets the event loop paint the last change before the window is grabbed.
    QTest::qWait(50);  // one more paint after the last change
    if (!window.grab().save(QString::fromStdString(path), "PNG"))
        throw std::runtime_error("cannot write " + path);
    // Each written picture's path is printed on its own line to stdout.
    std::printf("%s\n", path.c_str());
}

void shoot(const qb::broker::test::BrokerProcess& broker, bool english, const std::string& prefix) {
    // The language is set before the window is created, so its texts come up in that language from
    // the start.
    qb::quick::setEnglish(english);
    const uint64_t handle = qb::quick::createWindowHost(broker.httpUrl());
    if (handle == 0)
        throw std::runtime_error("the host could not be created");
    qb::quick::QuickHostWindow window(
        handle, {broker.httpUrl(), std::string(), [](const QString& caption, const QString& text) {
                     std::fprintf(stderr, "message: %s: %s\n", qPrintable(caption),
                                  qPrintable(text));
                 }});
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        throw std::runtime_error("the window was not shown");
    save(window, prefix + "-idle.png");

    // Clicking Start and waiting for both fields covers the host's registration with the broker
    // before the sharing picture.
    QTest::mouseClick(&child<QWidget>(window, "startButton"), Qt::LeftButton);
    QLineEdit& id = child<QLineEdit>(window, "idField");
    QLineEdit& password = child<QLineEdit>(window, "passwordField");
    if (!waitFor([&] { return !id.text().isEmpty() && !password.text().isEmpty(); }))
        throw std::runtime_error("the host did not register");
    save(window, prefix + "-sharing.png");

    qb::testing::ViewerRequestOptions request;
    request.capabilities = 3;  // screen, mouse and keyboard
    // The returned request ID is not needed; the visible Deny button shows the request has
    // arrived.
    qb::testing::requestSession(broker.httpUrl(), id.text().toStdString(),
                                password.text().toStdString(), request);
    QWidget& deny = child<QWidget>(window, "denyButton");
    if (!waitFor([&] { return !deny.isHidden(); }))
        throw std::runtime_error("the request was not shown");
    save(window, prefix + "-asking.png");
    // Denying the request and stopping sharing leaves nothing open on the shared broker before the
    // next language's round.
    QTest::mouseClick(&deny, Qt::LeftButton);
    QTest::mouseClick(&child<QWidget>(window, "stopButton"), Qt::LeftButton);
    window.close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: quick_host_screenshots OUTPUT_DIR DPI_LABEL\n", stderr);
        return 2;
    }
    // Qt only sees the program name, so OUTPUT_DIR and DPI_LABEL are never parsed as Qt options.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    try {
        qb::broker::test::BrokerProcess broker(
            {"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
        // German first, then English; with DPI_LABEL "96" the files are named
        // OUTPUT_DIR/quick-host-de-96-idle.png and so on.
        for (const bool english : {false, true}) {
            shoot(broker, english,
                  std::string(argv[1]) + "/quick-host-" + (english ? "en" : "de") + "-" + argv[2]);
        }
    } catch (const std::exception& e) {
        // Any exception ends the run with exit code 1; a wrong argument count gives 2.
        std::fprintf(stderr, "quick_host_screenshots: %s\n", e.what());
        return 1;
    }
    return 0;
}

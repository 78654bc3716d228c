// The window against the real host and a real qb-broker on loopback: the test presses the
// window's buttons, plays the viewer through the broker's viewer API and reads what the host sent
// from the broker's call log. Runs on Qt's offscreen platform.
#include "quick_host_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "core/json.h"
#include "rounded_button.h"
#include "translation.h"
#include "viewer_fixture.h"

namespace qb::quick {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;
using broker::test::HttpResult;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One broker process serves every test in the binary: the function-local static starts it on first
// use, on an ephemeral loopback port with the test-control API on, and it lives until program
// exit. Each test therefore resets its state in SetUp instead of relying on a fresh process.
BrokerProcess& sharedBroker() {
    static BrokerProcess process({"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
    return process;
}

// Builds a QString from a UTF-16 literal, so expected texts with umlauts and the middle dot
// compare exactly.
QString q(const char16_t* text) {
    return QString::fromUtf16(text);
}

// Each test gets the shared broker, its own temporary data home and German as the starting
// language; open() then creates a real host and the window on top of it.
class QuickHostWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &sharedBroker();
        // Injected responses and the call log are cleared first because the broker outlives each
        // test; otherwise posted() would see earlier tests' calls and a leftover injected 409
        // could hit this test's start.
        control("faults/clear", "null");
        control("calls/clear", "null");
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed
        // writable; a null result means no directory was made and the test stops.
        std::string pattern = ::testing::TempDir() + "quick-host-window-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dataHome_ = pattern;
        // The language is process-wide, so it is reset here and again in TearDown; a test that
        // switches to English must not leak it into the next test.
        setEnglish(false);
    }

    void TearDown() override {
        // The window goes before its data home is removed.
        window_.reset();
        setEnglish(false);
        fs::remove_all(dataHome_);
    }

    void open(const fs::path& languageFile) {
        const uint64_t handle = createWindowHost(broker_->httpUrl());
        ASSERT_NE(handle, 0u);
        // The message callback records each message box as "caption|text" instead of showing one,
        // so tests can check messages_ without a modal dialog stopping the event loop.
        window_ = std::make_unique<QuickHostWindow>(
            handle, QuickHostWindow::Options{broker_->httpUrl(), languageFile.string(),
                                             [this](const QString& caption, const QString& text) {
                                                 messages_.push_back(caption + u'|' + text);
                                             }});
        window_->show();
        window_->activateWindow();
        // The window must be active because the keyboard steps (Alt+Z, the combo box's Down key)
        // go to the focused widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    Json control(const std::string& path, const std::optional<std::string>& body = std::nullopt) {
        const HttpResult result =
            httpRequest(broker_->httpUrl() + "/api/test/" + path, body, {}, "");
        // Any status but 200 is recorded as a non-fatal failure naming the path, and the body is
        // parsed and returned anyway.
        EXPECT_EQ(result.status, 200) << path << ": " << result.body;
        return result.json();
    }

    // Bodies the host posted to `path`.
    std::vector<std::string> posted(const std::string& path) {
        std::vector<std::string> bodies;
        // Only POSTs whose path matches exactly are kept, in log order; an empty result just means
        // nothing has been logged yet, which is why callers poll this inside waitFor.
        const Json log = control("calls");
        for (const Json& call : member(log, "calls").items) {
            if (text(member(call, "method"), 16) == "POST" &&
                text(member(call, "path"), 4096) == path) {
                bodies.push_back(text(member(call, "body"), 65536));
            }
        }
        return bodies;
    }

    // Keeps the window's event loop running while waiting.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = 15s) {
        // Polls every 20 ms with QTest::qWait so queued signals, network replies and timers keep
        // running; after the deadline the condition is checked once more, so a change during the
        // last wait is not missed.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            QTest::qWait(20);
        }
        return condition();
    }

    template <class T>
    T* child(const char* name) {
        // Widgets are found by objectName anywhere below the window; a missing one is recorded as
        // a non-fatal failure naming it.
        T* found = window_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString statusText() { return child<QLabel>("status")->text(); }
    QString field(const char* name) { return child<QLineEdit>(name)->text(); }
    // isHidden reflects whether the window hid the widget itself, regardless of whether its parent
    // is currently visible.
    bool shown(const char* name) { return !child<QWidget>(name)->isHidden(); }

    // Asks for a session as a viewer would, with the ID and password the window shows.
    std::string viewerRequest(uint32_t capabilities) {
        // The ID and password are read from the window's fields, so this only works once sharing
        // has started and both are filled; the returned request ID names the decision path checked
        // later.
        qb::testing::ViewerRequestOptions options;
        options.capabilities = capabilities;
        return qb::testing::requestSession(broker_->httpUrl(), field("idField").toStdString(),
                                           field("passwordField").toStdString(), options);
    }

    BrokerProcess* broker_ = nullptr;
    fs::path dataHome_;
    std::unique_ptr<QuickHostWindow> window_;
    std::vector<QString> messages_;
};

TEST_F(QuickHostWindowTest, StartAnswerARequestAndStop) {
    // The language file does not exist yet inside the fresh data home, so the window starts in
    // German.
    open(dataHome_ / "Quillbeam/Languages/native-quick.json");
    const QString idle = q(u"Bereit. Freigabe starten, um Hilfe zu erhalten.");
    EXPECT_EQ(window_->windowTitle(), q(u"Lumenoria · 0.30.6-native"));
    EXPECT_EQ(statusText(), idle);
    EXPECT_TRUE(shown("startButton"));
    EXPECT_FALSE(shown("stopButton"));

    QTest::mouseClick(child<RoundedButton>("startButton"), Qt::LeftButton);
    // After Start the host must register before the waiting text appears and the ID and password
    // fields are filled; until then only the start and stop buttons change.
    ASSERT_TRUE(waitFor([&] {
        return statusText() == q(u"Warte auf Verbindung. ID und Kennwort weitergeben.") &&
               !field("idField").isEmpty() && !field("passwordField").isEmpty();
    })) << statusText().toStdString();
    EXPECT_FALSE(shown("startButton"));
    EXPECT_TRUE(shown("stopButton"));
    EXPECT_FALSE(shown("allowButton"));

    // 7 asks for view, control and the clipboard, which gives the view-and-control prompt with the
    // clipboard sentence appended.
    const std::string requestId = viewerRequest(7);
    ASSERT_TRUE(waitFor([&] {
        return statusText() ==
               q(u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Zwischenablage teilen.");
    })) << statusText().toStdString();
    EXPECT_TRUE(shown("allowButton"));
    EXPECT_TRUE(shown("denyButton"));
    EXPECT_FALSE(shown("stopControlButton"));
    EXPECT_TRUE(shown("stopButton"));

    // Alt+Z is "&Zulassen".
    QTest::keyClick(window_.get(), Qt::Key_Z, Qt::AltModifier);
    std::vector<std::string> decisions;
    // The host posts its decision asynchronously after the shortcut, so the broker's log is polled
    // until it shows up.
    ASSERT_TRUE(waitFor([&] {
        decisions = posted("/api/host-requests/" + requestId + "/decision");
        return !decisions.empty();
    }));
    ASSERT_EQ(decisions.size(), 1u);
    // Everything asked for is served: the screen, control and the clipboard.
    EXPECT_EQ(decisions[0].rfind("{\"approve\":true,\"approvedCapabilities\":7,", 0), 0u)
        << decisions[0];
    EXPECT_TRUE(waitFor([&] { return !shown("allowButton"); }));

    // Stopping must bring back the idle text, empty fields and the start button, post exactly one
    // lease release and show no message box.
    QTest::mouseClick(child<RoundedButton>("stopButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return statusText() == idle; })) << statusText().toStdString();
    EXPECT_TRUE(field("idField").isEmpty());
    EXPECT_TRUE(field("passwordField").isEmpty());
    EXPECT_TRUE(shown("startButton"));
    EXPECT_FALSE(shown("stopButton"));
    EXPECT_FALSE(shown("allowButton"));
    // The focused stop button went away; focus is on the start button again.
    EXPECT_EQ(window_->focusWidget(), child<QWidget>("startButton"));
    EXPECT_EQ(posted("/api/host-leases/release").size(), 1u);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(QuickHostWindowTest, LeaseConflictIsExplainedInGermanAndEnglish) {
    const fs::path languageFile = dataHome_ / "Quillbeam/Languages/native-quick.json";
    open(languageFile);
    // One injected 409 titled device_already_online answers the next POST to /api/host-leases
    // ("times":1), so only the first start attempt fails.
    control("faults", R"({"method":"POST","path":"/api/host-leases","status":409,)"
                      R"("title":"device_already_online","times":1})");
    QTest::mouseClick(child<RoundedButton>("startButton"), Qt::LeftButton);
    // The failure text is kFailed, the conflict explanation, the code H6 and the HTTP status,
    // joined by the separator.
    const QString german =
        q(u"Freigabe fehlgeschlagen · Diese ID ist bereits online. Andere Hostinstanz beenden oder "
          u"Ablauf der alten Anmeldung abwarten. · H6 · HTTP 409");
    ASSERT_TRUE(waitFor([&] { return statusText() == german && shown("startButton"); }))
        << statusText().toStdString();

    // The user picks English in the list: the choice is stored and every text follows.
    QComboBox* language = child<QComboBox>("language");
    // Down moves the combo box from index 0 (German) to 1 (English); the switch applies at once to
    // the status, the title, the buttons and even the list's own entries, and the file holds
    // exactly {"language":"en"}.
    language->setFocus();
    QTest::keyClick(language, Qt::Key_Down);
    EXPECT_EQ(language->currentIndex(), 1);
    EXPECT_EQ(statusText(),
              q(u"Sharing failed · This ID is already online. Stop the other host instance or "
                u"wait for the previous registration to expire. · H6 · HTTP 409"));
    EXPECT_EQ(child<QLabel>("title")->text(), q(u"Lumenoria Quick Support"));
    EXPECT_EQ(child<RoundedButton>("startButton")->text(), q(u"&Start sharing"));
    EXPECT_EQ(language->itemText(0), q(u"German"));
    std::ifstream stored(languageFile, std::ios::binary);
    std::stringstream content;
    content << stored.rdbuf();
    EXPECT_EQ(content.str(), R"({"language":"en"})");
    EXPECT_TRUE(messages_.empty());
}

TEST_F(QuickHostWindowTest, LanguageThatCannotBeStoredIsPutBack) {
    // A file where the language folder should be.
    std::ofstream(dataHome_ / "Quillbeam") << "x";
    open(dataHome_ / "Quillbeam/Languages/native-quick.json");
    QComboBox* language = child<QComboBox>("language");
    language->setFocus();
    QTest::keyClick(language, Qt::Key_Down);
    // After the failed write the list is back at German, English is not active, the German title
    // stays and exactly one German message box reports it.
    EXPECT_EQ(language->currentIndex(), 0);
    EXPECT_FALSE(englishChosen());
    EXPECT_EQ(child<QLabel>("title")->text(), q(u"Lumenoria Schnellhilfe"));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], q(u"Lumenoria|Sprache konnte nicht gespeichert werden."));
}

}  // namespace
}  // namespace qb::quick

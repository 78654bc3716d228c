// Secure attention and the locked desktop against the reference desktop service: qb-desktop-service
// runs as root on sockets in a private folder, a second Xvfb stands for the greeter's display,
// and the service's secure attention action is a script that switches the session's state file
// to inactive (what a display manager's switch to the greeter does to the login manager's
// record). The host is driven through its C control interface, the operator is the test viewer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "input/input_packet.h"
#include "input/prelogon.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "temp_folder.h"
#include "viewer_session.h"

// X11 last: its macros (None, Status) break the headers above.
#include <X11/Xlib.h>

namespace qb {
namespace {

using namespace std::chrono_literals;
using viewer::EventKind;
using viewer::ViewerEvent;
using viewer::ViewerOptions;
using viewer::ViewerSession;

// This binary's display numbers.
constexpr int kFirstDisplay = 220;
constexpr int kLastDisplay = 230;
constexpr int kUserWidth = 320;
constexpr int kUserHeight = 240;
constexpr int kLockedWidth = 400;
constexpr int kLockedHeight = 300;
constexpr unsigned long kLockedColour = 0xC03020;

std::string ownProgram() {
    return prelogon::ownExecutable();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// One qb-desktop-service process, its standard error in a log file; stopped by its id.
class ServiceProcess {
public:
    ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& logPath, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> words = prefix;
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 2);
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

private:
    pid_t pid_ = -1;
};

class DesktopServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the desktop service runs as root";
        if (!locked_.start(kLockedWidth, kLockedHeight, kFirstDisplay, kLastDisplay) ||
            !user_.start(kUserWidth, kUserHeight, kFirstDisplay, kLastDisplay))
            GTEST_SKIP() << "Xvfb not available";
        env_.set("DISPLAY", user_.display());
        lockedDisplay_ = XOpenDisplay(locked_.display().c_str());
        ASSERT_NE(lockedDisplay_, nullptr);
        GC gc = XCreateGC(lockedDisplay_, DefaultRootWindow(lockedDisplay_), 0, nullptr);
        XSetForeground(lockedDisplay_, gc, kLockedColour);
        XFillRectangle(lockedDisplay_, DefaultRootWindow(lockedDisplay_), gc, 0, 0, kLockedWidth,
                       kLockedHeight);
        XFreeGC(lockedDisplay_, gc);
        XSync(lockedDisplay_, False);
    }

    void TearDown() override {
        viewer_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        if (lockedDisplay_ != nullptr)
            XCloseDisplay(lockedDisplay_);
    }

    HostStatus status() { return e2e::hostStatus(handle_); }

    std::string serviceLog() const { return readFile(folder_ / "service.log"); }

    bool pumpUntil(const std::function<bool(const ViewerEvent&)>& seen,
                   std::chrono::milliseconds limit = 30s) {
        bool found = false;
        viewer_->run(
            [&](const ViewerEvent& event) {
                found = found || seen(event);
                return !found;
            },
            limit);
        return found;
    }

    bool record(const ViewerEvent& e, int kind, uint64_t value) {
        return e.kind == EventKind::kSecureAttention && e.x == kind && e.sequence == value;
    }

    broker::test::BrokerProcess* broker_ = &e2e::sharedBroker();
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerSession> viewer_;
    test::XvfbServer locked_;
    test::XvfbServer user_;
    Display* lockedDisplay_ = nullptr;
    qb::testing::TempFolder folder_;
    e2e::ScopedEnv env_;
};

TEST_F(DesktopServiceE2E, CtrlAltDelLocksAndTheSessionOperatesTheLockedDesktop) {
    const std::string sockets = folder_ / "run";
    const std::string state = folder_ / "session-state";
    const std::string actions = folder_ / "actions";
    const std::string action = folder_ / "switch-to-greeter";
    writeFile(state, "ACTIVE=1\n");
    writeFile(action,
              "#!/bin/sh\necho ACTIVE=0 > " + state + "\necho switched >> " + actions + "\n", 0755);
    ServiceProcess service(QB_DESKTOP_SERVICE_PATH,
                           {"--socket-dir", sockets, "--display", locked_.display(),
                            "--client-program", ownProgram(), "--secure-attention", action},
                           folder_ / "service.log");
    ASSERT_TRUE(e2e::waitFor([&] { return serviceLog().find("listening") != std::string::npos; }));
    env_.set("QUILLBEAM_SERVICE_SOCKET_DIR", sockets);
    env_.set("QUILLBEAM_SERVICE_PROGRAM", QB_DESKTOP_SERVICE_PATH);
    env_.set("QUILLBEAM_SESSION_STATE_FILE", state);

    HostConfig config = e2e::hostConfig(broker_->httpUrl());
    ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
    ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(e2e::waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    ViewerOptions options;
    options.brokerUrl = broker_->httpUrl();
    options.capabilities = 3;
    options.offerSecureAttention = true;
    options.offerSecureDesktopBridge = true;
    viewer_ = e2e::connectApprovedViewer(handle_, std::move(options));
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(viewer_->granted("secureAttention"));
    EXPECT_TRUE(viewer_->granted("secureDesktopBridge"));

    // The user's desktop first; the tracker's probe finds the service able to act.
    ASSERT_TRUE(pumpUntil([&](const ViewerEvent& e) { return record(e, 1, 0); }));
    ASSERT_TRUE(
        pumpUntil([&](const ViewerEvent&) { return viewer_->canvas().width == kUserWidth; }));
    EXPECT_EQ(readFile(actions), "");

    // Ctrl+Alt+Del: accepted and performed (the service ran its action once), then seen to
    // complete once the session shows the locked desktop.
    viewer_->sendInput({InputKind::kSecureAttention, 0, 0, 1, 0, 0});
    ASSERT_TRUE(pumpUntil([&](const ViewerEvent& e) { return record(e, 4, 1); }));
    EXPECT_EQ(readFile(actions), "switched\n");
    ViewerEvent completed;
    ASSERT_TRUE(pumpUntil([&](const ViewerEvent& e) {
        completed = e;
        return e.kind == EventKind::kSecureAttention && e.x == 5;
    }));
    EXPECT_EQ(completed.sequence, 1u);
    EXPECT_GT(completed.detail, 0u);

    // The locked display's picture through the bridge.
    ASSERT_TRUE(pumpUntil([&](const ViewerEvent&) {
        return viewer_->canvas().width == kLockedWidth &&
               (viewer_->pixelAt(200, 150) & 0xFFFFFF) == kLockedColour;
    }));
    EXPECT_EQ(viewer_->canvas().height, static_cast<uint32_t>(kLockedHeight));

    // Input lands on the locked display: the pointer goes to its last pixel, read back there.
    viewer_->sendInput({InputKind::kMove, 0, 0, 65535, 65535, 0});
    viewer_->sendInput({InputKind::kButton, kInputPressed, 0, 65535, 65535, kButtonLeft});
    viewer_->sendInput({InputKind::kButton, 0, 0, 65535, 65535, kButtonLeft});
    const auto pointer = [&] {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(lockedDisplay_, DefaultRootWindow(lockedDisplay_), &root, &child, &x, &y, &wx,
                      &wy, &mask);
        return std::pair{x, y};
    };
    EXPECT_TRUE(e2e::waitFor(
        [&] {
            return pointer() == std::pair{kLockedWidth - 1, kLockedHeight - 1};
        },
        15s));
    EXPECT_TRUE(e2e::waitFor(
        [&] { return serviceLog().find("bridge: input kind 2") != std::string::npos; }, 15s));

    // A second request with a number not above the first is refused.
    viewer_->sendInput({InputKind::kSecureAttention, 0, 0, 1, 0, 0});
    EXPECT_TRUE(pumpUntil([&](const ViewerEvent& e) { return record(e, 2, 1); }));
    EXPECT_EQ(readFile(actions), "switched\n");

    // The user's session comes back: the session shows the user's desktop again.
    writeFile(state, "ACTIVE=1\n");
    EXPECT_TRUE(
        pumpUntil([&](const ViewerEvent&) { return viewer_->canvas().width == kUserWidth; }));
    EXPECT_EQ(status().state, QB_STATE_SESSION_CONNECTED);
}

// Before either client sends a byte it checks the service: a socket served by a non-root
// process, a service program that others may write, and a server running another program are
// each refused with their text, and the service never receives a request.
TEST_F(DesktopServiceE2E, TrustChecksRefuseBeforeAnythingIsSent) {
    namespace fs = std::filesystem;
    // A copy of the service beside the build tree (root's folders, none writable by others), then
    // made writable by others.
    const fs::path buildCopies = fs::path(QB_DESKTOP_SERVICE_PATH).parent_path() / "trust-test";
    fs::create_directories(buildCopies);
    const std::string writable =
        (buildCopies / ("qb-desktop-service-" + std::to_string(::getpid()))).string();
    fs::copy_file(QB_DESKTOP_SERVICE_PATH, writable, fs::copy_options::overwrite_existing);
    ::chmod(writable.c_str(), 0757);
    struct RemoveCopy {
        std::string path;
        ~RemoveCopy() { ::unlink(path.c_str()); }
    } removeCopy{writable};

    struct Case {
        const char* name;
        std::string program;              // what the service process runs
        std::vector<std::string> prefix;  // how it is started
        std::string expected;             // what the host expects the service to run
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"non-root server",
         QB_DESKTOP_SERVICE_PATH,
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
         QB_DESKTOP_SERVICE_PATH,
         prelogon::kServiceNotRoot},
        {"service writable by others", writable, {}, writable, prelogon::kProgramNotProtected},
        // The installed program's path, while the server runs the build tree's.
        {"wrong program",
         QB_DESKTOP_SERVICE_PATH,
         {},
         prelogon::kDefaultServiceExecutable,
         prelogon::kServiceWrongProgram},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sockets = folder_ / ("run" + std::to_string(index));
        const std::string log = folder_ / ("service" + std::to_string(index++) + ".log");
        fs::create_directories(sockets);
        ::chmod(folder_.path().c_str(), 0755);
        ::chmod(sockets.c_str(), 0777);
        ServiceProcess service(c.program,
                               {"--socket-dir", sockets, "--client-program", ownProgram(),
                                "--secure-attention", "none"},
                               log, c.prefix);
        ASSERT_TRUE(
            e2e::waitFor([&] { return readFile(log).find("listening") != std::string::npos; }));

        prelogon::ServiceEndpoints endpoints;
        endpoints.secureAttentionSocket = sockets + "/secure-attention.v1";
        endpoints.lockedDesktopSocket = sockets + "/locked-desktop.v1";
        endpoints.serviceExecutable = c.expected;
        const std::atomic<bool> cancel{false};
        uint32_t stage = 0;
        std::string refusal;
        EXPECT_EQ(prelogon::requestSecureAttention(1, cancel, stage, endpoints, &refusal), 2);
        EXPECT_EQ(stage, prelogon::kStageConnected);
        EXPECT_EQ(refusal, c.refusal);
        try {
            prelogon::openBridge(false, 1, 1, 0, endpoints, cancel);
            ADD_FAILURE() << "the bridge opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
        // The service saw both connections end without a request (a service that cannot tell
        // who connected refuses the client instead).
        const auto count = [](const std::string& text, const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_TRUE(e2e::waitFor(
            [&] {
                const std::string text = readFile(log);
                return count(text, "refused a client") +
                           count(text, "secure-attention: no request") +
                           count(text, "bridge: no opening request") ==
                       2;
            },
            10s))
            << readFile(log);
        const std::string text = readFile(log);
        EXPECT_EQ(text.find("secure-attention: mode"), std::string::npos) << text;
        EXPECT_EQ(text.find("bridge: opened"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace qb

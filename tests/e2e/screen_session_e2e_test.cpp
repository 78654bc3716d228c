// A viewer sees the host's screen: the host driven through its C control interface against the
// real qb-broker, the reference viewer asking for access, the local user approving through
// decideRequest, and the picture travelling over the broker's relay; the viewer's input coming
// back to the desktop, where an X client records it. Synthetic displays are the fast path; a
// private Xvfb with two RandR monitors is the real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "core/json.h"
#include "e2e_support.h"
#include "input/input_packet.h"
#include "input/x11_input_recorder.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "screen_canvas.h"
#include "viewer_session.h"

// Last: Xlib's macros (None, Status, ...) would break the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace qb {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;
using viewer::Canvas;
using viewer::EventKind;
using viewer::ViewerEvent;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;

constexpr uint32_t kSolid = 0xFF164652u;   // the synthetic picture
constexpr uint32_t kMarked = 0xFFAA5500u;  // its one pixel that changes from the ninth frame

class ScreenSessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &sharedBroker();
        control("faults/clear", "null");
        control("relay-faults", "{\"carrier\":\"all\"}");
        control("calls/clear", "null");
    }

    void TearDown() override {
        viewer_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
        ::unsetenv("QUILLBEAM_SYNTHETIC_NOISE");
        ::unsetenv("QUILLBEAM_MONITOR");
        ::unsetenv("QUILLBEAM_ALLOW_LOOPBACK");
    }

    Json control(const std::string& path, const std::optional<std::string>& body) {
        return e2e::brokerControl(*broker_, path, body);
    }

    size_t hostCalls(const std::string& method, const std::string& path) {
        return e2e::brokerCallCount(*broker_, method, path);
    }

    // A registered host, a viewer that asked for `capabilities`, the local user's approval, and
    // the viewer's transport up.
    void connect(uint32_t capabilities, bool connectTransport = true) {
        HostConfig config = e2e::hostConfig(broker_->httpUrl(), 15, hostOptions_);
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
        viewer_ = newViewer(capabilities);
        ASSERT_TRUE(askAndApprove(*viewer_)) << "the host was never asked";
        ASSERT_TRUE(viewer_->granted("screenSettings"));
        ASSERT_TRUE(viewer_->granted("displaySwitch"));
        if (connectTransport)
            viewer_->connect();
    }

    // A viewer for the running host, with the credentials it shows.
    std::unique_ptr<ViewerSession> newViewer(uint32_t capabilities) {
        HostCredentials credentials{};
        credentials.recordSize = sizeof credentials;
        EXPECT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        options.hostId = credentials.hostId;
        options.password = credentials.password;
        options.capabilities = capabilities;
        options.transportMode = viewerMode_;
        options.allowLoopback = viewerMode_ != 4;
        options.snapshotPath = snapshotPath_;
        options.offerTextInput = offerTextInput_;
        options.generation = viewerGeneration_;
        std::memset(&credentials, 0, sizeof credentials);
        return std::make_unique<ViewerSession>(std::move(options));
    }

    // The viewer asks; the local user allows once asked. False when the host never asked (the
    // request was refused without asking, or the wait ran out).
    bool askAndApprove(ViewerSession& viewer, std::chrono::milliseconds wait = 15s) {
        std::thread asking([&] {
            try {
                viewer.requestAccess();
            } catch (const viewer::ViewerFailure&) {
                // Denied: the caller sees that the host never asked.
            }
        });
        const bool asked = waitFor([&] { return status().state == QB_STATE_CONSENT; }, wait);
        if (asked) {
            const HostStatus pending = status();
            EXPECT_EQ(
                decideRequest(handle_, pending.requestToken, pending.requestedCapabilities, 1),
                QB_STATUS_OK);
        } else {
            viewer.close();
        }
        asking.join();
        return asked;
    }

    // When the broker logged each host call to `method path` (Unix ms, at its arrival).
    std::vector<int64_t> hostCallTimes(const std::string& method, const std::string& path) {
        std::vector<int64_t> times;
        const Json log = control("calls", std::nullopt);
        for (const Json& call : member(log, "calls").items) {
            if (text(member(call, "method"), 16) == method &&
                text(member(call, "path"), 4096) == path)
                times.push_back(integer(member(call, "unixMs")));
        }
        return times;
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    // The host's events up to now, as (name, state, error).
    struct HostEvent {
        std::string name;
        int64_t state;
        int64_t error;
        Json fields;
    };
    std::vector<HostEvent> hostEvents() {
        std::vector<HostEvent> events;
        char buffer[2048];
        for (;;) {
            uint32_t required = 0;
            EXPECT_EQ(nextHostEvent(handle_, buffer, sizeof buffer, &required), QB_STATUS_OK);
            if (std::string_view(buffer) == "null")
                return events;
            const Json line = parseJson(buffer);
            const Json& fields = member(line, "fields");
            HostEvent event{text(member(line, "event"), 64), 0, 0, member(line, "fields")};
            if (has(fields, "state"))  // not every event carries the pair
                event.state = integer(member(fields, "state"));
            if (has(fields, "error"))
                event.error = integer(member(fields, "error"));
            events.push_back(std::move(event));
        }
    }

    // Runs the viewer until an event matches; fails the test (and returns an error event) when
    // none does within `timeout`.
    ViewerEvent await(const std::function<bool(const ViewerEvent&)>& match, const char* what,
                      std::chrono::milliseconds timeout = 20s) {
        std::optional<ViewerEvent> found;
        viewer_->run(
            [&](const ViewerEvent& event) {
                if (match(event))
                    found = event;
                return !found.has_value();
            },
            timeout);
        EXPECT_TRUE(found.has_value()) << "no " << what;
        return found.value_or(ViewerEvent{});
    }

    static bool isFrame(const ViewerEvent& e, FrameType type) {
        return e.kind == EventKind::kFrame && e.frameType == type;
    }

    BrokerProcess* broker_ = nullptr;
    std::string snapshotPath_;  // the viewer's PNG of what it sees, when set
    bool offerTextInput_ = true;
    uint32_t hostOptions_ = 0;  // QB_OPTION_*
    uint32_t viewerGeneration_ = 4;
    uint64_t handle_ = 0;
    uint32_t viewerMode_ = 4;  // the viewer's transport mode; the host races (mode 0)
    std::unique_ptr<ViewerSession> viewer_;
};

// A canvas of the given size in one colour, with optional single pixels set.
Canvas solidCanvas(uint32_t width, uint32_t height, uint32_t colour) {
    Canvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.pixels.assign(size_t{width} * height, colour);
    return canvas;
}

::testing::AssertionResult samePicture(const Canvas& seen, const Canvas& expected) {
    if (seen.width != expected.width || seen.height != expected.height) {
        return ::testing::AssertionFailure()
               << "size " << seen.width << "x" << seen.height << ", expected " << expected.width
               << "x" << expected.height;
    }
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        if (seen.pixels[i] != expected.pixels[i]) {
            return ::testing::AssertionFailure()
                   << "pixel (" << i % expected.width << "," << i / expected.width << ") is "
                   << std::hex << seen.pixels[i] << ", expected " << expected.pixels[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ScreenSessionE2E, SyntheticDisplaysFullFramePartialUpdateSwitchAndSettings) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(1));

    // The list of the two fixtures, the primary one shown, then the settings statement.
    const ViewerEvent list =
        await([](const ViewerEvent& e) { return e.kind == EventKind::kDisplayList; }, "list");
    ASSERT_EQ(list.display.entries.size(), 2u);
    EXPECT_EQ(list.display.displayIndex, 0u);
    EXPECT_EQ(list.display.entries[1].width, 800u);
    EXPECT_EQ(list.display.entries[1].height, 450u);

    // The first frame is lossless and the whole picture; the ninth capture changes one pixel,
    // which arrives as a partial update.
    const ViewerEvent first =
        await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    EXPECT_FALSE(first.lossy);
    EXPECT_EQ(first.width, 640u);
    Canvas expected = solidCanvas(640, 360, kSolid);
    const Canvas seenFirst = viewer_->canvas();
    if (seenFirst.pixels.size() == expected.pixels.size() && seenFirst.at(40, 40) == kMarked)
        expected.pixels[640 * 40 + 40] = kMarked;  // captured after the change already
    EXPECT_TRUE(samePicture(seenFirst, expected));
    if (seenFirst.at(40, 40) != kMarked) {
        const ViewerEvent partial =
            await([](const ViewerEvent& e) { return isFrame(e, FrameType::kPartial); }, "partial");
        EXPECT_EQ(partial.tiles, 1u);
        expected.pixels[640 * 40 + 40] = kMarked;
        EXPECT_TRUE(samePicture(viewer_->canvas(), expected));
    }

    // Screen settings: the host answers the request with its new statement.
    const uint32_t settingsRequest = viewer_->sendScreenSettings(2, 0);
    const ViewerEvent settings = await(
        [&](const ViewerEvent& e) {
            return e.kind == EventKind::kScreenSettings && e.settings.request == settingsRequest;
        },
        "settings answer");
    EXPECT_EQ(settings.settings.level, 2u);

    // A switch to the second fixture: announced with the sequence of its first full frame.
    const uint32_t switchRequest = viewer_->requestDisplaySwitch(1);
    const ViewerEvent done = await(
        [](const ViewerEvent& e) { return e.kind == EventKind::kDisplaySwitchDone; }, "switch");
    EXPECT_EQ(done.display.request, switchRequest);
    EXPECT_EQ(done.display.displayIndex, 1u);
    bool sawNewFrame = false;
    for (const ViewerEvent& e : viewer_->events()) {
        if (isFrame(e, FrameType::kFull) && e.sequence == done.display.firstFrame) {
            sawNewFrame = true;
            EXPECT_EQ(e.width, 800u);
            EXPECT_EQ(e.height, 450u);
        }
    }
    EXPECT_TRUE(sawNewFrame);
    EXPECT_TRUE(samePicture(viewer_->canvas(), solidCanvas(800, 450, kSolid)));
    EXPECT_EQ(status().transportKind, 0u);  // a view-only session is not a control session

    // A request for a display the host does not have is refused, not fatal.
    const uint32_t unknown = viewer_->requestDisplaySwitch(7);
    const ViewerEvent refused = await(
        [](const ViewerEvent& e) { return e.kind == EventKind::kDisplaySwitchRefused; }, "refusal");
    EXPECT_EQ(refused.display.request, unknown);
    EXPECT_EQ(refused.display.displayIndex, 7u);
    EXPECT_EQ(status().state, QB_STATE_SESSION_CONNECTED);
}

TEST_F(ScreenSessionE2E, BrokerDroppingRightsRevokesThemOnceAndExpiryEndsTheSession) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(15));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    // A control session over the relay by UDP.
    EXPECT_TRUE(waitFor([&] { return status().transportKind == 4; })) << status().transportKind;
    const std::string session = viewer_->sessionId();
    const std::string revokeControl = "/api/sessions/" + session + "/control/revoke";
    const std::string revokeData = "/api/sessions/" + session + "/data/revoke";

    EXPECT_EQ(viewer_->grantedCapabilities(), 15u);
    // Control, clipboard and files withdrawn: each right is revoked once.
    control("sessions/" + session, "{\"capabilities\":1}");
    EXPECT_TRUE(waitFor([&] {
        return hostCalls("POST", revokeControl) == 1 && hostCalls("POST", revokeData) == 1;
    }));
    // Three more turns of the monitor, each seen at the broker as its status query, do not revoke
    // again.
    const std::string statusPath = "/api/sessions/" + session + "/status";
    const size_t turns = hostCalls("GET", statusPath);
    EXPECT_TRUE(waitFor([&] { return hostCalls("GET", statusPath) >= turns + 3; }));
    EXPECT_EQ(hostCalls("POST", revokeControl), 1u);
    EXPECT_EQ(hostCalls("POST", revokeData), 1u);
    EXPECT_EQ(status().state, QB_STATE_SESSION_CONNECTED);

    // The session's authority runs out while it is connected: state 3, and its stop is posted.
    control("sessions/" + session, "{\"capabilities\":1,\"expiresInMs\":1500}");
    const auto end = viewer_->run([](const ViewerEvent&) { return true; }, 15s);
    EXPECT_EQ(end, ViewerSession::End::kClosed);
    EXPECT_TRUE(
        waitFor([&] { return hostCalls("POST", "/api/sessions/" + session + "/stop") == 1; }));
    bool ended = false;
    ASSERT_TRUE(waitFor([&] {
        for (const HostEvent& e : hostEvents()) {
            if (e.name == "host_session_end") {
                EXPECT_EQ(e.state, 3);
                EXPECT_EQ(e.error, 0);
                ended = true;
            }
        }
        return ended;
    }));
}

TEST_F(ScreenSessionE2E, InputOnSyntheticDisplaysIsCountedAndTextNeedsItsGrant) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    offerTextInput_ = false;
    ASSERT_NO_FATAL_FAILURE(connect(3));
    EXPECT_FALSE(viewer_->granted("textInput"));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    const int64_t moved = viewer_->sendInput({InputKind::kMove, 0, 0, 65535, 65535, 0});
    EXPECT_TRUE(waitFor([&] { return status().inputProgress == static_cast<uint64_t>(moved); }));
    // Nothing handles secure attention on this host: the request is answered as not available
    // on the screen channel, and the session goes on.
    viewer_->sendInput({InputKind::kSecureAttention, 0, 0, 7, 0, 0});
    const ViewerEvent answer =
        await([](const ViewerEvent& e) { return e.kind == EventKind::kSecureAttention; },
              "secure attention answer");
    EXPECT_EQ(answer.x, 2);
    EXPECT_EQ(answer.sequence, 7u);
    EXPECT_EQ(status().state, QB_STATE_SESSION_CONNECTED);
    // Text that was not negotiated ends the session.
    viewer_->sendInput({InputKind::kText, 0, 0, 'a', 0, 0});
    EXPECT_EQ(viewer_->run([](const ViewerEvent&) { return true; }, 15s),
              ViewerSession::End::kClosed);
}

// The host in its default mode races the direct path against the relay; a viewer that goes
// direct gets the picture over direct UDP or TCP, and the host reports the path it uses.
TEST_F(ScreenSessionE2E, ControlSessionOverTheDirectPaths) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ::setenv("QUILLBEAM_ALLOW_LOOPBACK", "1", 1);
    for (const auto& modeAndKind : {std::pair{3u, 1u}, std::pair{2u, 2u}}) {
        const uint32_t mode = modeAndKind.first;
        const uint32_t kind = modeAndKind.second;
        SCOPED_TRACE(mode);
        viewerMode_ = mode;
        // A direct viewer waits 4 s for the host's offer: it connects once the host has the
        // session.
        ASSERT_NO_FATAL_FAILURE(connect(3, false));
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_SESSION_SETUP; }));
        viewer_->connect();
        await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
        const Canvas seen = viewer_->canvas();
        Canvas expected = solidCanvas(640, 360, kSolid);
        if (seen.pixels.size() == expected.pixels.size() && seen.at(40, 40) == kMarked)
            expected.pixels[640 * 40 + 40] = kMarked;  // captured after the change already
        EXPECT_TRUE(samePicture(seen, expected));
        EXPECT_TRUE(waitFor([&] { return status().transportKind == kind; }))
            << status().transportKind;
        viewer_.reset();
        EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
    }
}

TEST_F(ScreenSessionE2E, StopSharingClosesTheViewerAtOnce) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(3));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(viewer_->run([](const ViewerEvent&) { return true; }, 15s),
              ViewerSession::End::kClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Stop sharing while a large frame is on its way over a relay that has stopped carrying anything:
// the session ends at once instead of after the send's own timeouts.
TEST_F(ScreenSessionE2E, StopEndsASessionMidFrameOnADeadLink) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ::setenv("QUILLBEAM_SYNTHETIC_NOISE", "1", 1);  // every frame is large
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    const auto dropped = [&] {
        return integer(member(control("relay-stats", std::nullopt), "droppedFault"));
    };
    const int64_t before = dropped();
    control("relay-faults", "{\"carrier\":\"all\",\"dropPercent\":100}");
    // Fragments and their retransmissions are being dropped: the host waits in a send for
    // acknowledgements that cannot come (for up to 25 s).
    ASSERT_TRUE(waitFor([&] { return dropped() > before + 50; })) << dropped() - before;
    hostEvents();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    EXPECT_TRUE(waitFor(
        [&] {
            for (const HostEvent& e : hostEvents()) {
                if (e.name == "host_session_end")
                    return true;
            }
            return false;
        },
        10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
}

// A session's end waits for the broker to confirm its stop; the host meanwhile goes on polling
// for requests instead of waiting for that session.
TEST_F(ScreenSessionE2E, AnEndingSessionDoesNotHoldUpTheHost) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    const std::string stop = "/api/sessions/" + viewer_->sessionId() + "/stop";
    control("faults", "{\"method\":\"POST\",\"path\":\"" + stop + "\",\"delayMs\":2500}");
    // The broker withdraws view: the session ends and posts its stop, answered 2.5 s later.
    control("sessions/" + viewer_->sessionId(), "{\"capabilities\":0}");
    std::vector<int64_t> stopAt;
    ASSERT_TRUE(waitFor([&] { return !(stopAt = hostCallTimes("POST", stop)).empty(); }));
    const auto pollsWhileStopping = [&] {
        size_t count = 0;
        for (const int64_t at : hostCallTimes("GET", "/api/host-requests"))
            count += at > stopAt.front() && at <= stopAt.front() + 2000;
        return count;
    };
    EXPECT_TRUE(waitFor([&] { return pollsWhileStopping() >= 3; }, 5s)) << pollsWhileStopping();
    EXPECT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
}

// A viewer that asks again while its old session lingers at the host: the broker no longer
// holds the old session's transport, so the old session is stopped and the new request asked.
TEST_F(ScreenSessionE2E, ANewRequestReplacesASessionTheBrokerNoLongerHolds) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    const std::string base = "/api/sessions/" + viewer_->sessionId();
    // Hold the authority monitor inside its status query, so that it does not end the old
    // session itself first: once such a held query has arrived, the monitor waits 2.5 s.
    const size_t queries = hostCallTimes("GET", base + "/status").size();
    control("faults",
            "{\"method\":\"GET\",\"path\":\"" + base + "/status\",\"delayMs\":2500,\"times\":0}");
    ASSERT_TRUE(
        waitFor([&] { return hostCallTimes("GET", base + "/status").size() > queries + 1; }));
    control("faults", "{\"method\":\"GET\",\"path\":\"" + base +
                          "/managed-relay/commit-status\",\"status\":200,\"body\":\"false\","
                          "\"times\":0}");

    const auto second = newViewer(1);
    EXPECT_TRUE(askAndApprove(*second)) << "the new request was refused without asking";
    // The old session ends (the new one, never connected, ends later on its own).
    EXPECT_TRUE(waitFor([&] {
        for (const HostEvent& e : hostEvents()) {
            if (e.name == "host_session_end")
                return true;
        }
        return false;
    }));
}

// An approved viewer that never connects: the session gives up on its transport, records its
// step, tells the broker, and the host serves the next request.
TEST_F(ScreenSessionE2E, SessionWithoutItsViewerEndsWithItsStep) {
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(connect(1, /*connectTransport=*/false));
    const std::string stop = "/api/sessions/" + viewer_->sessionId() + "/stop";
    std::optional<HostEvent> end;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const HostEvent& e : hostEvents()) {
                if (e.name == "host_session_end")
                    end = e;
            }
            return end.has_value();
        },
        60s));
    EXPECT_EQ(end->state, 9);
    EXPECT_EQ(end->error, 3);  // the step of connecting the transport
    EXPECT_EQ(hostCalls("POST", stop), 1u);
    EXPECT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
}

// The real desktop: a private Xvfb, a known picture, two RandR monitors side by side.
class X11ScreenSessionE2E : public ScreenSessionE2E {
protected:
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 768;

    void SetUp() override {
        ScreenSessionE2E::SetUp();
        if (!server_.start(kWidth, kHeight))
            GTEST_SKIP() << "Xvfb not available";
        ::setenv("DISPLAY", server_.display().c_str(), 1);
        display_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(display_, nullptr);
        paintPattern();
        snapshotPath_ = ::testing::TempDir() + "qb-e2e-screen.png";
        addMonitor("QB-LEFT", 0, 0, 600, kHeight, true);
        addMonitor("QB-RIGHT", 600, 100, kWidth - 600, 400, false);
        XSync(display_, False);
    }

    void TearDown() override {
        ScreenSessionE2E::TearDown();
        std::remove(snapshotPath_.c_str());
        if (display_ != nullptr)
            XCloseDisplay(display_);
        server_.stop();
    }

    void addMonitor(const char* name, int x, int y, int width, int height, bool primary) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
        monitor->name = XInternAtom(display_, name, False);
        monitor->x = x;
        monitor->y = y;
        monitor->width = width;
        monitor->height = height;
        monitor->primary = primary ? True : False;
        monitor->mwidth = monitor->mheight = 100;
        XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
        XRRFreeMonitors(monitor);
    }

    // Bands of colour with a fine pattern, so a lossy or misplaced tile cannot pass.
    void paintPattern() {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        for (int y = 0; y < kHeight; y += 8) {
            for (int x = 0; x < kWidth; x += 8) {
                const unsigned long colour =
                    ((x * 7 + y * 3) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | ((x + y * 5) & 0xFF);
                XSetForeground(display_, gc, colour);
                XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, 8, 8);
            }
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    void fill(int x, int y, int width, int height, unsigned long colour) {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        XSetForeground(display_, gc, colour);
        XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, width, height);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    // The X screen's pixels of a region as the viewer's canvas holds them (alpha 255).
    Canvas screen(int x, int y, int width, int height) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, width, height,
                                  AllPlanes, ZPixmap);
        Canvas canvas;
        canvas.width = static_cast<uint32_t>(width);
        canvas.height = static_cast<uint32_t>(height);
        canvas.pixels.resize(size_t(width) * height);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                canvas.pixels[size_t(row) * width + column] =
                    0xFF000000u | (XGetPixel(image, column, row) & 0xFFFFFFu);
            }
        }
        XDestroyImage(image);
        return canvas;
    }

    // Whether the viewer's picture comes to equal the screen's region within `limit`. The viewer
    // works through what arrives on a thread of its own meanwhile, as the viewer program does:
    // taking the screen's picture for each comparison must not hold it up.
    bool pictureConverges(int x, int y, int width, int height, std::chrono::milliseconds limit) {
        std::atomic<bool> done{false};
        std::atomic<bool> ended{false};
        std::exception_ptr failure;
        std::thread runner([&] {
            try {
                while (!done &&
                       viewer_->run([](const ViewerEvent&) { return true; }, 20ms) ==
                           ViewerSession::End::kDurationElapsed) {
                }
            } catch (...) {
                failure = std::current_exception();
            }
            ended = true;
        });
        const auto until = std::chrono::steady_clock::now() + limit;
        bool same = false;
        while (!(same = bool(samePicture(viewer_->canvas(), screen(x, y, width, height)))) &&
               !ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        done = true;
        runner.join();
        if (failure)
            std::rethrow_exception(failure);
        return same;
    }

    // Paints small rectangles into the region over a connection of its own until stopped.
    class Painter {
    public:
        Painter(const std::string& display, int width, int height)
            : thread_([this, display, width, height] { paint(display, width, height); }) {}
        ~Painter() { stop(); }
        void stop() {
            stop_ = true;
            if (thread_.joinable())
                thread_.join();
        }
        int strokes() const { return strokes_.load(); }

    private:
        void paint(const std::string& name, int width, int height) {
            Display* d = XOpenDisplay(name.c_str());
            if (d == nullptr)
                return;
            GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
            uint32_t x = 2463534242u;
            const auto next = [&] {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                return x;
            };
            while (!stop_) {
                XSetForeground(d, gc, next() & 0xFFFFFF);
                XFillRectangle(d, DefaultRootWindow(d), gc, int(next() % uint32_t(width - 40)),
                               int(next() % uint32_t(height - 40)), 8 + next() % 32,
                               8 + next() % 32);
                XSync(d, False);
                ++strokes_;
                std::this_thread::sleep_for(15ms);  // the painter's pace, not a wait
            }
            XFreeGC(d, gc);
            XCloseDisplay(d);
        }
        std::atomic<bool> stop_{false};
        std::atomic<int> strokes_{0};
        std::thread thread_;
    };

    test::XvfbServer server_;
    Display* display_ = nullptr;
};

TEST_F(X11ScreenSessionE2E, PictureArrivesPixelForPixelAndFollowsChangesAndMonitors) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    // Xvfb's own monitor of the whole screen stays beside the two added ones; the list carries
    // sizes only, so the two are found by theirs. The primary one is shown first.
    const ViewerEvent list =
        await([](const ViewerEvent& e) { return e.kind == EventKind::kDisplayList; }, "list");
    std::optional<uint32_t> left, right;
    for (const DisplayListEntry& entry : list.display.entries) {
        if (entry.width == 600 && entry.height == kHeight)
            left = entry.index;
        if (entry.width == kWidth - 600 && entry.height == 400)
            right = entry.index;
    }
    ASSERT_TRUE(left && right) << list.display.entries.size() << " displays";
    EXPECT_EQ(list.display.displayIndex, *left);

    const ViewerEvent first =
        await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    EXPECT_FALSE(first.lossy);
    EXPECT_TRUE(samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)));
    // The viewer's PNG file holds the same picture.
    EXPECT_TRUE(samePicture(viewer::readPng(snapshotPath_), screen(0, 0, 600, kHeight)));

    // A small change: one partial update that leaves the viewer's picture equal to the screen.
    fill(100, 120, 20, 10, 0x3366CC);
    const ViewerEvent partial = await(
        [](const ViewerEvent& e) { return isFrame(e, FrameType::kPartial); }, "partial update");
    EXPECT_FALSE(partial.lossy);
    EXPECT_TRUE(samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)));

    // The other monitor: the switch is announced, then its picture is what the viewer holds.
    const uint32_t request = viewer_->requestDisplaySwitch(*right);
    const ViewerEvent done = await(
        [](const ViewerEvent& e) { return e.kind == EventKind::kDisplaySwitchDone; }, "switch");
    EXPECT_EQ(done.display.request, request);
    EXPECT_EQ(done.display.displayIndex, *right);
    EXPECT_NE(done.display.firstFrame, 0u);
    EXPECT_TRUE(samePicture(viewer_->canvas(), screen(600, 100, kWidth - 600, 400)));
}

// Remote input on the same desktop, seen by an X client that records what reaches it.
class X11InputSessionE2E : public X11ScreenSessionE2E {
protected:
    using Type = test::RecordedInput::Type;

    void SetUp() override {
        X11ScreenSessionE2E::SetUp();
        if (IsSkipped())
            return;
        recorder_ = std::make_unique<test::X11InputRecorder>(server_.display());
    }

    void TearDown() override {
        recorder_.reset();  // before its server goes
        X11ScreenSessionE2E::TearDown();
    }

    // A session with control whose first full frame has arrived; the two monitors' indices.
    void connectWithControl() {
        ASSERT_NO_FATAL_FAILURE(connect(3));
        ASSERT_EQ(viewer_->grantedCapabilities(), 3u);
        ASSERT_TRUE(viewer_->granted("textInput"));
        const ViewerEvent list =
            await([](const ViewerEvent& e) { return e.kind == EventKind::kDisplayList; }, "list");
        for (const DisplayListEntry& entry : list.display.entries) {
            if (entry.width == 600 && entry.height == kHeight)
                left_ = entry.index;
            if (entry.width == kWidth - 600 && entry.height == 400)
                right_ = entry.index;
        }
        ASSERT_TRUE(left_ && right_);
        await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    }

    int64_t send(InputKind kind, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint16_t flags = 0) {
        return viewer_->sendInput({kind, flags, 0, a, b, c});
    }
    void key(uint32_t vk, bool pressed, bool extended = false) {
        send(
            InputKind::kKey, vk, 0, 0,
            static_cast<uint16_t>((pressed ? kInputPressed : 0) | (extended ? kInputExtended : 0)));
    }
    void tap(uint32_t vk, bool extended = false) {
        key(vk, true, extended);
        key(vk, false, extended);
    }

    // Waits until `n` events of `type` have been recorded.
    bool awaitCount(Type type, size_t n) {
        return recorder_->waitUntil([&](const auto&) { return recorder_->count(type) >= n; });
    }
    // The pointer reached (x, y).
    bool awaitPointer(int x, int y) {
        return recorder_->waitUntil([&](const auto& events) {
            return !events.empty() && events.back().type == Type::kMotion && events.back().x == x &&
                   events.back().y == y;
        });
    }
    std::vector<unsigned long> pressedKeysyms() const {
        std::vector<unsigned long> out;
        for (const test::RecordedInput& r : recorder_->events()) {
            if (r.type == Type::kKeyPress)
                out.push_back(r.keysym);
        }
        return out;
    }

    std::unique_ptr<test::X11InputRecorder> recorder_;
    std::optional<uint32_t> left_, right_;
};

TEST_F(X11InputSessionE2E, PointerButtonsWheelKeysAndTextArriveOnTheShownMonitor) {
    ASSERT_NO_FATAL_FAILURE(connectWithControl());

    // The four corners of the shown monitor (600 x 768 at the origin).
    const struct {
        uint32_t x, y;
        int px, py;
    } leftCorners[] = {
        {0, 0, 0, 0}, {65535, 0, 599, 0}, {0, 65535, 0, 767}, {65535, 65535, 599, 767}};
    for (const auto& c : leftCorners) {
        send(InputKind::kMove, c.x, c.y);
        EXPECT_TRUE(awaitPointer(c.px, c.py)) << c.px << "," << c.py;
    }

    // Left, right, middle and the two extra buttons; wheel notches, and two half notches that
    // make one.
    recorder_->clear();
    for (uint32_t button = 1; button <= 5; ++button) {
        send(InputKind::kButton, 32768, 32768, button, kInputPressed);
        send(InputKind::kButton, 32768, 32768, button, 0);
    }
    send(InputKind::kWheel, 32768, 32768, 120);
    send(InputKind::kWheel, 32768, 32768, static_cast<uint32_t>(-120));
    send(InputKind::kWheel, 32768, 32768, 60);
    send(InputKind::kWheel, 32768, 32768, 60);
    ASSERT_TRUE(awaitCount(Type::kButtonRelease, 8));
    std::vector<unsigned> pressed;
    for (const test::RecordedInput& r : recorder_->events()) {
        if (r.type == Type::kButtonPress) {
            pressed.push_back(r.button);
            EXPECT_EQ(r.x, 300);  // 599 * 32768 / 65535 = 299.505
            EXPECT_EQ(r.y, 384);
        }
    }
    EXPECT_EQ(pressed, (std::vector<unsigned>{1, 3, 2, 8, 9, 4, 5, 4}));

    // Letters with and without Shift, Enter, an arrow, right Ctrl and keypad Enter.
    recorder_->clear();
    tap(0x41);
    key(0x10, true);
    tap(0x42);
    key(0x10, false);
    tap(0x0D);
    tap(0x26, true);
    tap(0x11, true);
    tap(0x0D, true);
    const std::vector<unsigned long> keysyms = {
        0x61 /*a*/,    0xffe1 /*Shift_L*/,   0x42 /*B*/, 0xff0d /*Return*/,
        0xff52 /*Up*/, 0xffe4 /*Control_R*/, 0xff8d /*KP_Enter*/};
    ASSERT_TRUE(awaitCount(Type::kKeyRelease, keysyms.size()));
    EXPECT_EQ(pressedKeysyms(), keysyms);

    // Text, letter for letter, outside the BMP too.
    recorder_->clear();
    const std::u32string text = U"Grüße €😀";
    for (const char32_t c : text)
        send(InputKind::kText, static_cast<uint32_t>(c));
    ASSERT_TRUE(awaitCount(Type::kKeyRelease, text.size()));
    EXPECT_EQ(recorder_->typed(), "Grüße €😀");

    // The runtime publishes the input position applied and the input messages handled.
    const int64_t last = send(InputKind::kMove, 0, 0);
    EXPECT_TRUE(waitFor([&] { return status().inputProgress == static_cast<uint64_t>(last); }));
    EXPECT_GE(status().sessionProgress, static_cast<uint64_t>(last));

    // The other monitor (424 x 400 at 600,100) after a switch: its corners.
    const uint32_t request = viewer_->requestDisplaySwitch(*right_);
    const ViewerEvent done = await(
        [](const ViewerEvent& e) { return e.kind == EventKind::kDisplaySwitchDone; }, "switch");
    EXPECT_EQ(done.display.request, request);
    const struct {
        uint32_t x, y;
        int px, py;
    } rightCorners[] = {
        {0, 0, 600, 100}, {65535, 0, 1023, 100}, {0, 65535, 600, 499}, {65535, 65535, 1023, 499}};
    for (const auto& c : rightCorners) {
        send(InputKind::kMove, c.x, c.y);
        EXPECT_TRUE(awaitPointer(c.px, c.py)) << c.px << "," << c.py;
    }

    // The first button presses and releases are reported with their sequence.
    size_t clicks = 0, releases = 0;
    for (const HostEvent& e : hostEvents()) {
        clicks += e.name == "host_click_applied";
        releases += e.name == "host_button_release_applied";
    }
    EXPECT_EQ(clicks, 5u);
    EXPECT_EQ(releases, 5u);
}

TEST_F(X11InputSessionE2E, TheViewerProgramSendsItsInputScript) {
    HostConfig config = e2e::hostConfig(broker_->httpUrl());
    ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
    ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);

    std::vector<std::string> arguments = {
        QB_VIEWER_PATH,
        "--broker",
        broker_->httpUrl(),
        "--host-id",
        credentials.hostId,
        "--capabilities",
        "3",
        "--input",
        "move 0.25 0.5; click left; wheel -120\nhold shift key VK_A; type \"Grüße €😀\""};
    const std::string password = std::string("QB_VIEWER_PASSWORD=") + credentials.password;
    std::memset(&credentials, 0, sizeof credentials);
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(password.c_str()), nullptr};
    const std::string outPath = ::testing::TempDir() + "qb-e2e-viewer-input.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_CONSENT; }));
    const HostStatus pending = status();
    ASSERT_EQ(decideRequest(handle_, pending.requestToken, pending.requestedCapabilities, 1),
              QB_STATUS_OK);
    int exit = -1;
    ASSERT_EQ(::waitpid(pid, &exit, 0), pid);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    std::ifstream out(outPath);
    const std::string printed((std::istreambuf_iterator<char>(out)),
                              std::istreambuf_iterator<char>());
    std::remove(outPath.c_str());
    EXPECT_NE(printed.find("{\"event\":\"input_sent\","), std::string::npos) << printed;
    EXPECT_NE(printed.find(",\"packets\":16,\"lastSequence\":16}"), std::string::npos) << printed;

    ASSERT_TRUE(awaitCount(Type::kKeyRelease, 10));
    EXPECT_EQ(recorder_->typed(), "AGrüße €😀");
    std::vector<unsigned> buttons;
    for (const test::RecordedInput& r : recorder_->events()) {
        if (r.type == Type::kButtonPress) {
            buttons.push_back(r.button);
            EXPECT_EQ(r.x, 150);  // 599 * 16384 / 65535 = 149.75
            EXPECT_EQ(r.y, 384);
        }
    }
    EXPECT_EQ(buttons, (std::vector<unsigned>{1, 5}));
}

TEST_F(X11InputSessionE2E, ControlEndingReleasesHeldKeysOnceAndLetsNothingMoreThrough) {
    for (const bool byBroker : {true, false}) {
        SCOPED_TRACE(byBroker ? "the broker revokes control" : "the user stops control");
        ASSERT_NO_FATAL_FAILURE(connectWithControl());
        const std::string revokeControl =
            "/api/sessions/" + viewer_->sessionId() + "/control/revoke";
        recorder_->clear();
        key(0x10, true);        // Shift
        key(0x11, true, true);  // right Ctrl
        send(InputKind::kButton, 100, 100, 1, kInputPressed);
        ASSERT_TRUE(awaitCount(Type::kButtonPress, 1));
        ASSERT_TRUE(awaitCount(Type::kKeyPress, 2));

        if (byBroker) {
            control("sessions/" + viewer_->sessionId(), "{\"capabilities\":1}");
        } else {
            ASSERT_EQ(stopControl(handle_), QB_STATUS_OK);
        }
        ASSERT_TRUE(awaitCount(Type::kKeyRelease, 2));
        ASSERT_TRUE(awaitCount(Type::kButtonRelease, 1));

        // More input: refused by the closed channel, or handled by letting go of nothing.
        const uint64_t handled = status().sessionProgress;
        bool refused = false;
        try {
            send(InputKind::kMove, 30000, 30000);
            key(0x41, true);
        } catch (const viewer::ViewerFailure&) {
            refused = true;
        }
        EXPECT_TRUE(refused || waitFor([&] { return status().sessionProgress >= handled + 2; }));
        // The revocation is confirmed to the broker once; the release it includes sends nothing.
        EXPECT_TRUE(waitFor([&] { return hostCalls("POST", revokeControl) == 1; }));
        recorder_->sync();
        EXPECT_EQ(recorder_->count(Type::kKeyRelease), 2u);
        EXPECT_EQ(recorder_->count(Type::kButtonRelease), 1u);
        EXPECT_EQ(recorder_->count(Type::kKeyPress), 2u);
        for (const test::RecordedInput& r : recorder_->events())
            EXPECT_FALSE(r.type == Type::kMotion && r.x == 274 && r.y == 351);
        EXPECT_EQ(status().controlStopped, byBroker ? 0u : 1u);

        viewer_.reset();
        ASSERT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
    }
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// A still screen costs no frames; the pointer's moves still reach the viewer.
TEST_F(X11ScreenSessionE2E, CursorFollowsThePointerOnAStillScreen) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    for (const auto& [px, py] : {std::pair{210, 330}, std::pair{20, 40}}) {
        const int x = px;
        const int y = py;
        XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
        const ViewerEvent cursor = await(
            [&](const ViewerEvent& e) {
                return e.kind == EventKind::kCursor && e.x == x && e.y == y && e.visible;
            },
            "cursor");
        EXPECT_TRUE(cursor.visible);
    }
    size_t frames = 0;
    for (const ViewerEvent& e : viewer_->events())
        frames += e.kind == EventKind::kFrame;
    EXPECT_EQ(frames, 1u);
}

// Frames lost on the relay (a tenth of its datagrams dropped) while the screen keeps changing:
// once the changes stop, the viewer's picture is the screen's within 2 s, with no stale area.
TEST_F(X11ScreenSessionE2E, LossyRelayLeavesNoStaleAreaOnceChangesStop) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    control("relay-faults", "{\"carrier\":\"all\",\"dropPercent\":10}");
    {
        // Small changes, as typing makes them (large ones are sent as lossy motion frames).
        Painter painter(server_.display(), 300, 200);
        viewer_->run([](const ViewerEvent&) { return true; }, 4s);
        painter.stop();
        EXPECT_GT(painter.strokes(), 50);
    }
    EXPECT_GT(integer(member(control("relay-stats", std::nullopt), "droppedFault")), 0);
    EXPECT_TRUE(pictureConverges(0, 0, 600, kHeight, 2s))
        << samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)).message();
    for (const ViewerEvent& e : viewer_->events())
        EXPECT_FALSE(e.kind == EventKind::kFrame && e.lossy) << e.sequence;
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

bool isVideoFrame(const ViewerEvent& e) {
    return e.kind == EventKind::kFrame && e.generation == 5;
}

// The adaptive stream: accepted, key frame 1 equal to the screen, a typed line as small deltas,
// nothing for a still screen, no stale area after a lossy relay, and a display switch falling
// back to the tile stream with its reason.
TEST_F(X11ScreenSessionE2E, AdaptiveStreamCarriesTheScreenAndFallsBackOnASwitch) {
    hostOptions_ = QB_OPTION_ADAPTIVE_STREAM;
    viewerGeneration_ = 5;
    ASSERT_NO_FATAL_FAILURE(connect(1));
    ASSERT_TRUE(viewer_->granted("qbs5Video"));
    const ViewerEvent key = await(isVideoFrame, "the first generation-5 frame");
    EXPECT_TRUE(key.key);
    EXPECT_EQ(key.sequence, 1u);
    EXPECT_TRUE(samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)));

    // A typed line: small deltas, each of a few tiles.
    for (int i = 0; i < 6; ++i)
        fill(100 + 9 * i, 300, 7, 12, 0x202020);
    ASSERT_TRUE(pictureConverges(0, 0, 600, kHeight, 5s));
    size_t deltas = 0;
    for (const ViewerEvent& e : viewer_->events()) {
        if (isVideoFrame(e) && e.sequence > 1) {
            ++deltas;
            EXPECT_FALSE(e.key);
            EXPECT_FALSE(e.motion);
            EXPECT_LE(e.tiles, 2u);
        }
    }
    EXPECT_GE(deltas, 1u);

    // A still screen: the pointer moves, no frame is sent.
    const size_t framesBefore = viewer_->events().size();
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 250, 250);
    XSync(display_, False);
    await([](const ViewerEvent& e) { return e.kind == EventKind::kCursor && e.x == 250; },
          "cursor");
    const std::vector<ViewerEvent> events = viewer_->events();
    for (size_t i = framesBefore; i < events.size(); ++i)
        EXPECT_NE(events[i].kind, EventKind::kFrame) << events[i].json();

    // A tenth of the relay's datagrams lost under a changing screen: no stale area afterwards.
    control("relay-faults", "{\"carrier\":\"all\",\"dropPercent\":10}");
    {
        Painter painter(server_.display(), 300, 200);
        viewer_->run([](const ViewerEvent&) { return true; }, 4s);
    }
    EXPECT_TRUE(pictureConverges(0, 0, 600, kHeight, 2s))
        << samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)).message();
    control("relay-faults", "{\"carrier\":\"all\"}");

    // A switch to the other monitor: the stream falls back (reason 5), the tile stream shows it.
    const ViewerEvent list = [&] {
        for (const ViewerEvent& e : viewer_->events())
            if (e.kind == EventKind::kDisplayList)
                return e;
        return ViewerEvent{};
    }();
    uint32_t right = 0;
    for (const DisplayListEntry& entry : list.display.entries)
        if (entry.width == kWidth - 600 && entry.height == 400)
            right = entry.index;
    viewer_->requestDisplaySwitch(right);
    const ViewerEvent fallback =
        await([](const ViewerEvent& e) { return e.kind == EventKind::kVideoFallback; }, "fallback");
    EXPECT_EQ(fallback.x, 5);
    await([](const ViewerEvent& e) { return e.kind == EventKind::kDisplaySwitchDone; }, "switch");
    EXPECT_TRUE(pictureConverges(600, 100, kWidth - 600, 400, 5s));
}

// Sustained scrolling of the whole monitor: block-average motion frames while it lasts, then a
// sharp frame equal to the screen; the encoder's decisions reach the host's counters.
TEST_F(X11ScreenSessionE2E, ScrollingSendsMotionFramesThenASharpPicture) {
    hostOptions_ = QB_OPTION_ADAPTIVE_STREAM;
    viewerGeneration_ = 5;
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isVideoFrame(e) && e.key; }, "key frame");
    paintPattern();
    ASSERT_TRUE(pictureConverges(0, 0, 600, kHeight, 5s));

    std::atomic<bool> scrolling{true};
    std::atomic<int> steps{0};
    std::thread scroller([&, name = server_.display()] {
        Display* d = XOpenDisplay(name.c_str());
        ASSERT_NE(d, nullptr);
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        while (scrolling) {
            // Everything moves up by 6 rows and a new band comes in at the bottom.
            XCopyArea(d, DefaultRootWindow(d), DefaultRootWindow(d), gc, 0, 6, 600, kHeight - 6, 0,
                      0);
            XSetForeground(d, gc, static_cast<unsigned long>(steps * 2654435761u) & 0xFFFFFF);
            XFillRectangle(d, DefaultRootWindow(d), gc, 0, kHeight - 6, 600, 6);
            XSync(d, False);
            ++steps;
            std::this_thread::sleep_for(16ms);  // the scroller's pace, not a wait
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    });
    const ViewerEvent motion =
        await([](const ViewerEvent& e) { return isVideoFrame(e) && e.motion; }, "motion frame");
    viewer_->run([](const ViewerEvent&) { return true; }, 500ms);
    scrolling = false;
    scroller.join();
    EXPECT_GT(steps.load(), 10);
    EXPECT_FALSE(motion.key);

    ASSERT_TRUE(pictureConverges(0, 0, 600, kHeight, 10s))
        << samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)).message();
    const std::vector<ViewerEvent> events = viewer_->events();
    const auto last = std::find_if(events.rbegin(), events.rend(), isVideoFrame);
    ASSERT_NE(last, events.rend());
    EXPECT_FALSE(last->motion) << [&] {
        std::string tail;
        for (auto e = events.rbegin(); e != events.rend() && e - events.rbegin() < 8; ++e)
            tail += e->json() + "\n";
        return tail;
    }();

    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    viewer_->run([](const ViewerEvent&) { return true; }, 5s);
    std::map<std::string, int64_t> counters;
    EXPECT_TRUE(waitFor([&] {
        for (const HostEvent& e : hostEvents())
            if (e.name == "screen_stream_counters")
                for (const auto& [key, value] : e.fields.members)
                    counters[key] = integer(value);
        return counters.count("videoMotionFrames") != 0;
    }));
    EXPECT_GE(counters["motionEntries"], 1);
    EXPECT_GE(counters["videoMotionFrames"], 1);
    EXPECT_GE(counters["videoRecoveryFrames"], 1);  // key frame 1, and any the viewer asked for
    // Every frame sent is counted in exactly one class.
    EXPECT_EQ(counters["videoFrames"], counters["videoRecoveryFrames"] +
                                           counters["videoMotionFrames"] +
                                           counters["videoSharpFrames"]);
    EXPECT_GT(counters["videoWireBytes"], 0);
}

// A viewer that declines the offer keeps the tile stream.
TEST_F(X11ScreenSessionE2E, ADeclinedOfferKeepsTheTileStream) {
    hostOptions_ = QB_OPTION_ADAPTIVE_STREAM;
    viewerGeneration_ = 4;
    ASSERT_NO_FATAL_FAILURE(connect(1));
    await([](const ViewerEvent& e) { return isFrame(e, FrameType::kFull); }, "full frame");
    EXPECT_TRUE(samePicture(viewer_->canvas(), screen(0, 0, 600, kHeight)));
    fill(100, 120, 20, 10, 0x3366CC);
    ASSERT_TRUE(pictureConverges(0, 0, 600, kHeight, 5s));
    for (const ViewerEvent& e : viewer_->events())
        EXPECT_FALSE(isVideoFrame(e));
}

}  // namespace
}  // namespace qb

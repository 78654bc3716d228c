// Password-less direct mode end to end: the host through its control interface with the real
// qb-broker, a viewer that finds it on the LAN listener and asks with the discovery proof. Every
// host here binds its listener to 127.0.0.1 on a free port (the test programs' environment).
// Synthetic displays are the fast path; a private Xvfb, where an X client records the input that
// reaches the desktop, is the real one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "core/clock.h"
#include "core/json.h"
#include "direct/direct_client.h"
#include "e2e_support.h"
#include "input/x11_input_recorder.h"
#include "screen/xvfb_fixture.h"
#include "tcp_test_peers.h"
#include "data_requests.h"
#include "viewer_api.h"
#include "viewer_session.h"

namespace qb {
namespace {

using viewer::HostLookup;
using viewer::RequestState;
using viewer::RequestTicket;
using viewer::ViewerApi;
using viewer::ViewerEvent;
using viewer::ViewerSession;
using viewer::EventKind;
using namespace std::chrono_literals;

const std::atomic<bool> kNoStop{false};

class DirectLanE2E : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &e2e::sharedBroker();
        if (synthetic_)
            ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
        HostConfig config = e2e::hostConfig(broker_->httpUrl(), 15, QB_OPTION_DIRECT_MODE);
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_REGISTERED; }));
        HostCredentials credentials{};
        credentials.recordSize = sizeof credentials;
        ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
        hostId_ = credentials.hostId;
        password_ = credentials.password;
        lookup_ = api_.lookUp(hostId_);
        ASSERT_EQ(lookup_.directEndpoints.size(), 1u);
        const std::string& endpoint = lookup_.directEndpoints.front();
        const std::string prefix = "tls://127.0.0.1:";
        ASSERT_EQ(endpoint.rfind(prefix, 0), 0u) << endpoint;
        port_ = static_cast<uint16_t>(std::stoi(endpoint.substr(prefix.size())));
    }
    void TearDown() override {
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
    }

    uint32_t state() { return e2e::hostStatus(handle_).state; }
    DiscoveredHost discover() {
        return discoverDirectHost("127.0.0.1", port_, kNoStop, monotonicMillis() + 8000);
    }
    // Asks for a view session with `proof`; the request's ticket.
    RequestTicket ask(const std::string& proof) {
        HostLookup host = api_.lookUp(hostId_);
        host.directDiscoveryProof = proof;
        return api_.request(viewer::buildRequestBody(host, "", 1, "", {}));
    }
    // The request's state once the host has decided.
    RequestState decided(const RequestTicket& ticket) {
        RequestState polled;
        e2e::waitFor([&] {
            polled = api_.poll(ticket);
            return polled.state != "pending";
        });
        return polled;
    }
    // The host decides `ticket` without asking its user: it never shows a pending request.
    RequestState decidedWithoutAsking(const RequestTicket& ticket) {
        bool asked = false;
        RequestState polled;
        e2e::waitFor([&] {
            asked = asked || state() == QB_STATE_CONSENT;
            polled = api_.poll(ticket);
            return polled.state != "pending";
        });
        EXPECT_FALSE(asked);
        return polled;
    }

    bool synthetic_ = true;  // the host shows synthetic displays
    broker::test::BrokerProcess* broker_ = nullptr;
    std::atomic<bool> cancel_{false};
    ViewerApi api_{e2e::sharedBroker().httpUrl(), "", cancel_};
    uint64_t handle_ = 0;
    std::string hostId_;
    std::string password_;
    HostLookup lookup_;
    uint16_t port_ = 0;
};

TEST_F(DirectLanE2E, RegistersWithoutPasswordAndIsFoundOverTlsOnItsEndpoint) {
    EXPECT_TRUE(password_.empty());
    EXPECT_FALSE(lookup_.passwordRequired);
    EXPECT_TRUE(lookup_.temporaryHostPublicKeySpki.empty());

    // The host the LAN answers for is the host the broker knows: same locator, and the
    // certificate is the key it registered.
    const DiscoveredHost found = discover();
    EXPECT_EQ(found.record.hostLocator, hostId_);
    EXPECT_EQ(found.certificateFingerprint, lookup_.publicKeyFingerprint);
    EXPECT_EQ(found.record.version, "0.28.0.0");
    EXPECT_FALSE(found.record.computerName->empty());
    EXPECT_LE(found.record.computerName->size(), 15u);

    // The reference viewer's discover command prints the same.
    const std::string command = std::string(QB_VIEWER_PATH) + " --direct 127.0.0.1:" +
                                std::to_string(port_) + " discover";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(::pclose(pipe), 0);
    const Json printed = parseJson(line);
    EXPECT_EQ(text(member(printed, "event"), 64), "discovered");
    EXPECT_EQ(text(member(printed, "hostLocator"), 128), hostId_);
    EXPECT_EQ(text(member(printed, "certificateFingerprint"), 64), lookup_.publicKeyFingerprint);
    EXPECT_FALSE(has(printed, "proof"));

    // The listener ends with the mode.
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(e2e::waitFor([&] { return e2e::hostStatus(handle_).running == 0; }));
    EXPECT_EQ(testing::connectLoopback(port_), -1);
}

TEST_F(DirectLanE2E, TheDiscoveryProofIsCheckedOnceAndPutsTheRequestToTheUser) {
    const std::string proof = discover().record.proof;
    const RequestTicket first = ask(proof);
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_CONSENT; }));
    const HostStatus pending = e2e::hostStatus(handle_);
    EXPECT_EQ(pending.requestedCapabilities, 1u);
    ASSERT_EQ(decideRequest(handle_, pending.requestToken, pending.requestedCapabilities, 0),
              QB_STATUS_OK);
    EXPECT_EQ(decided(first).state, "denied");

    // The same proof again, or one the listener never gave, is denied without asking.
    EXPECT_EQ(decidedWithoutAsking(ask(proof)).state, "denied");
    EXPECT_EQ(decidedWithoutAsking(ask("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")).state, "denied");

    // A fresh proof, allowed by the user: the broker hands the viewer the session's token.
    const RequestTicket allowed = ask(discover().record.proof);
    ASSERT_TRUE(e2e::approveNextRequest(handle_));
    const RequestState approved = decided(allowed);
    EXPECT_EQ(approved.state, "approved");
    EXPECT_FALSE(approved.sessionId.empty());
    EXPECT_FALSE(approved.directSessionToken.empty());
}

TEST_F(DirectLanE2E, RecoveryStartsTheListenerAgain) {
    const std::string before = discover().certificateFingerprint;
    // The lease is lost: the broker no longer knows it, so the next call fails with 401 and the
    // host registers again after its back-off, with a new listener and certificate.
    e2e::brokerControl(*broker_, "faults",
                       "{\"method\":\"GET\",\"path\":\"/api/host-requests\",\"status\":401,\"times\":1}");
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_RECOVERING; }));
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_REGISTERED; }));
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
    const HostLookup again = api_.lookUp(credentials.hostId);
    ASSERT_EQ(again.directEndpoints.size(), 1u);
    const std::string prefix = "tls://127.0.0.1:";
    const auto port = static_cast<uint16_t>(
        std::stoi(again.directEndpoints.front().substr(prefix.size())));
    const DiscoveredHost found =
        discoverDirectHost("127.0.0.1", port, kNoStop, monotonicMillis() + 8000);
    EXPECT_NE(found.certificateFingerprint, before);
    EXPECT_EQ(found.certificateFingerprint, again.publicKeyFingerprint);
}

TEST_F(DirectLanE2E, ASessionRunsOverTheChannelsTheViewerAttaches) {
    viewer::ViewerOptions options;
    options.brokerUrl = broker_->httpUrl();
    options.hostId = hostId_;
    options.directAddress = "127.0.0.1";
    options.directPort = port_;
    options.capabilities = 1 | 8;  // the screen and the file manager: channels 1 and 3
    ViewerSession viewer(std::move(options));
    std::thread asking([&] { viewer.requestAccess(); });
    ASSERT_TRUE(e2e::approveNextRequest(handle_));
    asking.join();
    const std::string session = viewer.sessionId();
    const std::string token = viewer.directSessionToken();
    ASSERT_FALSE(token.empty());

    // Nobody attaches without the session's token, nor to a session the host does not have.
    const auto refusal = [&](const std::string& id, const std::string& key, uint8_t channel) {
        try {
            attachDirectChannel("127.0.0.1", port_, id, key, channel, "", kNoStop,
                                monotonicMillis() + 8000);
        } catch (const DirectChannelRefused& refused) {
            return refused.code;
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal(session, token + "x", 1), "not_authorized");
    EXPECT_EQ(refusal("no-such-session", token, 1), "not_authorized");
    EXPECT_EQ(refusal(session, token, 2), "not_authorized");  // control was not granted

    viewer.connect();
    // Each channel is attached once.
    EXPECT_EQ(refusal(session, token, 1), "channel_already_connected");
    EXPECT_EQ(refusal(session, token, 3), "channel_already_connected");

    // The screen arrives, and the file manager answers over channel 3.
    bool framed = false;
    viewer.run(
        [&](const ViewerEvent& event) {
            framed = event.kind == EventKind::kFrame;
            return !framed;
        },
        30s);
    EXPECT_TRUE(framed);
    EXPECT_GT(viewer.canvas().width, 0u);
    viewer::DataRequests requests;
    const viewer::DataRequest drives = requests.list("");
    viewer.sendData(drives.frame);
    std::optional<ViewerEvent> answer;
    viewer.run(
        [&](const ViewerEvent& event) {
            if (event.kind == EventKind::kData && event.text == drives.id)
                answer = event;
            return !answer.has_value();
        },
        30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(viewer::answerFailure(static_cast<data::DataType>(answer->sequence), answer->payload),
              std::nullopt);
    // The runtime publishes its sessions' state on its next turn.
    EXPECT_TRUE(e2e::waitFor(
        [&] { return e2e::hostStatus(handle_).state == QB_STATE_SESSION_CONNECTED; }));

    // The host's stop ends the session on the viewer's side and closes the listener.
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    std::optional<ViewerSession::End> end;
    try {
        end = viewer.run([](const ViewerEvent&) { return true; }, 30s);
    } catch (const viewer::ViewerFailure& failure) {
        EXPECT_EQ(failure.kind, viewer::FailureKind::kTransportFailed);
    }
    EXPECT_NE(end, ViewerSession::End::kDurationElapsed);
    ASSERT_TRUE(e2e::waitFor([&] { return e2e::hostStatus(handle_).running == 0; }));
    EXPECT_EQ(testing::connectLoopback(port_), -1);
}

TEST_F(DirectLanE2E, OversizedAndStalledHandshakesAreDropped) {
    // A handshake message above 4,096 bytes: the listener closes the connection unanswered.
    {
        auto tls = NativeTlsStream::connect(
            connectIpv4("127.0.0.1", port_, kNoStop, monotonicMillis() + 8000), "", kNoStop,
            monotonicMillis() + 8000);
        uint8_t prefix[4];
        storeBe32(prefix, 4097);
        tls->sendAll(prefix, kNoStop, monotonicMillis() + 8000);
        EXPECT_THROW(receiveHandshakeMessage(*tls, kNoStop, monotonicMillis() + 8000),
                     NativeChannelClosed);
    }
    // A client that never starts TLS is dropped 8 seconds after it connected.
    const int stalled = testing::connectLoopback(port_);
    ASSERT_GE(stalled, 0);
    const timeval bound{15, 0};  // a listener that never drops it fails the test, not the run
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const uint64_t start = monotonicMillis();
    char byte;
    EXPECT_LE(::recv(stalled, &byte, 1, 0), 0);
    const uint64_t waited = monotonicMillis() - start;
    ::close(stalled);
    EXPECT_GT(waited, 6000u);
    EXPECT_LT(waited, 12000u);
    // The listener serves the next viewer as before.
    EXPECT_EQ(discover().record.hostLocator, hostId_);
}

// The real desktop: a private Xvfb with one 1024 x 768 screen, and an X client on it that records
// the input reaching it.
class X11DirectLanE2E : public DirectLanE2E {
protected:
    using Type = test::RecordedInput::Type;

    void SetUp() override {
        if (!server_.start(1024, 768))
            GTEST_SKIP() << "Xvfb not available";
        recorder_ = std::make_unique<test::X11InputRecorder>(server_.display());
        synthetic_ = false;
        DirectLanE2E::SetUp();
    }
    void TearDown() override {
        DirectLanE2E::TearDown();
        recorder_.reset();  // before its server goes
        server_.stop();
    }

    test::XvfbServer server_;
    std::unique_ptr<test::X11InputRecorder> recorder_;
};

TEST_F(X11DirectLanE2E, TheViewerProgramsInputLandsOverTheDirectChannels) {
    // The reference viewer sends its script on the input channel it attached and ends only once
    // the host has handled all of it: the last move, sent just before the viewer ends, lands too.
    // The text goes through keycodes the host maps for it while the session lasts, so the events
    // are read as they come, as a desktop program would (the pause keeps the session meanwhile).
    const std::string script =
        "move 1 1; click left; move 0 0; hold shift key VK_A; type \"Grüße €😀\"; wait 1500; "
        "move 1 0";
    e2e::ViewerRun run;
    std::thread viewer([&] {
        run = e2e::runViewerProgram(handle_, broker_->httpUrl(),
                                    "--direct 127.0.0.1:" + std::to_string(port_) +
                                        " --capabilities 3 --input '" + script + "'");
    });
    const bool typed = recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kKeyRelease) >= 10; },
        std::chrono::seconds(60));
    viewer.join();
    ASSERT_TRUE(typed);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"carrier\":\"direct-tls\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(",\"packets\":17,\"lastSequence\":17}"), std::string::npos)
        << run.out;
    recorder_->sync();

    // Everything landed in order: the click in the corner the pointer was moved to, the pointer
    // at the origin, the shifted letter, the text, and last the pointer in the top right corner.
    std::vector<std::pair<int, int>> clicks;
    bool backAtOrigin = false;
    std::optional<std::pair<int, int>> lastMotion;
    for (const test::RecordedInput& r : recorder_->events()) {
        if (r.type == Type::kButtonPress) {
            EXPECT_EQ(r.button, 1u);
            clicks.emplace_back(r.x, r.y);
        }
        if (r.type == Type::kMotion) {
            backAtOrigin = backAtOrigin || (r.x == 0 && r.y == 0);
            lastMotion.emplace(r.x, r.y);
        }
    }
    EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{1023, 767}}));
    EXPECT_TRUE(backAtOrigin);
    EXPECT_EQ(recorder_->typed(), "AGrüße €😀");
    EXPECT_EQ(lastMotion, std::make_pair(1023, 0));

    // A tunnel does not go over the direct listener's channels: the viewer says so at once.
    const std::string tunnel = std::string(QB_VIEWER_PATH) + " --broker " + broker_->httpUrl() +
                               " --host-id " + hostId_ + " --direct 127.0.0.1:" +
                               std::to_string(port_) + " --capabilities 16 --tunnel 0:22 2>&1";
    const testing::CommandOutput refused = testing::runCommand(tunnel);
    ASSERT_TRUE(refused.started);
    EXPECT_EQ(refused.exitCode(), 2) << refused.status;
    EXPECT_NE(refused.out.find("--tunnel cannot go over --direct"), std::string::npos)
        << refused.out;
}

}  // namespace
}  // namespace qb

// A host-role and an operator-role Transport meeting through a real qb-broker on loopback: the
// test plays the viewer (lease, request, decision through the broker's HTTP API), then both sides
// connect over the relay by UDP or by WebSocket (ws and wss), or directly over TCP or UDP between
// loopback candidates, and exchange whole messages. Direct candidates come from the loopback
// adapter only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "broker_client/broker_client.h"
#include "broker_fixture.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "network_namespace.h"
#include "temp_folder.h"
#include "transport/direct_path.h"
#include "transport/managed_endpoints.h"
#include "transport/transport_test_support.h"
#include "viewer_api.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;
using test::Collector;
using test::failureOf;
using test::pattern;

constexpr size_t kMiB = 1024 * 1024;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_INSTRUMENTED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_INSTRUMENTED_BUILD 1
#endif
#ifdef QB_INSTRUMENTED_BUILD
constexpr bool kInstrumentedBuild = true;
#else
constexpr bool kInstrumentedBuild = false;
#endif

struct Meeting {
    std::string sessionId;
    std::unique_ptr<BrokerClient> host;
    std::unique_ptr<BrokerClient> operator_;
    Meeting() = default;
    Meeting(Meeting&&) = default;
    // The broker keeps one live lease per host key: the next meeting of the same key needs this
    // one's lease given back.
    ~Meeting() {
        if (!host)
            return;
        try {
            host->request("/api/host-leases/release", std::string("null"));
        } catch (const std::exception&) {
        }
    }
};

// Both ends of one session; the collectors outlive the transports.
struct Connection {
    Collector hostReceived;
    Collector operatorReceived;
    DiagnosticQueue hostEvents;
    std::shared_ptr<Transport> host;
    std::shared_ptr<Transport> operator_;
};

class RelayE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity_ = new Identity(); }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }

    RelayE2E() : RelayE2E("127.0.0.1") {}
    // A broker listening on `address` (its STUN service too).
    explicit RelayE2E(const std::string& address) : broker_(brokerArguments(address)) {
        char path[] = "/tmp/qb-relay-ca-XXXXXX";
        const int fd = ::mkstemp(path);
        ::close(fd);
        caFile_ = path;
        std::ofstream(caFile_) << broker_.certificatePem();
    }
    ~RelayE2E() override { std::remove(caFile_.c_str()); }

    static std::vector<std::string> brokerArguments(const std::string& address) {
        std::vector<std::string> arguments = {"--listen", address + ":0", "--test-controls",
                                              "--quiet"};
        if (address != "127.0.0.1")
            arguments.push_back("--allow-external");  // a test namespace's own address
        return arguments;
    }

    void control(const std::string& path, const std::string& body) {
        const auto result = httpRequest(broker_.httpUrl() + "/api/test/" + path, body, {}, "");
        ASSERT_EQ(result.status, 200) << path << ": " << result.body;
    }
    // The relay's counters.
    Json relayStats() {
        return httpRequest(broker_.httpUrl() + "/api/test/relay-stats", std::nullopt, {}, "")
            .json();
    }
    // Waits (10 s at most) until the relay's `counter` reaches `target`; false on the timeout.
    bool awaitRelayStat(const char* counter, int64_t target) {
        const uint64_t end = monotonicMillis() + 10000;
        while (integer(member(relayStats(), counter)) < target) {
            if (monotonicMillis() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // A password-less lease, a viewer request for `capabilities` and its approval; the two
    // broker clients carry the managed authentication contexts of both sides.
    Meeting meet(bool secure, uint32_t capabilities = 15) {
        const std::string base = secure ? broker_.httpsUrl() : broker_.httpUrl();
        Meeting m;
        m.host = std::make_unique<BrokerClient>(base, false);
        m.operator_ = std::make_unique<BrokerClient>(base, false);
        if (secure) {
            m.host->setExtraTrustAnchors(caFile_);
            m.operator_->setExtraTrustAnchors(caFile_);
        }
        const Json lease = m.host->request("/api/host-leases", "{\"publicKeyFingerprint\":\"" +
                                                                   identity_->fingerprint() +
                                                                   "\",\"clientRateKey\":\"\"}");
        m.host->setLease(token(member(lease, "leaseId"), 256),
                         token(member(lease, "leaseToken"), 256));
        const auto created =
            httpRequest(broker_.httpUrl() + "/api/viewer/requests",
                        "{\"hostLocator\":" + quoteJson(token(member(lease, "hostLocator"), 64)) +
                            ",\"requestedCapabilities\":" + std::to_string(capabilities) + "}",
                        {}, "");
        EXPECT_EQ(created.status, 200) << created.body;
        const Json request = created.json();
        const Json decision = m.host->request(
            "/api/host-requests/" + text(member(request, "requestId"), 256) + "/decision",
            "{\"approve\":true,\"approvedCapabilities\":" + std::to_string(capabilities) + "}");
        m.sessionId = token(member(decision, "sessionId"), 256);
        viewer::actAsOperator(*m.operator_, text(member(request, "viewerToken"), 512));

        const auto operatorExchange = Exchange::generate();
        auto hostContext = std::make_shared<ManagedAuthContext>();
        hostContext->hostIdentityPublicKey = identity_->publicKeySpki();
        hostContext->operatorKeyCommitment = hexUpper(sha256(operatorExchange->publicKeySpki));
        hostContext->signer = [](ByteView data) { return identity_->sign(data); };
        auto operatorContext = std::make_shared<ManagedAuthContext>();
        operatorContext->exchange = operatorExchange;
        operatorContext->hostIdentityFingerprint = identity_->fingerprint();
        m.host->managedAuth = hostContext;
        m.operator_->managedAuth = operatorContext;
        return m;
    }

    // Connects both sides at once: the host through the session wrapper, the operator directly.
    void connect(Meeting& m, Connection& c, uint32_t hostMode, uint32_t operatorMode,
                 uint32_t mask = 15) {
        c.hostReceived.onDelivery = [&c](const Collector::Message& message) {
            if (message.owed != 0)
                c.host->confirmDelivery(message.owed);
        };
        c.operatorReceived.onDelivery = [&c](const Collector::Message& message) {
            if (message.owed != 0)
                c.operator_->confirmDelivery(message.owed);
        };
        auto operatorSide = std::async(std::launch::async, [&] {
            return Transport::connect(*m.operator_, m.sessionId, mask,
                                      c.operatorReceived.function(), cancel_, allowLoopback_, 2,
                                      operatorMode);
        });
        c.host = openSessionTransport(*m.host, m.sessionId, mask, c.hostReceived.function(),
                                      cancel_, allowLoopback_, hostMode, &c.hostEvents);
        c.operator_ = operatorSide.get();
    }

    // Sends the flows of both directions concurrently and checks that each arrives whole and in
    // order.
    struct Flow {
        bool fromHost;
        uint8_t channel;
        std::vector<size_t> sizes;
        uint32_t seed;
    };
    void exchange(Connection& c, const std::vector<Flow>& flows) {
        const size_t toOperator = [&] {
            size_t n = 0;
            for (const Flow& f : flows)
                n += f.fromHost ? f.sizes.size() : 0;
            return n;
        }();
        const size_t already[2] = {c.hostReceived.size(), c.operatorReceived.size()};
        std::vector<std::future<void>> senders;
        size_t total = 0;
        for (const Flow& flow : flows) {
            total += flow.sizes.size();
            Transport* sender = flow.fromHost ? c.host.get() : c.operator_.get();
            senders.push_back(std::async(std::launch::async, [sender, flow] {
                uint32_t n = 0;
                for (const size_t size : flow.sizes)
                    sender->send(pattern(size, flow.seed + n++), flow.channel);
            }));
        }
        for (auto& sender : senders)
            sender.get();
        ASSERT_TRUE(c.operatorReceived.waitFor(already[1] + toOperator));
        ASSERT_TRUE(c.hostReceived.waitFor(already[0] + total - toOperator));
        for (const Flow& flow : flows) {
            const auto messages = (flow.fromHost ? c.operatorReceived : c.hostReceived).take();
            size_t next = 0;
            for (size_t i = already[flow.fromHost ? 1 : 0]; i < messages.size(); ++i) {
                if (messages[i].channel != flow.channel)
                    continue;
                ASSERT_LT(next, flow.sizes.size());
                EXPECT_TRUE(messages[i].bytes ==
                            pattern(flow.sizes[next], flow.seed + static_cast<uint32_t>(next)))
                    << "channel " << int(flow.channel) << " message " << next << " from "
                    << (flow.fromHost ? "host" : "operator");
                ++next;
            }
            EXPECT_EQ(next, flow.sizes.size());
        }
    }

    static std::vector<std::string> phases(DiagnosticQueue& events) {
        std::vector<std::string> out;
        for (const Json& fields : test::takeEvents(events, "connection_phase")) {
            std::string phase =
                text(member(fields, "phase"), 64) + ":" + text(member(fields, "outcome"), 64);
            // What the direct path search achieved, where it did anything.
            if (has(fields, "detail_state") && integer(member(fields, "detail_state")) != 0)
                phase += " detail " + std::to_string(integer(member(fields, "detail_state"))) +
                         " error " + std::to_string(integer(member(fields, "detail_error")));
            out.push_back(std::move(phase));
        }
        return out;
    }

    static Identity* identity_;
    BrokerProcess broker_;
    std::string caFile_;
    std::atomic<bool> cancel_{false};
    bool allowLoopback_ = false;
};

Identity* RelayE2E::identity_ = nullptr;

struct CarrierCase {
    const char* name;
    bool secure;
    uint32_t hostMode;
    uint32_t operatorMode;
    bool webSocket;
    std::vector<std::string> phases;
};

class RelayCarrierE2E : public RelayE2E, public ::testing::WithParamInterface<CarrierCase> {};

TEST_P(RelayCarrierE2E, WholeMessagesBothWays) {
    const CarrierCase& param = GetParam();
    Meeting m = meet(param.secure);
    Connection c;
    connect(m, c, param.hostMode, param.operatorMode);
    EXPECT_EQ(c.host->overWebSocket(), param.webSocket);
    EXPECT_EQ(c.host->datagram(), !param.webSocket);
    EXPECT_EQ(c.host->commitStatusPath(),
              "/api/sessions/" + m.sessionId + "/managed-relay/commit-status");
    EXPECT_EQ(phases(c.hostEvents), param.phases);
    // Small and medium messages on every channel in both directions at once, then the largest
    // messages one transfer at a time. A receiver drops an assembly older than 15 s, and a stream
    // carrier waits for every batch of 64 fragments to be acknowledged, so its rate is bound by
    // the round trip, which an instrumented build of host and broker on a loaded machine
    // stretches to hundreds of milliseconds. There the stream carriers move messages of at most
    // 512 KiB (the in-memory stream test moves the largest ones).
    const bool small = kInstrumentedBuild && param.webSocket;
    const size_t medium = small ? 256 * 1024 : kMiB;
    const size_t largest = small ? 512 * 1024 : Transport::kMaxMessageBytes;
    exchange(c, {
                    {true, 1, {1, 1116, 1117, medium}, 100},
                    {true, 3, {1, 1117, medium}, 200},
                    {false, 3, {1, 1116, 1117, medium}, 300},
                    {false, 1, {176, 1}, 400},
                    {false, 2, {28, 1}, 500},
                });
    exchange(c, {{true, 3, {largest}, 600}});
    exchange(c, {{false, 3, {largest}, 700}});
    exchange(c, {{true, 1, {small ? largest : 8 * kMiB}, 800}});
    c.host->keepAlive();
    c.operator_->keepAlive();
    EXPECT_TRUE(c.host->usable());
    EXPECT_FALSE(c.host->failure());
    EXPECT_FALSE(c.operator_->failure());
}

const std::vector<std::string> kUdpPhases = {"configuration:complete", "relay_rendezvous:complete",
                                             "relay_udp_probe_bind:complete",
                                             "transport_start:ready"};
const std::vector<std::string> kWebSocketPhases = {
    "configuration:complete", "relay_rendezvous:complete", "relay_udp_probe_bind:complete",
    "relay_wss_connect:complete", "transport_start:ready"};

INSTANTIATE_TEST_SUITE_P(
    Carriers, RelayCarrierE2E,
    ::testing::Values(CarrierCase{"Udp", true, 4, 4, false, kUdpPhases},
                      CarrierCase{"WebSocket", false, 1, 1, true, kWebSocketPhases},
                      CarrierCase{"SecureWebSocket", true, 1, 1, true, kWebSocketPhases}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayE2E, RelayFaultsAreRepaired) {
    // Over a WebSocket the relay is the only place where frames can get lost, and a loss at the
    // end of a message waits for a retransmission timeout: the WebSocket case moves less.
    struct Case {
        uint32_t mode;
        size_t bytes;
    };
    for (const Case carrier : {Case{4, kMiB}, Case{1, 256 * 1024}}) {
        SCOPED_TRACE(carrier.mode);
        control("relay-faults", "{\"carrier\":\"all\"}");
        Meeting m = meet(true);
        Connection c;
        connect(m, c, carrier.mode, carrier.mode);
        ASSERT_EQ(c.host->datagram(), carrier.mode == 4);
        const Json before = relayStats();
        control("relay-faults",
                "{\"carrier\":\"all\",\"dropPercent\":5,"
                "\"duplicatePercent\":2,\"reorderPercent\":3}");
        exchange(c, {
                        {true, 1, {carrier.bytes}, 1},
                        {true, 3, {carrier.bytes + 5}, 2},
                        {false, 3, {carrier.bytes}, 3},
                    });
        if (carrier.mode == 4)
            exchange(c, {{false, 3, {Transport::kMaxMessageBytes}, 4}});
        const Json after = relayStats();
        for (const char* counter : {"droppedFault", "duplicated", "reordered"})
            EXPECT_GT(integer(member(after, counter)), integer(member(before, counter))) << counter;
        EXPECT_FALSE(c.host->failure());
    }
}

TEST_F(RelayE2E, WideAreaLinkWithLossKeepsEveryByte) {
    // The relay's emulated wide-area link: 20 ms each way, a 50 Mbit/s cap and 5 % loss in both
    // directions on every relayed frame, acknowledgements included.
    struct Case {
        uint32_t mode;
        size_t bytes;
    };
    for (const Case carrier : {Case{4, 8 * kMiB}, Case{1, 2 * kMiB}}) {
        SCOPED_TRACE(carrier.mode);
        control("relay-link", "{}");
        Meeting m = meet(true);
        Connection c;
        connect(m, c, carrier.mode, carrier.mode);
        const Json before = relayStats();
        control("relay-link",
                "{\"delayMs\":20,\"rateBytesPerSecond\":6250000,\"lossPermille\":50}");
        exchange(c, {
                        {true, 3, {carrier.bytes}, 11},
                        {true, 1, {1024, 1024}, 12},
                        {false, 3, {64 * 1024}, 13},
                    });
        const Json after = relayStats();
        EXPECT_GT(integer(member(after, "linkLost")), integer(member(before, "linkLost")));
        control("relay-link", "{}");
        EXPECT_FALSE(c.host->failure());
        EXPECT_FALSE(c.operator_->failure());
    }
}

TEST_F(RelayE2E, LostWebSocketIsReconnectedAndRebound) {
    Meeting m = meet(false);
    Connection c;
    connect(m, c, 1, 1);
    ASSERT_TRUE(c.host->overWebSocket());
    exchange(c, {{true, 3, {1000}, 1}, {false, 3, {1000}, 2}});

    // Lost between messages, on each side.
    c.host->dropWebSocketForTest();
    c.operator_->dropWebSocketForTest();
    exchange(c, {{true, 3, {5000, kMiB}, 3}, {false, 3, {7000}, 4}});

    // Lost in the middle of a transfer.
    const size_t inFlight = kInstrumentedBuild ? kMiB : 4 * kMiB;
    const int64_t forwarded = integer(member(relayStats(), "forwarded"));
    auto transfer = std::async(std::launch::async, [&] { c.host->send(pattern(inFlight, 5), 3); });
    // Until part of the transfer has passed the relay.
    ASSERT_TRUE(awaitRelayStat("forwarded", forwarded + 64));
    c.host->dropWebSocketForTest();
    transfer.get();
    ASSERT_TRUE(c.operatorReceived.waitFor(4));
    EXPECT_TRUE(c.operatorReceived.take().back().bytes == pattern(inFlight, 5));
    EXPECT_FALSE(c.host->failure());
    EXPECT_TRUE(c.host->usable());
}

// A stop in the middle of a large frame on a relay that loses everything: closing channel 1 ends
// the send at once, not after the close's own wait for its acknowledgement.
TEST_F(RelayE2E, ClosingChannelOneEndsASendOnADeadRelay) {
    Meeting m = meet(true);
    Connection c;
    connect(m, c, 4, 4);
    control("relay-faults", "{\"carrier\":\"all\",\"dropPercent\":100}");
    std::atomic<uint64_t> endedMs{0};
    auto frame = std::async(std::launch::async, [&] {
        const std::string failure = failureOf([&] { c.host->send(pattern(8 * kMiB, 1), 1); });
        endedMs = monotonicMillis();
        return failure;
    });
    // Until a full send window is lost at the relay.
    ASSERT_TRUE(awaitRelayStat("droppedFault", 32));
    const uint64_t stopMs = monotonicMillis();
    c.host->closeChannel(1);
    c.host->close();
    EXPECT_EQ(frame.get(), "Peer closed the message channel");
    EXPECT_LT(endedMs.load() - stopMs, 500u);
}

// Mode 0 with an operator whose key does not match the commitment: the direct attempt fails as a
// connection failure, the relay attempt as an authentication failure, which is what the caller
// sees.
TEST_F(RelayE2E, RaceReportsTheRelaysAuthenticationFailure) {
    Meeting m = meet(false);
    m.host->managedAuth->operatorKeyCommitment = hexUpper(sha256(randomBytes(32)));
    std::atomic<bool> operatorCancel{false};
    auto operatorSide = std::async(std::launch::async, [&] {
        return failureOf([&] {
            Transport::connect(*m.operator_, m.sessionId, 15, {}, operatorCancel, false, 2, 4);
        });
    });
    EXPECT_EQ(failureOf([&] {
                  openSessionTransport(
                      *m.host, m.sessionId, 15, [](uint8_t, ByteView, uint64_t) {}, cancel_, false,
                      0);
              }),
              kOperatorKeyCommitmentMismatch);
    operatorCancel = true;
    EXPECT_FALSE(operatorSide.get().empty());
}

TEST_F(RelayE2E, FallbackAndRaceModesEndOnTheRelay) {
    struct Case {
        uint32_t hostMode;
        uint32_t operatorMode;
        bool webSocket;
    };
    for (const Case& mode : {Case{11, 1, true}, Case{0, 4, false}}) {
        SCOPED_TRACE(mode.hostMode);
        Meeting m = meet(false);
        Connection c;
        connect(m, c, mode.hostMode, mode.operatorMode);
        EXPECT_EQ(c.host->overWebSocket(), mode.webSocket);
        exchange(c, {{true, 1, {3000}, 1}, {false, 3, {3000}, 2}});
    }
}

TEST_F(RelayE2E, SessionWrapperRefusals) {
    Meeting m = meet(false, 14);
    const auto open = [&](BrokerClient& broker, uint32_t mask, uint32_t mode) {
        return failureOf([&] {
            openSessionTransport(
                broker, m.sessionId, mask, [](uint8_t, ByteView, uint64_t) {}, cancel_, false,
                mode);
        });
    };
    BrokerClient noContext(broker_.httpUrl(), false);
    EXPECT_EQ(open(noContext, 15, 4), "Managed v2 authentication required");
    EXPECT_EQ(open(*m.host, 14, 5), "Legacy transport requires View");
    EXPECT_EQ(open(*m.host, 15, 5), "Authenticated managed transport required");
    EXPECT_EQ(
        failureOf([&] { Transport::connect(*m.host, m.sessionId, 15, {}, cancel_, false, 1, 12); }),
        kInvalidProtocolData);
    EXPECT_EQ(
        failureOf([&] { Transport::connect(*m.host, m.sessionId, 15, {}, cancel_, false, 3, 4); }),
        kInvalidProtocolData);
    control("managed-transport", "{\"hidden\":true}");
    EXPECT_EQ(open(*m.host, 15, 0), "Authenticated managed transport required");
    control("managed-transport", "{\"hidden\":false,\"relayEnabled\":false}");
    EXPECT_EQ(open(*m.host, 15, 0), "Authenticated managed transport required");
    // A direct mode fails as a connection failure, which the wrapper reports as unavailable.
    EXPECT_EQ(open(*m.host, 14, 2), "Authenticated managed transport unavailable");
}

// --- Direct paths on loopback ----------------------------------------------------------------

class DirectE2E : public RelayE2E {
protected:
    DirectE2E() { allowLoopback_ = true; }
};

struct DirectCase {
    const char* name;
    uint32_t mode;
    bool udp;
    bool ordered;
};

class DirectCarrierE2E : public DirectE2E, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectCarrierE2E, WholeMessagesBothWays) {
    const DirectCase& param = GetParam();
    Meeting m = meet(false);
    Connection c;
    connect(m, c, param.mode, param.mode);
    for (const auto& side : {c.host, c.operator_}) {
        EXPECT_TRUE(side->direct());
        EXPECT_EQ(side->datagram(), param.udp);
        EXPECT_EQ(side->orderedUdp(), param.ordered);
        EXPECT_EQ(side->envelopeLimit(), param.udp ? 1232u : 1452u);
    }
    EXPECT_EQ(c.host->commitStatusPath(),
              "/api/sessions/" + m.sessionId + "/managed-direct/commit-status");
    const std::vector<std::string> seen = phases(c.hostEvents);
    EXPECT_EQ(seen.front(), "configuration:complete");
    EXPECT_EQ(seen.back().rfind("direct_commit:ready detail ", 0), 0u) << seen.back();
    if (param.udp) {
        // Path probing, 2 s after the start: loopback carries the largest envelopes. (A
        // later retransmission of a long envelope may lower the limit again.)
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((c.host->envelopeLimit() != 1452 || c.operator_->envelopeLimit() != 1452) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(c.host->envelopeLimit(), 1452u);
        EXPECT_EQ(c.operator_->envelopeLimit(), 1452u);
    }
    exchange(c, {
                    {true, 1, {1, 1188, 1189, kMiB}, 100},
                    {true, 3, {1, 1407, 1408, kMiB}, 200},
                    {false, 3, {1, kMiB}, 300},
                    {false, 2, {28, 1}, 500},
                });
    exchange(c, {{true, 1, {8 * kMiB}, 800}});
    exchange(c, {{false, 3, {Transport::kMaxMessageBytes}, 700}});
    c.host->keepAlive();
    c.operator_->keepAlive();
    EXPECT_TRUE(c.host->usable());
    EXPECT_FALSE(c.host->failure());
    EXPECT_FALSE(c.operator_->failure());
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectCarrierE2E,
                         ::testing::Values(DirectCase{"Tcp", 2, false, false},
                                           DirectCase{"Udp", 3, true, false},
                                           DirectCase{"TcpWithinBudget", 8, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode 0 against an operator that goes direct is won by the direct path; against one that only
// takes the relay, by the relay (whose attempt starts 350 ms later). Mode 11 against a relay-only
// operator falls back to the WebSocket relay after the direct rendezvous gives up.
TEST_F(DirectE2E, RaceAndFallbackOutcomes) {
    struct Case {
        uint32_t hostMode;
        uint32_t operatorMode;
        bool direct;
        bool webSocket;
    };
    for (const Case& mode : {Case{0, 3, true, false}, Case{0, 2, true, false},
                             Case{0, 4, false, false}, Case{11, 1, false, true}}) {
        SCOPED_TRACE(::testing::Message() << mode.hostMode << "/" << mode.operatorMode);
        Meeting m = meet(false);
        Connection c;
        connect(m, c, mode.hostMode, mode.operatorMode);
        EXPECT_EQ(c.host->direct(), mode.direct);
        EXPECT_EQ(c.host->overWebSocket(), mode.webSocket);
        exchange(c, {{true, 1, {300000}, 1}, {false, 3, {3000}, 2}});
    }
}

// Without loopback candidates a machine that offers only its loopback adapter has none at all.
TEST_F(RelayE2E, DirectWithoutLoopbackHasNoCandidate) {
    Meeting m = meet(false);
    DiagnosticQueue events;
    EXPECT_EQ(failureOf([&] {
                  Transport::connect(*m.host, m.sessionId, 15, {}, cancel_, false, 1, 2, &events);
              }),
              "No direct network candidate");
}

// --- Direct paths through two masquerading NATs -----------------------------------------------


// The namespaces of tests/netns/nat_namespaces.sh, made before the broker starts in the public
// one (the test thread stays there; each side runs in its own). Their names carry this process's
// id, so that test runs in parallel do not meet; they are removed again by name.
class NatNamespaces {
protected:
    explicit NatNamespaces(bool symmetric) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ready_ = ::getuid() == 0 && original_ >= 0 &&
                 script(symmetric ? "up-symmetric" : "up") && qb::testing::enterNetworkNamespace(name("pub"));
        // Only the adapters of the two private networks give candidates.
        ::setenv("QUILLBEAM_DIRECT_INTERFACES", "qbh-in,qbv-in", 1);
    }
    ~NatNamespaces() {
        ::setenv("QUILLBEAM_DIRECT_INTERFACES", "lo", 1);
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        script("down");
    }
    // The namespace of `role` ("host", "hnat", "pub", "vnat", "view").
    static std::string name(const std::string& role) { return prefix() + "-" + role; }
    // Runs the fixture script with `command`; true when it succeeded.
    static bool script(const std::string& command) {
        const std::string line = std::string(QB_NAT_NAMESPACES_SCRIPT) + " " + command + " " +
                                 prefix() + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool ready_ = false;

private:
    static std::string prefix() { return "qbt" + std::to_string(::getpid()); }
    int original_ = -1;
};

class NatE2E : public NatNamespaces, public RelayE2E {
protected:
    explicit NatE2E(bool symmetric = false)
        : NatNamespaces(symmetric), RelayE2E(ready_ ? "203.0.113.1" : "127.0.0.1") {}

    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "network namespaces need root and ip(8) with nft(8)";
    }

    // The host in its namespace behind one NAT, the operator in its own behind the other.
    void connectAcross(Meeting& m, Connection& c, uint32_t mode) {
        c.hostReceived.onDelivery = [&c](const Collector::Message& message) {
            if (message.owed != 0)
                c.host->confirmDelivery(message.owed);
        };
        c.operatorReceived.onDelivery = [&c](const Collector::Message& message) {
            if (message.owed != 0)
                c.operator_->confirmDelivery(message.owed);
        };
        auto operatorSide = std::async(std::launch::async, [&] {
            if (!qb::testing::enterNetworkNamespace(name("view")))
                throw std::runtime_error("viewer namespace unavailable");
            return Transport::connect(*m.operator_, m.sessionId, 15, c.operatorReceived.function(),
                                      cancel_, false, 2, mode);
        });
        auto hostSide = std::async(std::launch::async, [&] {
            if (!qb::testing::enterNetworkNamespace(name("host")))
                throw std::runtime_error("host namespace unavailable");
            return Transport::connect(*m.host, m.sessionId, 15, c.hostReceived.function(), cancel_,
                                      false, 1, mode, &c.hostEvents);
        });
        const std::string hostFailure = failureOf([&] { c.host = hostSide.get(); });
        const std::string operatorFailure = failureOf([&] { c.operator_ = operatorSide.get(); });
        hostPhases_ = phases(c.hostEvents);
        ASSERT_EQ(hostFailure, "") << ::testing::PrintToString(hostPhases_);
        ASSERT_EQ(operatorFailure, "");
    }
    // The path search's detail bits as the host reported them at the end of that phase.
    uint32_t punchDetail() const {
        for (const std::string& phase : hostPhases_) {
            if (phase.rfind("punch_and_path_confirmation:", 0) == 0 &&
                phase.find(" detail ") != std::string::npos)
                return static_cast<uint32_t>(std::stoul(phase.substr(phase.find(" detail ") + 8)));
        }
        return 0;
    }
    std::vector<std::string> hostPhases_;
};

// Each side's own address is private; the only way between them is a hole punched through both
// NATs from the public addresses the broker's STUN service reported.
TEST_F(NatE2E, UdpHolePunchingThroughTwoMasqueradingNats) {
    Meeting m = meet(true);  // plain HTTP is for loopback only
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connectAcross(m, c, 3));
    EXPECT_TRUE(c.host->direct());
    EXPECT_TRUE(c.host->datagram());
    // A public address learnt by STUN, and the operator's hello received on it.
    EXPECT_EQ(punchDetail() & 0x104u, 0x104u) << punchDetail();
    exchange(c, {{true, 1, {1, 300000}, 1}, {false, 3, {1, 200000}, 2}});
    EXPECT_FALSE(c.host->failure());
}

// The host's address is replaced mid-session, and its NAT maps the new one to a public address of
// its own: what the operator sends to the old address is lost, and the operator's NAT drops what
// the host sends from the new one until the operator has sent there. The session goes on because
// both sides meet again through the broker: the host posts its new public address, the operator
// fetches it and opens its NAT towards it.
TEST_F(NatE2E, UdpSessionSurvivesAHostAddressChange) {
    Meeting m = meet(true);
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connectAcross(m, c, 3));
    ASSERT_TRUE(c.host->datagram());
    exchange(c, {{true, 1, {1, 100000}, 1}, {false, 3, {1, 100000}, 2}});
    ASSERT_TRUE(script("move-host"));
    exchange(c, {{true, 1, {1, 300000}, 3}, {false, 3, {1, 200000}, 4}});
    exchange(c, {{false, 3, {50000}, 5}});
    EXPECT_FALSE(c.host->failure());
    EXPECT_FALSE(c.operator_->failure());
    EXPECT_TRUE(c.host->usable());
    const Json peer =
        m.operator_->request("/api/sessions/" + m.sessionId + "/managed-direct/peer");
    std::vector<std::string> candidates;
    for (const Json& item : member(peer, "peerCandidates").items)
        candidates.push_back(text(item, 512));
    EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                            [](const std::string& candidate) {
                                return candidate.rfind("udp://203.0.113.3:", 0) == 0;
                            }))
        << ::testing::PrintToString(candidates);
}

// TCP: a simultaneous open between the public addresses where the NATs let it through, the relay
// otherwise (mode 9 falls back to it).
TEST_F(NatE2E, TcpSimultaneousOpenOrTheRelay) {
    Meeting m = meet(true);  // plain HTTP is for loopback only
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connectAcross(m, c, 9));
    EXPECT_EQ(c.host->direct(), c.operator_->direct());
    EXPECT_FALSE(c.host->datagram());
    if (c.host->direct()) {
        // Public TCP addresses on both sides and a confirmed connection between them.
        EXPECT_EQ(punchDetail() & 0x828u, 0x828u) << punchDetail();
    } else {
        EXPECT_TRUE(c.host->overWebSocket());
    }
    exchange(c, {{true, 1, {1, 300000}, 1}, {false, 3, {1, 200000}, 2}});
    std::cout << "TCP across the NATs: " << (c.host->direct() ? "simultaneous open" : "relay")
              << std::endl;
}

// A program found on PATH, started with `arguments` (stdout and stderr discarded) in the calling
// thread's network namespace, and ended by its id.
class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProgram() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    static bool onPath(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string_view rest = path != nullptr ? path : "";
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string file = std::string(rest.substr(0, colon)) + "/" + name;
            if (::access(file.c_str(), X_OK) == 0)
                return true;
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A port of `address` free for both UDP and TCP when asked.
uint16_t freePortPair(const std::string& address) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        socklen_t length = sizeof bound;
        uint16_t port = 0;
        if (::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            ::bind(tcp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) {
            port = ntohs(bound.sin_port);
        }
        ::close(udp);
        ::close(tcp);
        if (port != 0)
            return port;
    }
    return 0;
}

// True once a TCP connection to `address`:`port` succeeds (within 10 s).
bool awaitListener(const std::string& address, uint16_t port) {
    const uint64_t end = monotonicMillis() + 10000;
    while (monotonicMillis() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A STUN server nobody here wrote: coturn's, started in the public namespace beside the broker,
// tells the host's candidate gathering the same public addresses behind the host's NAT as the
// broker's own STUN service, over UDP and TCP.
TEST_F(NatE2E, CoturnAndTheBrokerReportTheSameReflexiveAddresses) {
    if (!ChildProgram::onPath("turnserver"))
        GTEST_SKIP() << "coturn's turnserver is not installed (apt: coturn)";
    const qb::testing::TempFolder folder;
    const std::string address = "203.0.113.1";
    const uint16_t port = freePortPair(address);
    ASSERT_NE(port, 0);
    // STUN only, no configuration file, every file in the temporary folder.
    const ChildProgram turnserver(
        {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780",
         "-L", address, "-p", std::to_string(port), "--db", folder.path() + "/turndb",
         "--pidfile", folder.path() + "/turnserver.pid", "--log-file",
         folder.path() + "/turnserver.log", "--simple-log", "--no-stdout-log"});
    ASSERT_TRUE(turnserver.started());
    ASSERT_TRUE(awaitListener(address, port));

    ManagedTransportConfiguration coturn;
    coturn.stunDatagramEndpoints = {"udp://" + address + ":" + std::to_string(port)};
    coturn.stunStreamEndpoints = {"tcp://" + address + ":" + std::to_string(port)};
    Meeting m = meet(true);  // a host's lease, for the broker's configuration
    const ManagedTransportConfiguration broker =
        readConfiguration(m.host->request(kConfigurationPath));
    ASSERT_FALSE(broker.stunDatagramEndpoints.empty());
    ASSERT_FALSE(broker.stunStreamEndpoints.empty());

    // The public texts of the host's sockets as each server reports them.
    using Texts = std::vector<std::optional<std::string>>;
    auto gathered = std::async(std::launch::async, [&] {
        if (!qb::testing::enterNetworkNamespace(name("host")))
            throw std::runtime_error("host namespace unavailable");
        std::vector<UdpCandidate> udp = gatherUdp(false, 1, false);
        std::vector<TcpCandidate> tcp = gatherTcp(false);
        const std::atomic<bool> never{false};
        std::vector<Texts> seen;
        for (const ManagedTransportConfiguration* server :
             std::initializer_list<const ManagedTransportConfiguration*>{&coturn, &broker}) {
            Texts texts;
            for (UdpCandidate& candidate : udp)
                candidate.publicText.reset();
            for (TcpCandidate& candidate : tcp) {
                candidate.publicText.reset();
                candidate.publicAddress.reset();
            }
            discoverPublic(udp, tcp, *server, never);
            for (const UdpCandidate& candidate : udp)
                texts.push_back(candidate.publicText);
            for (const TcpCandidate& candidate : tcp)
                texts.push_back(candidate.publicText);
            seen.push_back(texts);
        }
        return seen;
    });
    const std::vector<Texts> seen = gathered.get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    // One UDP socket and one TCP listener on the host's private address, seen from outside as
    // the host NAT's public address.
    ASSERT_EQ(seen[0].size(), 2u);
    EXPECT_EQ(seen[0][0].value_or("").rfind("udp://203.0.113.2:", 0), 0u) << seen[0][0].value_or("");
    EXPECT_EQ(seen[0][1].value_or("").rfind("tcp-so://203.0.113.2:", 0), 0u)
        << seen[0][1].value_or("");
}

// NATs that give every flow a new outside port cannot be punched through: mode 11 gives up on the
// direct path and both sides meet on the WebSocket relay.
class SymmetricNatE2E : public NatE2E {
protected:
    SymmetricNatE2E() : NatE2E(true) {}
};

TEST_F(SymmetricNatE2E, NoHoleSoTheRelayTakesOver) {
    Meeting m = meet(true);
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connectAcross(m, c, 11));
    EXPECT_FALSE(c.host->direct());
    EXPECT_TRUE(c.host->overWebSocket());
    EXPECT_FALSE(c.operator_->direct());
    exchange(c, {{true, 1, {1, 300000}, 1}, {false, 3, {1, 200000}, 2}});
}

}  // namespace
}  // namespace qb

/*
 * Exercises the direct listener end to end on a loopback, ephemeral-port listener. The tests go
 * through the real client functions (discoverDirectHost, probeDirectHost, attachDirectChannel) and
 * through raw handshake texts sent over TLS. A ManualClock drives proof expiry, while connection
 * and take deadlines run on the monotonic clock. Each test gets a fresh listener from the fixture.
 * Some tests use threads and sleeps to order a waiting take against an attach.
 */
#include "direct/direct_listener.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <thread>

#include "core/errors.h"
#include "direct/direct_client.h"
#include "failure_message.h"
#include "tcp_test_peers.h"

namespace qb {
namespace {

using testing::failureOf;

const std::atomic<bool> kNoStop{false};

// Turns a relative wait into the absolute monotonic deadline that every call here takes.
uint64_t in(uint64_t ms) {
    return monotonicMillis() + ms;
}

// Every listener of these tests binds 127.0.0.1 on an ephemeral port.
class DirectListenerTest : public ::testing::Test {
protected:
    // clock_ is declared before listener_, so it is constructed first and destroyed last; the
    // listener never outlives the clock it borrows.
    DirectListenerTest() {
        DirectListenerConfig config;
        config.port = 0;
        config.loopbackOnly = true;
        config.computerName = "TESTHOST";
        config.clock = &clock_;
        listener_ = std::make_unique<NativeDirectHostListener>(std::move(config));
    }

    // The raw answer to one request.
    std::string exchange(const std::string& request) {
        // Sends the raw text and returns the raw answer, bypassing the client's parsers, so tests
        // can compare exact answer JSON and send malformed requests.
        auto tls = NativeTlsStream::connect(
            connectIpv4("127.0.0.1", listener_->port(), kNoStop, in(5000)), "", kNoStop, in(5000));
        sendHandshakeMessage(*tls, request, kNoStop, in(5000));
        return receiveHandshakeMessage(*tls, kNoStop, in(5000)).get();
    }
    std::shared_ptr<NativeDirectMessageStream> attach(const std::string& session,
                                                      const std::string& token, uint8_t channel) {
        return attachDirectChannel("127.0.0.1", listener_->port(), session, token, channel,
                                   listener_->certificateFingerprint(), kNoStop, in(5000));
    }
    // Other exceptions propagate and fail the test; only a refusal is turned into its code.
    std::string refusalOf(const std::string& session, const std::string& token, uint8_t channel) {
        try {
            attach(session, token, channel);
        } catch (const DirectChannelRefused& refused) {
            return refused.code;
        }
        return "accepted";
    }

    ManualClock clock_;
    std::unique_ptr<NativeDirectHostListener> listener_;
};

TEST_F(DirectListenerTest, DiscoveryWaitsForTheLocatorAndHandsOutOneTimeProofs) {
    // With no locator set, discovery is refused.
    EXPECT_EQ(exchange(discoverRequestJson()), R"({"accepted":false,"error":"host_not_ready"})");

    listener_->setHostLocator("123-456-789");
    const DiscoveredHost host =
        discoverDirectHost("127.0.0.1", listener_->port(), kNoStop, in(5000));
    EXPECT_EQ(host.certificateFingerprint, listener_->certificateFingerprint());
    EXPECT_EQ(host.record.hostLocator, "123-456-789");
    EXPECT_EQ(host.record.computerName, "TESTHOST");
    EXPECT_EQ(host.record.version, "0.28.0.0");
    // The proof is checked to be 32 characters long, with no '+', '/' or '='.
    EXPECT_EQ(host.record.proof.size(), 32u);
    EXPECT_EQ(host.record.proof.find_first_of("+/="), std::string::npos);

    EXPECT_TRUE(listener_->consumeProof(host.record.proof));
    EXPECT_FALSE(listener_->consumeProof(host.record.proof));
    EXPECT_FALSE(listener_->consumeProof("never-issued"));

    const std::string late = discoverDirectHost("127.0.0.1", listener_->port(), kNoStop, in(5000))
                                 .record.proof;
    // Moving the manual clock forward by the full lifetime is expected to expire a proof issued
    // before the move.
    clock_.advance(NativeDirectHostListener::kProofLifetimeMs);
    EXPECT_FALSE(listener_->consumeProof(late));

    // A new locator forgets every outstanding proof.
    const std::string old = discoverDirectHost("127.0.0.1", listener_->port(), kNoStop, in(5000))
                                .record.proof;
    listener_->setHostLocator("987-654-321");
    EXPECT_FALSE(listener_->consumeProof(old));
    // 129 bytes is one over kMaxHostLocator.
    EXPECT_EQ(failureOf([&] { listener_->setHostLocator(std::string(129, '1')); }),
              "Invalid protocol data");
}


// The network search's probe: a closed port is "nothing there" at once, a host that is not ready
// and a set stop flag fail the probe (which only skips that address), a ready host is found.
TEST_F(DirectListenerTest, ProbeOutcomes) {
    const uint16_t port = listener_->port();
    uint16_t closed = 0;
    {
        // A port that was just free: nothing listens there.
        NativeDirectHostListener other([] {
            DirectListenerConfig config;
            config.port = 0;
            config.loopbackOnly = true;
            return config;
        }());
        closed = other.port();
    }
    const uint64_t start = monotonicMillis();
    EXPECT_FALSE(probeDirectHost("127.0.0.1", closed, kNoStop, in(5000)));
    EXPECT_LT(monotonicMillis() - start, 1000u);
    // No locator has been set yet, so the host refuses discovery and the probe throws instead of
    // returning nullopt.
    EXPECT_EQ(failureOf([&] { probeDirectHost("127.0.0.1", port, kNoStop, in(5000)); }),
              kDirectHostDiscoveryFailed);
    const std::atomic<bool> stopped{true};
    // A stop flag that is already set fails the probe before any connect.
    EXPECT_EQ(failureOf([&] { probeDirectHost("127.0.0.1", port, stopped, in(5000)); }),
              kDiscoveryCancelled);
    // Names are rejected; only numeric IPv4 is accepted.
    EXPECT_EQ(failureOf([&] { probeDirectHost("localhost", port, kNoStop, in(5000)); }),
              kNumericIpv4Required);
    listener_->setHostLocator("123-456-789");
    const std::optional<DiscoveredHost> found =
        probeDirectHost("127.0.0.1", port, kNoStop, in(5000));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->record.hostLocator, "123-456-789");
    EXPECT_EQ(found->record.computerName, "TESTHOST");
}
TEST_F(DirectListenerTest, ChannelAttachmentChecksSessionTokenAndChannelBits) {
    // Bits 1|2 give s1 channels 1 and 2. Bits 1|8 give s2 channels 1 and 3.
    listener_->registerSession("s1", "token-1", 1 | 2);  // view and control: channels 1 and 2
    listener_->registerSession("s2", "token-2", 1 | 8);  // files alone open channel 3 too

    // A wrong token, an extended token, an unknown session and a channel not in the allowed bits
    // all get the same code.
    EXPECT_EQ(refusalOf("s1", "token-2", 1), "not_authorized");
    EXPECT_EQ(refusalOf("s1", "token-1x", 1), "not_authorized");
    EXPECT_EQ(refusalOf("unknown", "token-1", 1), "not_authorized");
    EXPECT_EQ(refusalOf("s1", "token-1", 3), "not_authorized");
    // Channel 0, a null token and an unknown mode are malformed requests, yet each still gets a
    // refusal answer instead of a dropped connection.
    EXPECT_EQ(
        exchange(R"({"mode":"channel","sessionId":"s1","token":"token-1","channel":0})"),
        R"({"accepted":false,"error":"not_authorized"})");
    EXPECT_EQ(exchange(R"({"mode":"channel","sessionId":"s1","token":null,"channel":1})"),
              R"({"accepted":false,"error":"not_authorized"})");
    EXPECT_EQ(exchange(R"({"mode":"attach","sessionId":"s1","token":"token-1","channel":1})"),
              R"({"accepted":false,"error":"not_authorized"})");

    auto viewerSide = attach("s2", "token-2", 3);
    // Once the first attach has the slot, a second attach to the same channel is refused.
    EXPECT_EQ(refusalOf("s2", "token-2", 3), "channel_already_connected");
    std::shared_ptr<NativeMessageStream> hostSide =
        listener_->takeChannel("s2", 3, kNoStop, in(5000));
    ASSERT_NE(hostSide, nullptr);
    // Data flows both ways between the viewer's stream and the stream takeChannel returned.
    viewerSide->send(asBytes("QBD3 hello"), kNoStop, in(5000));
    EXPECT_EQ(hostSide->receive(kNoStop, in(5000)), Bytes(asBytes("QBD3 hello").begin(),
                                                         asBytes("QBD3 hello").end()));
    hostSide->send(asBytes("back"), kNoStop, in(5000));
    EXPECT_EQ(viewerSide->receive(kNoStop, in(5000)).size(), 4u);
    // Taken once only.
    EXPECT_EQ(listener_->takeChannel("s2", 3, kNoStop, in(100)), nullptr);
}

TEST_F(DirectListenerTest, TakeWaitsForTheViewerAndGivesUpAtTheDeadline) {
    listener_->registerSession("s", "t", 1 | 2);
    auto taken = std::async(std::launch::async,
                            [&] { return listener_->takeChannel("s", 1, kNoStop, in(5000)); });
    // Lets the take start waiting before the viewer attaches, so the attach must wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto viewerSide = attach("s", "t", 1);
    EXPECT_NE(taken.get(), nullptr);

    const uint64_t start = monotonicMillis();
    // No viewer attaches channel 2, so the take waits out its 200 ms and turns the slot into
    // GivenUp.
    EXPECT_EQ(listener_->takeChannel("s", 2, kNoStop, in(200)), nullptr);
    EXPECT_GE(monotonicMillis() - start, 200u);
    // The slot was given up: a late viewer is refused, a later take returns nothing at once.
    EXPECT_EQ(refusalOf("s", "t", 2), "channel_already_connected");
    EXPECT_EQ(listener_->takeChannel("s", 2, kNoStop, in(5000)), nullptr);

    const std::atomic<bool> stopped{true};
    listener_->registerSession("s3", "t", 1);
    // The caller's stop flag returns nullptr, even though the slot is free.
    EXPECT_EQ(listener_->takeChannel("s3", 1, stopped, in(5000)), nullptr);
    EXPECT_EQ(listener_->takeChannel("nobody", 1, kNoStop, in(5000)), nullptr);
    // Channel 4 throws rather than returning nullptr.
    EXPECT_EQ(failureOf([&] { listener_->takeChannel("s", 4, kNoStop, in(10)); }),
              "Invalid protocol data");
}

TEST_F(DirectListenerTest, ReplacingOrRemovingASessionClosesItsChannels) {
    listener_->registerSession("s", "t", 1);
    auto viewerSide = attach("s", "t", 1);
    auto hostSide = listener_->takeChannel("s", 1, kNoStop, in(5000));
    ASSERT_NE(hostSide, nullptr);

    // Replacing the session closes the attached stream, and the viewer's receive then throws.
    listener_->registerSession("s", "t2", 1);
    EXPECT_THROW(viewerSide->receive(kNoStop, in(5000)), NativeChannelClosed);
    // The new registration starts with free slots and its own token.
    EXPECT_EQ(refusalOf("s", "t", 1), "not_authorized");
    auto again = attach("s", "t2", 1);
    // Unregistering closes the new attachment too, and a later take finds no session.
    listener_->unregisterSession("s");
    EXPECT_THROW(again->receive(kNoStop, in(5000)), NativeChannelClosed);
    EXPECT_EQ(listener_->takeChannel("s", 1, kNoStop, in(5000)), nullptr);
}

TEST_F(DirectListenerTest, SessionRegistrationLimits) {
    const std::string id256(256, 'i');
    const std::string token4096(4096, 't');
    // The upper bounds are accepted: a 256-byte ID, a 4,096-byte token and allowed bits 31.
    listener_->registerSession(id256, token4096, 31);
    struct Case {
        std::string id;
        std::string token;
        uint32_t allowed;
    };
    // Each case goes one step past a bound: an empty ID, 257 bytes, an empty token, 4,097 bytes,
    // allowed bits 32.
    const Case refused[] = {{"", "t", 1},
                            {std::string(257, 'i'), "t", 1},
                            {"s", "", 1},
                            {"s", std::string(4097, 't'), 1},
                            {"s", "t", 32}};
    for (const Case& c : refused) {
        EXPECT_EQ(failureOf([&] { listener_->registerSession(c.id, c.token, c.allowed); }),
                  "Invalid protocol data");
    }
    // Together with the 256-byte ID this makes 128 sessions, the full budget.
    for (int i = 1; i < 128; ++i) {
        std::string id = "s";
        id += std::to_string(i);
        listener_->registerSession(id, "t", 1);
    }
    EXPECT_EQ(failureOf([&] { listener_->registerSession("one-more", "t", 1); }),
              "Direct session budget exceeded");
    // At the budget, re-registering an existing ID still succeeds.
    listener_->registerSession("s1", "replaced", 1);  // a replacement is no new session
}

TEST_F(DirectListenerTest, StopClosesEverythingAndRefusesWhatFollows) {
    listener_->setHostLocator("1");
    const std::string proof =
        discoverDirectHost("127.0.0.1", listener_->port(), kNoStop, in(5000)).record.proof;
    listener_->registerSession("s", "t", 1);
    auto viewerSide = attach("s", "t", 1);
    auto hostSide = listener_->takeChannel("s", 1, kNoStop, in(5000));
    const uint16_t port = listener_->port();

    // After stop, the attached stream is closed, the proof is gone, takes and registrations are
    // refused, and nothing listens on the port.
    listener_->stop();
    EXPECT_THROW(viewerSide->receive(kNoStop, in(5000)), NativeChannelClosed);
    EXPECT_FALSE(listener_->consumeProof(proof));
    EXPECT_EQ(listener_->takeChannel("s", 1, kNoStop, in(5000)), nullptr);
    EXPECT_EQ(failureOf([&] { listener_->registerSession("s", "t", 1); }),
              "Invalid protocol data");
    EXPECT_EQ(testing::connectLoopback(port), -1);
}

// Reads from a raw connection until the listener closes it; the time that took.
uint64_t millisUntilClosed(int fd, uint64_t limitMs) {
    // A recv of 0 or less after readiness counts as closed. The loop gives up after limitMs, so a
    // connection that never closes returns roughly limitMs.
    const uint64_t start = monotonicMillis();
    char byte;
    while (monotonicMillis() - start < limitMs) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
            break;
    }
    return monotonicMillis() - start;
}

TEST_F(DirectListenerTest, SilentClientsAreDroppedAndConnectionsAreBounded) {
    // Sixteen connections that never start TLS occupy every connection thread.
    std::vector<int> silent;
    for (size_t i = 0; i < NativeDirectHostListener::kMaxConnections; ++i)
        silent.push_back(testing::connectLoopback(listener_->port()));
    // Gives the accept loop time to take all sixteen connections and start their threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int seventeenth = testing::connectLoopback(listener_->port());
    ASSERT_GE(seventeenth, 0);
    // The seventeenth connection is over kMaxConnections, so acceptLoop closes it immediately.
    EXPECT_LT(millisUntilClosed(seventeenth, 3000), 1000u);
    ::close(seventeenth);

    // Each is dropped 8 seconds after it was accepted.
    const uint64_t waited = millisUntilClosed(silent.front(), 12000);
    EXPECT_GT(waited, 6000u);
    EXPECT_LT(waited, 10000u);
    for (const int fd : silent) {
        // All sixteen were accepted at nearly the same moment, so the rest close within 2 s of the
        // first.
        EXPECT_LT(millisUntilClosed(fd, 3000), 2000u);
        ::close(fd);
    }
}

}  // namespace
}  // namespace qb

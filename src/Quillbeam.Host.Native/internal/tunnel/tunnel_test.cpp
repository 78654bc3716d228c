/*
 * Tests the tunnel's packet framing, how TunnelService ends on protocol violations, full queues
 * and silent peers, and the consent function that is asked before a tunnel opens. Each service
 * test builds a Harness, which connects a service to a ScriptLink that records every packet the
 * tunnel sends and to an ended callback that stores the failure text. Peer packets go in through
 * receive() with rising tokens, either before or after start(). The tests then block on
 * ScriptLink::waitFor or Harness::waitForEnd, both capped at 10 s. The timeout tests drive a
 * ManualClock, so each deadline is crossed in exact millisecond steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "tcp_test_peers.h"
#include "tunnel/tunnel_consent.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_service.h"

namespace qb::tunnel {
namespace {

using namespace std::chrono_literals;
using T = TunnelType;

// With the default empty payload this gives a header-only frame, which the Ready, Ping, Open and
// FIN cases below use.
Bytes packet(T type, uint32_t stream, ByteView payload = {}) {
    return buildTunnelPacket(type, stream, payload);
}

Bytes hello(uint16_t port) {
    // The port is written big-endian in two bytes, so 8080 (0x1F90) becomes 0x1F and then 0x90.
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    // A hello always goes on stream 0; the "hello on a stream" case shows that stream 1 is
    // refused.
    return packet(T::kHello, 0, ByteView(bytes, 2));
}

Bytes data(uint32_t stream, size_t size = 1) {
    // Only the size matters to the tests. The default of one byte keeps the payload non-empty,
    // because empty data is itself a violation.
    const Bytes payload(size, 0x5A);
    return packet(T::kStreamData, stream, payload);
}

// A null pointer means the tunnel ended without a failure and gives the empty string.
std::string failureText(std::exception_ptr failure) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The peer's end of channel 3: keeps what the tunnel sends, for the test to wait on.
class ScriptLink final : public TunnelLink {
public:
    // Always usable, so the tunnel never holds packets back because the link is unavailable.
    bool usable() const override { return true; }
    void send(ByteView bytes) override {
        std::lock_guard lock(mutex_);
        // The bytes are copied because the view is only known to be valid during the call.
        sent_.emplace_back(bytes.begin(), bytes.end());
        // Wakes every pending waitFor so that it rescans the list.
        changed_.notify_all();
    }
    // Confirmations are ignored; the tests check only what the tunnel sends.
    void confirm(uint64_t) override {}

    // Waits for a packet of `type` on `stream` sent after the `skip` earlier ones of that kind.
    bool waitFor(T type, uint32_t stream, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate rescans every packet recorded so far, so a packet sent before the wait
        // began still counts. The wait gives false only if no match appears before the timeout.
        return changed_.wait_for(lock, timeout, [&] {
            for (const Bytes& bytes : sent_) {
                const TunnelPacket p = parseTunnelPacket(bytes);
                // Only the type byte and the stream are compared; the payload is not inspected.
                if (p.type == static_cast<uint8_t>(type) && p.stream == stream)
                    return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> sent_;
};

// A tunnel of either role over a ScriptLink, recording how it ended.
struct Harness {
    explicit Harness(TunnelRole role = TunnelRole::kAccepting, bool allow = true,
                     Clock* clock = &systemClock()) {
        TunnelOptions options;
        options.role = role;
        // The consent ignores the port and the stop flag and returns the fixed answer, so the
        // "declined" case ends without any prompt being shown.
        options.consent = [allow](uint16_t, const std::atomic<bool>&) { return allow; };
        options.clock = clock;
        options.port = 80;
        // The callback captures this, so a Harness must stay where it was built for as long as its
        // service lives.
        options.ended = [this](std::exception_ptr failure) {
            std::lock_guard lock(mutex);
            ended = true;
            // The text is kept, not the exception; an empty text means the tunnel ended without a
            // failure.
            this->failure = failureText(failure);
            changed.notify_all();
        };
        // service is declared last, so it is destroyed first, before the mutex and condition
        // variable that its ended callback uses.
        service = std::make_unique<TunnelService>(std::move(options));
    }
    void start() { service->start(link); }
    std::string waitForEnd() {
        std::unique_lock lock(mutex);
        // ended is read under the same mutex the callback writes it under, so the wake-up cannot
        // be missed.
        changed.wait_for(lock, 10s, [&] { return ended; });
        // A tunnel that has not ended within 10 s yields "(still running)", which then shows up in
        // the failed comparison.
        return ended ? failure : "(still running)";
    }

    std::shared_ptr<ScriptLink> link = std::make_shared<ScriptLink>();
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::string failure;
    std::unique_ptr<TunnelService> service;
};

TEST(TunnelPacket, BuildsAndParsesTheHeaderAndRefusesMalformedFrames) {
    const Bytes bytes = packet(T::kStreamData, 0x01020304, asBytes("abc"));
    // The header is 9 bytes: the magic "QBT1", the type byte (5 for stream data) and the stream as
    // four big-endian bytes, so 0x01020304 appears as 1, 2, 3, 4.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{'Q', 'B', 'T', '1', 5, 1, 2, 3, 4}));
    const TunnelPacket parsed = parseTunnelPacket(bytes);
    EXPECT_EQ(parsed.type, 5);
    EXPECT_EQ(parsed.stream, 0x01020304u);
    EXPECT_EQ(asText(parsed.payload), "abc");

    Bytes badMagic = bytes;
    badMagic[3] = '2';
    // A payload of exactly kMaxTunnelPayload is the largest one accepted; one more byte must be
    // refused.
    const Bytes largest = data(1, kMaxTunnelPayload);
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    EXPECT_NO_THROW(parseTunnelPacket(largest));
    // There are three refusals: a wrong magic, a header cut to 8 bytes, and a payload one byte
    // over the limit. Each must throw a runtime_error carrying kInvalidTunnelPacket.
    for (const Bytes& bad : {badMagic, Bytes(bytes.begin(), bytes.begin() + 8), tooLarge}) {
        try {
            parseTunnelPacket(bad);
            ADD_FAILURE() << "accepted a malformed packet";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kInvalidTunnelPacket);
        }
    }
}

// Every violation ends the tunnel with its text. The packets are queued before the tunnel starts,
// so that its first turn handles them all before any socket work.
TEST(TunnelService, ProtocolViolationsEndTheTunnelWithTheirText) {
    // The server reads and discards whatever arrives. This gives hello(port) a port that accepts
    // connections, so each case fails only for the packet it tests.
    testing::TcpTestServer server([](int fd) { testing::readAllText(fd); });
    const uint16_t port = server.port();
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        const char* failure;
        bool allow = true;
        TunnelRole role = TunnelRole::kAccepting;
    };
    // Port 0 and a declined consent end with kTunnelAccessDenied. Malformed or misplaced control
    // packets, stream 0x80000000 and type 11 end with kInvalidTunnelState. A stream that does not
    // rise (2 then 2, or 5 then 3) counts as repeated. One credit right after Open overflows. Ten
    // one-byte chunks, or any data after FIN, exceed the receive window. The last two cases use
    // the opening role, which refuses an incoming Open after Ready and refuses a hello.
    const Case cases[] = {
        {"port 0", {hello(0)}, kTunnelAccessDenied},
        {"declined", {hello(port)}, kTunnelAccessDenied, false},
        {"no hello first", {packet(T::kStreamOpen, 1)}, kInvalidTunnelState},
        {"hello of 3 bytes", {packet(T::kHello, 0, asBytes("abc"))}, kInvalidTunnelState},
        {"hello on a stream", {packet(T::kHello, 1, asBytes("ab"))}, kInvalidTunnelState},
        {"bad magic", {Bytes{'Q', 'B', 'T', '0', 1, 0, 0, 0, 0, 0, 80}}, kInvalidTunnelPacket},
        {"tunnel-level Ready", {hello(port), packet(T::kReady, 0)}, kInvalidTunnelState},
        {"ping with payload",
         {hello(port), packet(T::kPing, 0, asBytes("x"))},
         kInvalidTunnelState},
        {"same stream twice",
         {hello(port), packet(T::kStreamOpen, 2), packet(T::kStreamOpen, 2)},
         kRepeatedTunnelStream},
        {"lower stream",
         {hello(port), packet(T::kStreamOpen, 5), packet(T::kStreamOpen, 3)},
         kRepeatedTunnelStream},
        {"negative stream",
         {hello(port), packet(T::kStreamOpen, 0x80000000u)},
         kInvalidTunnelState},
        {"unknown type", {hello(port), packet(static_cast<T>(11), 1)}, kInvalidTunnelState},
        {"empty data",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamData, 1)},
         kInvalidTunnelState},
        {"credit with payload",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamCredit, 1, asBytes("x"))},
         kInvalidTunnelState},
        {"ninth credit",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamCredit, 1)},
         kTunnelCreditOverflow},
        {"tenth chunk",
         {hello(port), packet(T::kStreamOpen, 1), data(1), data(1), data(1), data(1), data(1),
          data(1), data(1), data(1), data(1), data(1)},
         kTunnelReceiveWindowExceeded},
        {"data after FIN",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamFin, 1), data(1)},
         kTunnelReceiveWindowExceeded},
        {"second FIN",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamFin, 1),
          packet(T::kStreamFin, 1)},
         kDuplicateTunnelFin},
        {"Opened toward the host",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kStreamOpened, 1)},
         kUnexpectedTunnelOpened},
        {"ping on a stream",
         {hello(port), packet(T::kStreamOpen, 1), packet(T::kPing, 1)},
         kInvalidTunnelDirection},
        {"Open toward the viewer",
         {packet(T::kReady, 0), packet(T::kStreamOpen, 1)},
         kUnexpectedTunnelOpen,
         true,
         TunnelRole::kOpening},
        {"viewer sees a hello", {hello(port)}, kInvalidTunnelState, true, TunnelRole::kOpening},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.role, c.allow);
        // Every message handed to receive gets its own token, counting up from 1.
        uint64_t token = 1;
        for (const Bytes& p : c.packets)
            harness.service->receive(p, token++);
        harness.start();
        // A fresh Harness per case keeps one ended tunnel from affecting the next case. The
        // failure is compared as the exception's message, so each constant must be exactly that
        // text.
        EXPECT_EQ(harness.waitForEnd(), c.failure);
    }
}

TEST(TunnelService, ReceiveRefusesOversizedMessagesAndAFullQueue) {
    Harness harness;
    try {
        // One byte over kMaxTunnelPacket is refused synchronously by receive itself; the service
        // has not even been started.
        harness.service->receive(Bytes(kMaxTunnelPacket + 1, 0), 1);
        ADD_FAILURE() << "accepted an oversized message";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kOversizedTunnelPacket);
    }
    // The service is never started here, so nothing drains the queue, and kMaxQueuedPackets pings
    // fill it exactly.
    for (size_t i = 0; i < TunnelService::kMaxQueuedPackets; ++i)
        harness.service->receive(packet(T::kPing, 0), i + 1);
    try {
        // The next message past the limit throws kTunnelInputQueueExceeded; it is not silently
        // dropped.
        harness.service->receive(packet(T::kPing, 0), 99);
        ADD_FAILURE() << "queued a 65th message";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kTunnelInputQueueExceeded);
    }
}

// Nothing listening on the port closes that stream only: the tunnel still answers.
TEST(TunnelService, AClosedLocalPortClosesOnlyItsStream) {
    // The listening socket is closed at once, so closedPort ends up with no listener.
    uint16_t closedPort = 0;
    ::close(listenOnLoopback(0, &closedPort));
    Harness harness;
    harness.start();
    harness.service->receive(hello(closedPort), 1);
    // Ready on stream 0 confirms that the hello was accepted before any stream is opened.
    ASSERT_TRUE(harness.link->waitFor(T::kReady, 0));
    harness.service->receive(packet(T::kStreamOpen, 7), 2);
    // The failed local connect is answered with Close on stream 7 only.
    EXPECT_TRUE(harness.link->waitFor(T::kStreamClose, 7));
    harness.service->receive(packet(T::kPing, 0), 3);
    // A Pong after the stream failure shows that the tunnel itself kept running.
    EXPECT_TRUE(harness.link->waitFor(T::kPong, 0));
    EXPECT_FALSE(harness.service->ended());
    // The closed stream is also gone from the count.
    EXPECT_EQ(harness.service->streams(), 0u);
}

TEST(TunnelService, ASilentPeerTimesOut) {
    struct Case {
        const char* name;
        bool hello;
        uint64_t silenceMs;
    };
    // Each silenceMs is one past its deadline: the hello deadline when no hello arrives, and the
    // peer deadline once a hello has been accepted.
    for (const Case c : {Case{"no hello", false, TunnelService::kHelloTimeoutMs + 1},
                         Case{"no pong", true, TunnelService::kPeerTimeoutMs + 1}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Harness harness(TunnelRole::kAccepting, true, &clock);
        harness.start();
        if (c.hello) {
            harness.service->receive(hello(80), 1);
            ASSERT_TRUE(harness.link->waitFor(T::kReady, 0));
        }
        // At silenceMs - 2, one millisecond before the deadline, a tunnel that got a hello must
        // already have sent a Ping to draw a Pong.
        clock.advance(c.silenceMs - 2);
        if (c.hello) {
            EXPECT_TRUE(harness.link->waitFor(T::kPing, 0));
        }
        // The elapsed time now equals the deadline exactly and the tunnel still runs, so the
        // deadline must be passed, not merely reached.
        clock.advance(1);
        EXPECT_FALSE(harness.service->ended());
        clock.advance(1);
        // One more millisecond, the deadline plus one, ends both cases with kTunnelPeerTimeout,
        // including the missing hello.
        EXPECT_EQ(harness.waitForEnd(), kTunnelPeerTimeout);
    }
}

// A prompt the test answers.
class FakePrompt final : public ConsentPrompt {
public:
    explicit FakePrompt(std::atomic<int>* answer) : answer_(answer) {}
    // The shared integer is read on every call, so a test can change the answer while the prompt
    // is open; kPending keeps the prompt waiting.
    Answer answer() override { return static_cast<Answer>(answer_->load()); }

private:
    std::atomic<int>* answer_;
};

TEST(TunnelConsent, AsksInTheChosenLanguageAndTakesTheAnswer) {
    using A = ConsentPrompt::Answer;
    struct Case {
        const char* name;
        A answer;
        bool allowed;
        const char* failure;
    };
    // kYes allows and kNo declines. kFailed makes consent throw kTunnelConsentUnavailable instead
    // of returning a value.
    for (const Case c : {Case{"yes", A::kYes, true, nullptr}, Case{"no", A::kNo, false, nullptr},
                         Case{"dialog failed", A::kFailed, false, kTunnelConsentUnavailable}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> answer{static_cast<int>(c.answer)};
        std::optional<ConsentQuestion> asked;
        TunnelConsentOptions options;
        // A false result selects the German question.
        options.english = [] { return false; };
        options.ask = [&](const ConsentQuestion& question) {
            // The question is recorded so that its text can be checked even in the case where
            // consent throws.
            asked = question;
            return std::make_unique<FakePrompt>(&answer);
        };
        const ConsentFunction consent = makeTunnelConsent(std::move(options));
        // stop stays false, so no case is cut short by a stop request.
        const std::atomic<bool> stop{false};
        if (c.failure) {
            try {
                consent(8080, stop);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.failure);
            }
        } else {
            EXPECT_EQ(consent(8080, stop), c.allowed);
        }
        // The question is put in all three cases, including the failed dialog.
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->text,
                  "Eine authentisierte QB-Verbindung möchte auf TCP-Port 8080 dieses Rechners "
                  "zugreifen. Es wird kein Bildschirm übertragen. Tunnel erlauben?");
    }
    // With true, the English question is built for the given port, here 22.
    EXPECT_EQ(tunnelConsentQuestion(22, true).text,
              "An authenticated QB connection requests access to TCP port 22 on this computer. "
              "No screen will be transmitted. Allow tunnel?");
}

TEST(TunnelConsent, RefusesWhileEndingAllowsWithoutAskingAndNeedsAWayToAsk) {
    const std::atomic<bool> stop{false};
    int asked = 0;
    // The lambda counts its calls and returns no prompt, which leaves consent no way to ask.
    const auto ask = [&](const ConsentQuestion&) -> std::unique_ptr<ConsentPrompt> {
        ++asked;
        return nullptr;
    };
    TunnelConsentOptions ending;
    // Even with withoutAsking set, an ending that reports true makes consent refuse.
    ending.withoutAsking = true;
    ending.ending = [] { return true; };
    EXPECT_FALSE(makeTunnelConsent(ending)(80, stop));
    TunnelConsentOptions without;
    without.withoutAsking = true;
    without.ask = ask;
    // withoutAsking alone allows the tunnel without calling ask, so asked stays 0.
    EXPECT_TRUE(makeTunnelConsent(without)(80, stop));
    EXPECT_EQ(asked, 0);
    TunnelConsentOptions nobody;
    // Without withoutAsking, ask is called, and its null prompt makes consent throw
    // kTunnelConsentUnavailable.
    nobody.ask = ask;
    nobody.english = [] { return true; };
    EXPECT_THROW(
        {
            try {
                makeTunnelConsent(nobody)(80, stop);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), kTunnelConsentUnavailable);
                // The rethrow lets EXPECT_THROW also check the exception type.
                throw;
            }
        },
        std::runtime_error);
    // The failed attempt called ask exactly once.
    EXPECT_EQ(asked, 1);
}

// Unanswered for 90 s: declined. Meanwhile a second question cannot be put.
TEST(TunnelConsent, UnansweredForNinetySecondsIsDeclinedAndOnlyOneQuestionIsPending) {
    ManualClock clock;
    // kPending keeps the first question open until the clock decides it.
    std::atomic<int> answer{static_cast<int>(ConsentPrompt::Answer::kPending)};
    std::atomic<bool> shown{false};
    TunnelConsentOptions options;
    options.clock = &clock;
    options.english = [] { return true; };
    options.ask = [&](const ConsentQuestion&) {
        shown.store(true);
        return std::make_unique<FakePrompt>(&answer);
    };
    const ConsentFunction consent = makeTunnelConsent(options);
    const std::atomic<bool> stop{false};
    // The first call runs on another thread because it blocks until it is answered or timed out.
    auto first = std::async(std::launch::async, [&] { return consent(80, stop); });
    // The question is up and its wait has begun (it counts from the clock's reading then).
    while (!shown.load() || clock.waiters() == 0)
        std::this_thread::sleep_for(1ms);
    // While the first question is pending, a second call throws kTunnelConsentUnavailable at once;
    // no second prompt is queued.
    try {
        consent(81, stop);
        ADD_FAILURE() << "a second question was put";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kTunnelConsentUnavailable);
    }
    // kConsentWaitMs - 1 ms is not enough: the first call must still be blocked 50 ms later.
    clock.advance(kConsentWaitMs - 1);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    // Reaching exactly kConsentWaitMs declines, so unlike the tunnel deadlines this wait ends on
    // the deadline itself.
    clock.advance(1);
    // An unanswered question gives false; it does not throw.
    EXPECT_FALSE(first.get());
}

}  // namespace
}  // namespace qb::tunnel

// The delivery layer between two transports joined in memory: segment rules, the precommit gate,
// whole messages in order, repair of loss, duplication and reordering, reassembly limits, owed
// acknowledgements, retransmission exhaustion, reachability and channel close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "channel/envelope.h"
#include "core/clock.h"
#include "core/errors.h"
#include "transport/relay_carrier.h"
#include "transport/transport_test_support.h"

namespace qb {
namespace {

using test::Collector;
using test::failureOf;
using test::LaneAction;
using test::LinkedPair;
using test::pattern;

constexpr size_t kMiB = 1024 * 1024;

Segment fragment(uint8_t channel, uint64_t message, uint16_t index, uint16_t count,
                 ByteView payload) {
    Segment s;
    s.type = SegmentType::Fragment;
    s.channel = channel;
    s.sequence = message;
    s.index = index;
    s.count = count;
    s.payload = payload;
    return s;
}

// Waits until the transport has recorded a failure; its text, or "" after the timeout.
std::string awaitFailure(Transport& transport,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const uint64_t end = monotonicMillis() + static_cast<uint64_t>(timeout.count());
    while (monotonicMillis() < end) {
        if (std::exception_ptr failure = transport.failure())
            return failureOf([&] { std::rethrow_exception(failure); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

TEST(SegmentTest, RulesPerType) {
    const Bytes payload16(16, 1);
    const Bytes payload65(65, 1);
    const Bytes one(1, 1);
    struct Case {
        const char* name;
        SegmentType type;
        uint64_t sequence;
        uint16_t index;
        uint16_t count;
        ByteView payload;
        bool valid;
    };
    const Case cases[] = {
        {"fragment", SegmentType::Fragment, 7, 8191, 8192, one, true},
        {"fragment of 8193", SegmentType::Fragment, 7, 0, 8193, one, false},
        {"fragment index at count", SegmentType::Fragment, 7, 2, 2, one, false},
        {"fragment of message 0", SegmentType::Fragment, 0, 0, 1, one, false},
        {"empty fragment", SegmentType::Fragment, 7, 0, 1, {}, false},
        {"ack", SegmentType::Ack, 9, 0, 0, {}, true},
        {"ack of 0", SegmentType::Ack, 0, 0, 0, {}, false},
        {"ack with payload", SegmentType::Ack, 9, 0, 0, one, false},
        {"keep-alive", SegmentType::KeepAlive, 0, 0, 0, {}, true},
        {"keep-alive with sequence", SegmentType::KeepAlive, 1, 0, 0, {}, false},
        {"close", SegmentType::ChannelClose, 0, 0, 0, {}, true},
        {"close with index", SegmentType::ChannelClose, 0, 1, 0, {}, false},
        {"path hello", SegmentType::PathHello, 0, 0, 0, payload16, true},
        {"path hello of 65", SegmentType::PathHello, 0, 0, 0, payload65, false},
        {"path probe", SegmentType::PathProbe, 3, 0, 0, one, true},
        {"empty path probe", SegmentType::PathProbe, 3, 0, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Segment s;
        s.type = c.type;
        s.channel = 2;
        s.sequence = c.sequence;
        s.index = c.index;
        s.count = c.count;
        s.payload = c.payload;
        const SecretBytes bytes = buildSegment(s);
        if (c.valid) {
            const Segment parsed = parseSegment(bytes);
            EXPECT_EQ(parsed.type, c.type);
            EXPECT_EQ(parsed.sequence, c.sequence);
            EXPECT_EQ(parsed.payload.size(), c.payload.size());
        } else {
            EXPECT_EQ(failureOf([&] { parseSegment(bytes); }), kInvalidProtocolData);
        }
    }
    // Structure: magic, version, reserved byte, channel, length field, unknown type.
    const SecretBytes good = buildSegment(fragment(1, 1, 0, 1, one));
    for (const auto& [offset, value] : std::vector<std::pair<size_t, uint8_t>>{
             {0, 'X'}, {4, 2}, {5, 7}, {6, 0}, {6, 4}, {7, 1}, {21, 2}}) {
        SecretBytes bad = good;
        bad[offset] = value;
        EXPECT_EQ(failureOf([&] { parseSegment(bad); }), kInvalidProtocolData) << offset;
    }
    EXPECT_EQ(failureOf([&] { parseSegment(ByteView(good).first(21)); }), kInvalidProtocolData);
}

TEST(DeliveryGateTest, HoldsUntilOpenWithinItsBudget) {
    std::vector<std::pair<uint8_t, Bytes>> seen;
    NativeDeliveryGate gate([&](uint8_t channel, ByteView message, uint64_t) {
        seen.emplace_back(channel, Bytes(message.begin(), message.end()));
    });
    for (uint8_t i = 0; i < 64; ++i)
        gate.deliver(1 + i % 3, Bytes(1, i), 0);
    EXPECT_EQ(failureOf([&] { gate.deliver(1, Bytes(1, 64), 0); }),
              "Precommit message budget exceeded");
    EXPECT_TRUE(seen.empty());
    gate.open();
    ASSERT_EQ(seen.size(), 64u);
    for (uint8_t i = 0; i < 64; ++i)
        EXPECT_EQ(seen[i].second, Bytes(1, i));
    gate.deliver(3, Bytes(2, 9), 0);
    EXPECT_EQ(seen.size(), 65u);
    EXPECT_EQ(failureOf([&] { gate.open(); }), kInvalidProtocolData);

    // The byte budget: 32 MiB held is the most.
    NativeDeliveryGate bytes([](uint8_t, ByteView, uint64_t) {});
    bytes.deliver(3, Bytes(NativeDeliveryGate::kMaxHeldBytes - 1, 0), 0);
    bytes.deliver(3, Bytes(1, 0), 0);
    EXPECT_EQ(failureOf([&] { bytes.deliver(3, Bytes(1, 0), 0); }),
              "Precommit message budget exceeded");
}

class LinkedTransportTest : public ::testing::TestWithParam<bool> {};

// Every delivered channel-3 message is confirmed at once, as the data channel would.
void confirmOwed(Collector& collector, Transport& transport) {
    collector.onDelivery = [&transport](const Collector::Message& message) {
        if (message.owed != 0)
            transport.confirmDelivery(message.owed);
    };
}

TEST_P(LinkedTransportTest, WholeMessagesArriveInOrderOnEveryChannel) {
    LinkedPair pair(GetParam());
    confirmOwed(pair.hostReceived, *pair.host);
    confirmOwed(pair.operatorReceived, *pair.operator_);
    struct Flow {
        Transport* sender;
        uint8_t channel;
        std::vector<size_t> sizes;
        uint32_t seed;
    };
    const std::vector<Flow> toOperator = {
        {pair.host.get(), 1, {1, 1116, 1117, kMiB, 8 * kMiB}, 10},
        {pair.host.get(), 3, {1117, Transport::kMaxMessageBytes}, 20},
    };
    const std::vector<Flow> toHost = {
        {pair.operator_.get(), 3, {1, 1116, 1117, kMiB, Transport::kMaxMessageBytes}, 30},
        {pair.operator_.get(), 1, {176, 1}, 40},
        {pair.operator_.get(), 2, {28, 1}, 50},
    };
    // Every channel in both directions at once; the largest messages (always last in their
    // flow) afterwards, one at a time: a receiver drops an assembly older than 15 s, which a
    // sanitizer build on a loaded machine could otherwise reach.
    const auto run = [](const Flow& flow, bool large) {
        uint32_t n = 0;
        for (const size_t size : flow.sizes) {
            if ((size > kMiB) == large)
                flow.sender->send(pattern(size, flow.seed + n), flow.channel);
            ++n;
        }
    };
    std::vector<std::future<void>> senders;
    for (const auto* flows : {&toOperator, &toHost}) {
        for (const Flow& flow : *flows)
            senders.push_back(std::async(std::launch::async, [&run, flow] { run(flow, false); }));
    }
    for (auto& sender : senders)
        sender.get();
    for (const auto* flows : {&toOperator, &toHost}) {
        for (const Flow& flow : *flows)
            run(flow, true);
    }
    ASSERT_TRUE(pair.operatorReceived.waitFor(7));
    ASSERT_TRUE(pair.hostReceived.waitFor(9));

    const auto check = [](Collector& collector, const std::vector<Flow>& flows) {
        const auto messages = collector.take();
        for (const Flow& flow : flows) {
            size_t next = 0;
            for (const auto& message : messages) {
                if (message.channel != flow.channel)
                    continue;
                ASSERT_LT(next, flow.sizes.size());
                EXPECT_EQ(message.bytes,
                          pattern(flow.sizes[next], flow.seed + static_cast<uint32_t>(next)))
                    << "channel " << int(flow.channel) << " message " << next;
                EXPECT_EQ(message.owed != 0, flow.channel == 3);
                ++next;
            }
            EXPECT_EQ(next, flow.sizes.size()) << "channel " << int(flow.channel);
        }
    };
    check(pair.operatorReceived, toOperator);
    check(pair.hostReceived, toHost);
    EXPECT_FALSE(pair.host->failure());
    EXPECT_FALSE(pair.operator_->failure());
}

// A lost fragment is repaired on the evidence of the acknowledgements of later ones, without
// waiting for its retransmission timeout: the sender's clock moves only while the sender waits
// (the datagram pacing) and never by the shortest timeout (100 ms), so only that evidence can
// repair the loss.
TEST_P(LinkedTransportTest, LaterAcknowledgementsRepairALossBeforeItsTimeout) {
    ManualClock clock;
    LinkedPair pair(GetParam(), 15, clock);
    confirmOwed(pair.operatorReceived, *pair.operator_);
    std::atomic<int> fragments{0};
    pair.toOperator.setFilter([&](uint8_t channel, ByteView) {
        return channel == 3 && ++fragments == 3 ? LaneAction::Drop : LaneAction::Deliver;
    });
    std::atomic<bool> done{false};
    std::thread pacing([&] {
        // Two waiters: the retransmission thread and the sender (pacing, or awaiting acks).
        for (int ms = 0; ms < 90 && !done.load();) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (clock.waiters() >= 2) {
                clock.advance(1);
                ++ms;
            }
        }
    });
    const Bytes message = pattern(12 * 1116, 5);  // 12 fragments
    pair.host->send(message, 3);
    done = true;
    pacing.join();
    ASSERT_TRUE(pair.operatorReceived.waitFor(1));
    EXPECT_EQ(pair.operatorReceived.take().at(0).bytes, message);
    EXPECT_EQ(fragments.load(), 13);  // the lost one went again once
    // The metrics tell the repair from a timeout and count what went each way.
    const Delivery::Metrics sent = pair.host->metrics();
    EXPECT_EQ(sent.fastRetransmissions, 1u);
    EXPECT_EQ(sent.timeoutRetransmissions, 0u);
    EXPECT_GE(sent.envelopesSent, 13u);
    EXPECT_GT(sent.bytesSent, message.size());
    EXPECT_GE(pair.operator_->metrics().envelopesReceived, 12u);
    EXPECT_NE(pair.host->metricsLine().find("(timeout 0, fast 1)"), std::string::npos);
}

// A lost last fragment has no later acknowledgement to prove it lost: the tail probe sends it
// again about two round trips after the channel fell silent, well before its retransmission
// timeout (at least 100 ms; the sender's clock moves only while it waits, and by 60 ms at most).
TEST_P(LinkedTransportTest, TailProbeRepairsALostLastFragmentBeforeItsTimeout) {
    struct Case {
        const char* name;
        size_t size;
    };
    for (const Case& c : {Case{"one fragment", 1024}, Case{"last of three", 2 * 1116 + 600}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        LinkedPair pair(GetParam(), 15, clock);
        // Runs `work` while moving the clock by 1 ms whenever the retransmission thread and the
        // sender both wait on it and nothing is in flight, at most `limitMs`; true when `work`
        // ended within that.
        const auto advancing = [&](std::function<void()> work, int limitMs) {
            auto done = std::async(std::launch::async, std::move(work));
            for (int ms = 0; ms < limitMs; ++ms) {
                if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                    break;
                const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (clock.waiters() < 2 && std::chrono::steady_clock::now() < patience &&
                       done.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
                }
                pair.toOperator.drain();
                pair.toHost.drain();
                clock.advance(1);
            }
            const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            // Otherwise time moves on until the send ends (repaired or failed), so that the
            // test reports the miss instead of waiting for it forever.
            while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
                clock.advance(100);
            try {
                done.get();
            } catch (const std::exception&) {
                return false;
            }
            return ended;
        };
        // Round trips bring the estimate down from its 180 ms start (the manual clock reads
        // each as 0.1 ms), so that the timeout sits at its 100 ms floor.
        ASSERT_TRUE(advancing(
            [&] {
                for (int i = 0; i < 40; ++i)
                    pair.host->send(pattern(10, i), 1);
            },
            100000));
        const Delivery::Metrics before = pair.host->metrics();
        std::atomic<int> fragments{0};
        std::atomic<int> dropped{0};
        const int count = static_cast<int>((c.size + 1115) / 1116);
        pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
            if (channel != 1 || envelope.size() < 400)
                return LaneAction::Deliver;  // keep-alives
            if (++fragments == count) {
                ++dropped;
                return LaneAction::Drop;
            }
            return LaneAction::Deliver;
        });
        const Bytes message = pattern(c.size, 7);
        const bool repaired = advancing([&] { pair.host->send(message, 1); }, 60);
        ASSERT_TRUE(repaired) << pair.host->metricsLine();
        ASSERT_TRUE(pair.operatorReceived.waitFor(41));
        EXPECT_EQ(pair.operatorReceived.take().back().bytes, message);
        EXPECT_EQ(dropped.load(), 1);
        EXPECT_EQ(fragments.load(), count + 1);  // the lost one went again once
        const Delivery::Metrics after = pair.host->metrics();
        EXPECT_EQ(after.tailProbes - before.tailProbes, 1u);
        EXPECT_EQ(after.timeoutRetransmissions, before.timeoutRetransmissions);
        EXPECT_NE(pair.host->metricsLine().find(", tail probes "), std::string::npos);
    }
}

TEST_P(LinkedTransportTest, FragmentSizeFollowsTheRelayEnvelopeLimit) {
    LinkedPair pair(GetParam());
    std::mutex mutex;
    std::vector<size_t> envelopeSizes;
    pair.toOperator.setFilter([&](uint8_t, ByteView envelope) {
        std::lock_guard lock(mutex);
        envelopeSizes.push_back(envelope.size());
        return LaneAction::Deliver;
    });
    pair.host->send(pattern(1116, 1), 1);
    pair.host->send(pattern(1117, 2), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(envelopeSizes, (std::vector<size_t>{1182, 1182, 67}));

    // Refused before anything is sent.
    EXPECT_EQ(failureOf([&] { pair.host->send(Bytes(Transport::kMaxMessageBytes + 1, 0), 3); }),
              kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { pair.host->send({}, 3); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { pair.host->send(Bytes(3, 0), 2); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { pair.host->send(Bytes(3, 0), 4); }), kInvalidProtocolData);
    EXPECT_EQ(envelopeSizes.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Carriers, LinkedTransportTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Datagram" : "Stream"; });

TEST(LinkedDatagramTest, LossDuplicationAndReorderingAreRepaired) {
    LinkedPair pair(true);
    confirmOwed(pair.hostReceived, *pair.host);
    confirmOwed(pair.operatorReceived, *pair.operator_);
    // 5% loss, 2% duplicates, 3% held back behind the next envelope, in both directions.
    for (test::Lane* lane : {&pair.toOperator, &pair.toHost}) {
        auto random = std::make_shared<std::mt19937>(lane == &pair.toHost ? 7 : 11);
        lane->setFilter([random](uint8_t, ByteView) {
            const unsigned roll = (*random)() % 100;
            if (roll < 5)
                return LaneAction::Drop;
            if (roll < 7)
                return LaneAction::Duplicate;
            if (roll < 10)
                return LaneAction::Hold;
            return LaneAction::Deliver;
        });
    }
    auto up = std::async(std::launch::async, [&] {
        pair.operator_->send(pattern(kMiB, 1), 3);
        pair.operator_->send(pattern(8 * kMiB, 2), 3);
    });
    pair.host->send(pattern(8 * kMiB, 3), 3);
    pair.host->send(pattern(kMiB + 17, 4), 1);
    up.get();
    ASSERT_TRUE(pair.hostReceived.waitFor(2));
    ASSERT_TRUE(pair.operatorReceived.waitFor(2));
    const auto atHost = pair.hostReceived.take();
    const auto atOperator = pair.operatorReceived.take();
    ASSERT_EQ(atHost.size(), 2u);
    EXPECT_EQ(atHost[0].bytes, pattern(kMiB, 1));
    EXPECT_EQ(atHost[1].bytes, pattern(8 * kMiB, 2));
    ASSERT_EQ(atOperator.size(), 2u);
    EXPECT_EQ(atOperator[0].bytes, pattern(8 * kMiB, 3));
    EXPECT_EQ(atOperator[1].bytes, pattern(kMiB + 17, 4));
}

// Segments the operator's side seals itself, to reach the host's receiving rules directly.
struct Injector {
    LinkedPair& pair;
    std::array<std::unique_ptr<EnvelopeState>, 3> states;
    explicit Injector(LinkedPair& p) : pair(p) {
        for (size_t i = 0; i < 3; ++i)
            states[i] = std::make_unique<EnvelopeState>(p.up[i], p.down[i], false, "sess-1");
    }
    void send(const Segment& segment) {
        // Far above what the operator transport itself uses, so the host sees fresh sequences.
        EnvelopeState& state = *states[segment.channel - 1];
        if (state.sendSequence() == 0)
            state.skipSendSequenceForTest(1000000);
        pair.toHost.push(segment.channel,
                         sealEnvelope(state, segment.channel, buildSegment(segment)));
    }
};

TEST(LinkedDatagramTest, HostReassemblyLimits) {
    const Bytes b28(28, 1), b29(29, 1), b53(53, 1), b10(10, 2), b10other(10, 3), b177(177, 4);
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        const char* failure;  // nullptr: accepted and delivered
    };
    const Case cases[] = {
        {"input packet on channel 2", {fragment(2, 1, 0, 1, b28)}, nullptr},
        {"29 bytes on channel 2",
         {fragment(2, 1, 0, 1, b29)},
         "Unexpected control transport payload"},
        {"53 bytes on channel 2", {fragment(2, 1, 0, 1, b53)}, kInvalidProtocolData},
        {"2 fragments on channel 2", {fragment(2, 1, 0, 2, b10)}, kInvalidProtocolData},
        {"177 bytes on channel 1", {fragment(1, 1, 0, 1, b177)}, kInvalidProtocolData},
        {"3 fragments on channel 1", {fragment(1, 1, 0, 3, b10)}, kInvalidProtocolData},
        {"repeated identical fragment",
         {fragment(3, 1, 0, 2, b10), fragment(3, 1, 0, 2, b10), fragment(3, 1, 1, 2, b10)},
         nullptr},
        {"repeated fragment with other bytes",
         {fragment(3, 1, 0, 2, b10), fragment(3, 1, 0, 2, b10other)},
         kInvalidProtocolData},
        {"count changed",
         {fragment(3, 1, 0, 2, b10), fragment(3, 1, 1, 3, b10)},
         kInvalidProtocolData},
        {"17th assembly",
         [&] {
             std::vector<Segment> s;
             for (uint64_t m = 1; m <= 17; ++m)
                 s.push_back(fragment(3, m, 0, 2, b10));
             return s;
         }(),
         kInvalidProtocolData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPair pair(true);
        Injector injector(pair);
        for (const Segment& segment : c.segments)
            injector.send(segment);
        if (c.failure == nullptr) {
            ASSERT_TRUE(pair.toHost.drain());
            EXPECT_FALSE(pair.host->failure());
            EXPECT_EQ(pair.hostReceived.size(), 1u);
        } else {
            EXPECT_EQ(awaitFailure(*pair.host), c.failure);
            EXPECT_EQ(pair.hostReceived.size(), 0u);
            EXPECT_FALSE(pair.host->usable());
        }
    }
}

// An assembly is dropped when no new fragment came for its lifetime, not when it is that old: a
// slow message whose fragments keep arriving (each acknowledged at once) must still be delivered.
TEST(LinkedDatagramTest, OnlyAssembliesWithoutProgressAreDropped) {
    const Bytes part(10, 7);
    ManualClock clock;
    LinkedPair pair(true, 15, clock);
    Injector injector(pair);
    // Each fragment comes 10 s after the one before: 20 s in all, more than the 15 s lifetime.
    for (uint16_t index = 0; index < 3; ++index) {
        if (index > 0)
            clock.advance(10000);
        injector.send(fragment(3, 1, index, 3, part));
        ASSERT_TRUE(pair.toHost.drain());
    }
    ASSERT_EQ(pair.hostReceived.size(), 1u);
    EXPECT_TRUE(pair.hostReceived.take().at(0).bytes == Bytes(30, 7));

    // Abandoned: the first fragment of message 2 idles past the lifetime, so the second one starts
    // a new assembly that never completes.
    injector.send(fragment(3, 2, 0, 2, part));
    ASSERT_TRUE(pair.toHost.drain());
    clock.advance(15001);
    injector.send(fragment(3, 2, 1, 2, part));
    ASSERT_TRUE(pair.toHost.drain());
    EXPECT_EQ(pair.hostReceived.size(), 1u);
    EXPECT_FALSE(pair.host->failure());
}

// The ordered bridge: a stalled assembly ends the transport instead of being dropped.
TEST(LinkedDatagramTest, OrderedBridgeFailsAStalledAssembly) {
    const Bytes part(10, 7);
    ManualClock clock;
    LinkedPair pair(true, 15, clock);
    pair.host->setOrderedUdp(true);
    Injector injector(pair);
    injector.send(fragment(3, 1, 0, 2, part));
    ASSERT_TRUE(pair.toHost.drain());
    clock.advance(15001);
    injector.send(fragment(3, 1, 1, 2, part));
    ASSERT_TRUE(pair.toHost.drain());
    EXPECT_EQ(awaitFailure(*pair.host), "Ordered UDP assembly timed out");
    EXPECT_EQ(pair.hostReceived.size(), 0u);
}

// The "transport_failure" codes in `events`, in their order.
std::vector<uint32_t> failureCodes(DiagnosticQueue& events) {
    std::vector<uint32_t> codes;
    for (const Json& fields : test::takeEvents(events, "transport_failure"))
        codes.push_back(static_cast<uint32_t>(integer(member(fields, "state"))));
    return codes;
}

// The ordered bridge: a screen frame that would expire after 200 ms is sent until it arrives, and
// every message is acknowledged once whole (the send returns only then). Each side reports the
// bridge's milestones once per channel (code 16 + 4 * kind + channel).
TEST(LinkedDatagramTest, OrderedBridgeDeliversScreenFramesThatWouldExpire) {
    DiagnosticQueue hostEvents;
    DiagnosticQueue operatorEvents;
    LinkedPair pair(true, 15, systemClock(), &hostEvents, &operatorEvents);
    pair.host->setOrderedUdp(true);
    pair.operator_->setOrderedUdp(true);
    confirmOwed(pair.hostReceived, *pair.host);
    Bytes frame = pattern(4000, 3);  // "QBS4" type 3: 200 ms elsewhere
    std::memcpy(frame.data(), "QBS4", 4);
    frame[5] = 3;
    std::atomic<int> drops{0};
    const uint64_t start = monotonicMillis();
    pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
        // Every long envelope is lost for the first 400 ms.
        if (channel == 1 && envelope.size() > 1000 && monotonicMillis() - start < 400) {
            ++drops;
            return LaneAction::Drop;
        }
        return LaneAction::Deliver;
    });
    EXPECT_TRUE(pair.host->send(frame, 1));
    EXPECT_GT(drops.load(), 3);
    ASSERT_TRUE(pair.operatorReceived.waitFor(1));
    EXPECT_EQ(pair.operatorReceived.take()[0].bytes, frame);
    // And the other way, a message of several fragments on channel 3 (confirmed by the session).
    const Bytes data = pattern(5000, 4);
    EXPECT_TRUE(pair.operator_->send(data, 3));
    ASSERT_TRUE(pair.hostReceived.waitFor(1));
    // Second messages reach no milestone again.
    EXPECT_TRUE(pair.host->send(pattern(3000, 5), 1));
    EXPECT_TRUE(pair.operator_->send(pattern(3000, 6), 3));
    EXPECT_FALSE(pair.host->failure());
    EXPECT_FALSE(pair.operator_->failure());

    // Kinds: 0 first tracked fragment sent, 1 first fresh fragment received, 2 first completion
    // acknowledgement sent, 3 first acknowledgement received, 4 first retransmission.
    const auto code = [](uint32_t kind, uint32_t channel) { return 16 + 4 * kind + channel; };
    std::vector<uint32_t> host = failureCodes(hostEvents);
    std::vector<uint32_t> operatorSide = failureCodes(operatorEvents);
    std::sort(host.begin(), host.end());
    std::sort(operatorSide.begin(), operatorSide.end());
    std::vector<uint32_t> expectedHost = {code(0, 1), code(3, 1), code(4, 1), code(1, 3),
                                          code(2, 3)};
    std::vector<uint32_t> expectedOperator = {code(1, 1), code(2, 1), code(0, 3), code(3, 3)};
    std::sort(expectedHost.begin(), expectedHost.end());
    std::sort(expectedOperator.begin(), expectedOperator.end());
    EXPECT_EQ(host, expectedHost);
    // The operator's channel-3 fragments may be retransmitted too while the host confirms.
    operatorSide.erase(std::remove(operatorSide.begin(), operatorSide.end(), code(4, 3)),
                       operatorSide.end());
    EXPECT_EQ(operatorSide, expectedOperator);
}

// Without the ordered bridge there are no milestones.
TEST(LinkedDatagramTest, PlainDatagramPathsReportNoMilestones) {
    DiagnosticQueue hostEvents;
    LinkedPair pair(true, 15, systemClock(), &hostEvents);
    confirmOwed(pair.operatorReceived, *pair.operator_);
    EXPECT_TRUE(pair.host->send(pattern(5000, 1), 3));
    EXPECT_EQ(failureCodes(hostEvents), std::vector<uint32_t>{});
}

TEST(LinkedDatagramTest, OwedAcknowledgementWaitsForConfirmationAndIsRepeated) {
    LinkedPair pair(true);
    auto sent = std::async(std::launch::async, [&] { pair.operator_->send(pattern(3000, 5), 3); });
    ASSERT_TRUE(pair.hostReceived.waitFor(1));
    const uint64_t owed = pair.hostReceived.take()[0].owed;
    ASSERT_NE(owed, 0u);
    // Without confirmation the sender keeps waiting (and retransmits the last fragment).
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);

    // The first acknowledgement after the confirmation is lost; the retransmitted last fragment
    // is acknowledged again without a second delivery.
    std::atomic<int> droppedAcks{0};
    pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
        if (channel == 3 && envelope.size() == kEnvelopeMinSize && droppedAcks.load() == 0) {
            ++droppedAcks;
            return LaneAction::Drop;
        }
        return LaneAction::Deliver;
    });
    pair.host->confirmDelivery(owed + 1000);  // never owed: nothing is sent
    pair.host->confirmDelivery(owed);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    sent.get();
    EXPECT_EQ(droppedAcks.load(), 1);
    EXPECT_EQ(pair.hostReceived.size(), 1u);
    EXPECT_EQ(pair.hostReceived.take()[0].bytes, pattern(3000, 5));
}

TEST(LinkedDatagramTest, NineRetransmissionsEndTheTransport) {
    LinkedPair pair(true);
    confirmOwed(pair.hostReceived, *pair.host);
    // A few round trips bring the RTT estimate down to the loopback's, so the retransmission
    // timeouts start from their 100 ms floor.
    for (int i = 0; i < 40; ++i)
        pair.operator_->send(pattern(10, i), 1);
    pair.toHost.setFilter([](uint8_t, ByteView) { return LaneAction::Drop; });
    const uint64_t start = monotonicMillis();
    EXPECT_EQ(failureOf([&] { pair.operator_->send(pattern(10, 99), 1); }),
              "Direct delivery timed out");
    const uint64_t elapsed = monotonicMillis() - start;
    EXPECT_GT(elapsed, 5000u);
    EXPECT_LT(elapsed, 15000u);
    EXPECT_FALSE(pair.operator_->usable());
    EXPECT_EQ(failureOf([&] { pair.operator_->keepAlive(); }), "Direct delivery timed out");
}

// A screen frame whose fragments outlive their lifetime is given up, and send says so; a frame
// without a lifetime, and one that arrives, report delivery.
TEST(LinkedDatagramTest, FramesGivenUpAtTheirLifetimeAreReported) {
    LinkedPair pair(true);
    Bytes partial = pattern(3000, 5);  // "QBS4" type 2: 700 ms
    std::memcpy(partial.data(), "QBS4", 4);
    partial[5] = 2;
    Bytes full = partial;  // type 1: no lifetime
    full[5] = 1;
    EXPECT_TRUE(pair.host->send(partial, 1));
    EXPECT_TRUE(pair.host->send(full, 1));

    // The second fragment of each message is lost until the lane is told otherwise.
    std::atomic<bool> lossy{true};
    std::atomic<int> drops{0};
    pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
        if (!lossy || channel != 1 || envelope.size() < 1000)
            return LaneAction::Deliver;
        ++drops;
        return LaneAction::Drop;
    });
    const uint64_t start = monotonicMillis();
    EXPECT_FALSE(pair.host->send(partial, 1));
    EXPECT_GE(monotonicMillis() - start, 700u);
    const int dropsBefore = drops.load();
    auto later = std::async(std::launch::async, [&] { return pair.host->send(full, 1); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (drops.load() < dropsBefore + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lossy = false;
    EXPECT_TRUE(later.get());
    EXPECT_TRUE(pair.operatorReceived.waitFor(3));
}

// A path that carries 1340-byte envelopes but not 1452: probing raises the limit to 1340 and stops
// there; a later 1340-byte envelope that has to be sent again lowers it to 1232, and the message
// still arrives whole.
TEST(LinkedDatagramTest, PathProbingRaisesTheEnvelopeLimitAndALongRetransmissionLowersIt) {
    LinkedPair pair(true);
    std::atomic<bool> dropNextLong{false};
    pair.toOperator.setFilter([&](uint8_t, ByteView envelope) {
        if (envelope.size() > 1340)
            return LaneAction::Drop;
        if (envelope.size() > 1232 && dropNextLong.exchange(false))
            return LaneAction::Drop;
        return LaneAction::Deliver;
    });
    EXPECT_EQ(pair.host->envelopeLimit(), Transport::kRelayEnvelopeLimit);
    EXPECT_TRUE(pair.host->probePath(1340));
    EXPECT_EQ(pair.host->envelopeLimit(), 1340u);
    EXPECT_FALSE(pair.host->probePath(1452));
    EXPECT_EQ(pair.host->envelopeLimit(), 1340u);

    // The probes took message sequences: the messages around them still arrive.
    dropNextLong = true;
    const Bytes message = pattern(5000, 7);
    EXPECT_TRUE(pair.host->send(message, 1));
    ASSERT_TRUE(pair.operatorReceived.waitFor(1));
    EXPECT_EQ(pair.operatorReceived.take()[0].bytes, message);
    EXPECT_FALSE(dropNextLong.load());
    EXPECT_EQ(pair.host->envelopeLimit(), 1232u);
}

TEST(LinkedDatagramTest, SilenceMakesThePeerUnreachable) {
    ManualClock clock;
    LinkedPair pair(true, 15, clock);
    EXPECT_TRUE(pair.host->usable());
    pair.host->keepAlive();
    // From now on the operator stays silent.
    pair.toHost.setFilter([](uint8_t, ByteView) { return LaneAction::Drop; });
    ASSERT_TRUE(pair.toHost.drain());
    clock.advance(19999);
    EXPECT_TRUE(pair.host->usable());
    pair.host->keepAlive();
    clock.advance(1);
    EXPECT_FALSE(pair.host->usable());
    try {
        pair.host->keepAlive();
        ADD_FAILURE() << "keepAlive succeeded after 20 s of silence";
    } catch (const NativeConnectivityFailure& failure) {
        EXPECT_STREQ(failure.what(), "Peer no longer reachable");
    }
    pair.operator_->close();
    EXPECT_EQ(failureOf([&] { pair.operator_->keepAlive(); }), "Peer no longer reachable");
    EXPECT_FALSE(pair.operator_->usable());
}

TEST(LinkedDatagramTest, ChannelClose) {
    LinkedPair pair(true);
    EXPECT_EQ(failureOf([&] { pair.operator_->closeChannel(1); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { pair.host->closeChannel(4); }), kInvalidProtocolData);

    pair.host->closeChannel(3);
    ASSERT_TRUE(pair.operatorReceived.waitFor(1, std::chrono::seconds(5)));
    const auto closed = pair.operatorReceived.take()[0];
    EXPECT_EQ(closed.channel, 3);
    EXPECT_TRUE(closed.bytes.empty());
    EXPECT_FALSE(failureOf([&] { pair.operator_->send(Bytes(5, 1), 3); }).empty());
    EXPECT_FALSE(failureOf([&] { pair.host->send(Bytes(5, 1), 3); }).empty());
    pair.host->closeChannel(3);  // already closed: left alone

    // Other channels go on; closing channel 1 ends the peer's transport.
    pair.host->send(Bytes(5, 2), 1);
    pair.host->closeChannel(1);
    const uint64_t end = monotonicMillis() + 5000;
    while (monotonicMillis() < end && pair.operator_->usable())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pair.operator_->usable());
}

// A stop never waits for a send on a dead link: closing channel 1 or the transport ends a send
// blocked in the middle of a large message at once, although the close itself still waits for its
// acknowledgement.
TEST_P(LinkedTransportTest, StopEndsASendBlockedOnADeadLink) {
    for (const bool wholeTransport : {false, true}) {
        SCOPED_TRACE(wholeTransport ? "transport closed" : "channel 1 closed");
        LinkedPair pair(GetParam());
        std::mutex mutex;
        std::condition_variable dropping;
        size_t dropped = 0;
        pair.toOperator.setFilter([&](uint8_t, ByteView) {
            std::lock_guard lock(mutex);
            ++dropped;
            dropping.notify_all();
            return LaneAction::Drop;
        });
        std::atomic<uint64_t> endedMs{0};
        auto sender = std::async(std::launch::async, [&] {
            const std::string failure =
                failureOf([&] { pair.host->send(pattern(8 * kMiB, 1), 1); });
            endedMs = monotonicMillis();
            return failure;
        });
        {
            // A full window (datagram) or a whole batch (stream) is out and lost.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(
                dropping.wait_for(lock, std::chrono::seconds(10), [&] { return dropped >= 32; }));
        }
        const uint64_t stopMs = monotonicMillis();
        if (wholeTransport) {
            pair.host->close();
        } else {
            pair.host->closeChannel(1);
        }
        EXPECT_FALSE(sender.get().empty());
        EXPECT_LT(endedMs.load() - stopMs, 500u);
    }
}

// A lost fragment whose channel has since sent thousands of other envelopes (here keep-alives;
// in practice the acknowledgements of the other direction's traffic) would fall out of the
// peer's replay window if it went again under its first sequence; it is sealed again instead.
TEST(LinkedDatagramTest, RetransmissionFarBehindTheChannelSequenceStillArrives) {
    LinkedPair pair(true);
    confirmOwed(pair.operatorReceived, *pair.operator_);
    std::atomic<bool> losing{true};
    std::atomic<int> lost{0};
    pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
        if (channel == 3 && envelope.size() == 1000 + 22 + kEnvelopeOverhead && losing.load()) {
            ++lost;
            return LaneAction::Drop;
        }
        return LaneAction::Deliver;
    });
    auto sent = std::async(std::launch::async, [&] { pair.host->send(pattern(1000, 6), 3); });
    const uint64_t waitEnd = monotonicMillis() + 10000;
    while (lost.load() == 0 && monotonicMillis() < waitEnd)
        std::this_thread::yield();
    ASSERT_GT(lost.load(), 0);
    for (int i = 0; i < 9000; ++i)
        pair.host->keepAlive();
    ASSERT_TRUE(pair.toOperator.drain());  // the operator has seen them all
    losing = false;
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    sent.get();
    ASSERT_TRUE(pair.operatorReceived.waitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(pair.operatorReceived.take()[0].bytes, pattern(1000, 6));
}

// An envelope older than the replay window cannot be told from one never received; a fragment
// in it is acknowledged only when its bytes are already held, so that no data the receiver never
// took is reported as delivered.
TEST(LinkedDatagramTest, FragmentsBelowTheWindowAreAcknowledgedOnlyWhenHeld) {
    LinkedPair pair(true);
    std::atomic<int> acks{0};
    pair.toOperator.setFilter([&](uint8_t channel, ByteView envelope) {
        if (channel == 1 && envelope.size() == kEnvelopeMinSize)
            ++acks;
        return LaneAction::Drop;  // the operator transport itself stays out of this
    });
    EnvelopeState state(pair.up[0], pair.down[0], false, "sess-1");
    const Bytes part(10, 1), other(20, 2);
    const auto inject = [&](uint64_t sequence, const Segment& segment) {
        state.skipSendSequenceForTest(sequence - 1);
        pair.toHost.push(1, sealEnvelope(state, 1, buildSegment(segment)));
    };
    // The host has processed the envelope, and the lane back has counted any acknowledgement.
    const auto settle = [&] {
        ASSERT_TRUE(pair.toHost.drain());
        ASSERT_TRUE(pair.toOperator.drain());
    };
    inject(1010000, fragment(1, 1, 0, 2, part));  // fresh: held and acknowledged
    settle();
    EXPECT_EQ(acks.load(), 1);
    inject(1000001, fragment(1, 2, 0, 1, other));  // below the window, never held: silent
    settle();
    EXPECT_EQ(acks.load(), 1);
    inject(1000002, fragment(1, 1, 0, 2, part));  // below the window, held: acknowledged again
    settle();
    EXPECT_EQ(acks.load(), 2);
    EXPECT_EQ(pair.hostReceived.size(), 0u);
    EXPECT_FALSE(pair.host->failure());
}

TEST(RelayChannelsTest, FramesAreBoundToTheirChannel) {
    const Bytes id1(16, 0x11), id2(16, 0x22), key1(32, 0x33), key2(32, 0x44);
    RelayChannels host(1);
    host.add(1, id1, key1);
    host.add(2, id2, key2);
    EXPECT_EQ(host.numbers(), (std::vector<uint8_t>{1, 2}));
    // Frames as the relay re-frames them for the host: its allocation, its role.
    RelayAllocation relay1(id1, key1);
    const Bytes key(32, 5);
    EnvelopeState channel1(key, key, false, "sess-1");
    EnvelopeState channel2(key, key, false, "sess-1");
    const Bytes good = sealEnvelope(channel1, 1, buildSegment(fragment(1, 1, 0, 1, Bytes(4, 9))));
    const Bytes goodFrame = buildRelayFrame(relay1, kRelayKindData, 1, 1, good);
    const auto arrived = host.accept(goodFrame);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->channel, 1);
    EXPECT_EQ(arrived->kind, kRelayKindData);
    EXPECT_TRUE(
        std::equal(arrived->envelope.begin(), arrived->envelope.end(), good.begin(), good.end()));
    EXPECT_FALSE(host.accept(goodFrame));  // the relay sequence again

    // A channel-2 envelope inside a channel-1 frame.
    const Bytes foreign =
        sealEnvelope(channel2, 2, buildSegment(fragment(2, 1, 0, 1, Bytes(4, 9))));
    EXPECT_EQ(
        failureOf([&] { host.accept(buildRelayFrame(relay1, kRelayKindData, 1, 1, foreign)); }),
        "Relay channel binding mismatch");
    // A frame under a key the host does not hold: a failure, or nothing when malformed frames
    // are dropped (UDP).
    RelayAllocation stranger(id1, key2);
    const Bytes strange = buildRelayFrame(stranger, kRelayKindData, 1, 1, good);
    EXPECT_EQ(failureOf([&] { host.accept(strange); }), kRelayAuthenticationFailed);
    EXPECT_FALSE(host.accept(strange, true));
}

}  // namespace
}  // namespace qb

// The legacy channel transport over in-memory message streams: which channels a selection takes,
// its deadline and cancellation (the taken streams are closed), the slot rules of creation, the
// send and keep-alive texts, channel 3's owed sequences with the consumer's wait, and how a
// channel's end (peer close, local close, lost connection) reaches the session.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "memory_message_stream.h"
#include "transport/legacy_channels.h"
#include "transport/transport.h"
#include "transport/transport_test_support.h"

namespace qb {
namespace {

using qb::testing::MemoryMessagePipe;
using test::Collector;
using test::failureOf;
using End = MemoryMessagePipe::End;

// Polls `condition` for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
    const uint64_t end = monotonicMillis() + 5000;
    while (!condition()) {
        if (monotonicMillis() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Bytes text(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

// A listener that hands out the channels the viewer has attached, and otherwise waits, in the
// listener's manner, until the deadline (on `clock`) or the stop flag.
class FakeListener final : public ConfirmedChannelSource {
public:
    explicit FakeListener(Clock& clock = systemClock()) : clock_(clock) {}

    // The host end of a new pipe for `channel`, attached; returns the viewer's end.
    std::shared_ptr<End> attach(uint8_t channel) {
        auto [host, viewer] = MemoryMessagePipe::make();
        std::lock_guard lock(mutex_);
        hostEnds[channel] = host;
        attached_[channel] = host;
        changed_.notify_all();
        return viewer;
    }

    std::shared_ptr<NativeMessageStream> takeChannel(const std::string& sessionId,
                                                     uint8_t channel,
                                                     const std::atomic<bool>& stop,
                                                     uint64_t deadlineMs) override {
        std::unique_lock lock(mutex_);
        asked.insert(channel);
        askedSession = sessionId;
        askedDeadline = deadlineMs;
        changed_.notify_all();
        for (;;) {
            if (attached_[channel])
                return std::move(attached_[channel]);
            if (stop.load() || clock_.nowMillis() >= deadlineMs)
                return nullptr;
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    std::set<uint8_t> askedChannels() {
        std::lock_guard lock(mutex_);
        return asked;
    }

    std::array<std::shared_ptr<End>, 4> hostEnds;
    std::set<uint8_t> asked;
    std::string askedSession;
    uint64_t askedDeadline = 0;

private:
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::shared_ptr<NativeMessageStream>, 4> attached_;
};

LegacySelection selectionFor(FakeListener& listener, uint64_t deadlineMs) {
    LegacySelection selection;
    selection.listener = &listener;
    selection.sessionId = "sess-7";
    selection.deadlineMs = deadlineMs;
    return selection;
}

TEST(LegacySelectionTest, MaskDecidesTheChannels) {
    struct Case {
        uint32_t mask;
        std::set<uint8_t> channels;
    };
    const Case cases[] = {
        {1, {1}},       {1 | 2, {1, 2}},    {1 | 4, {1, 3}},
        {1 | 8, {1, 3}}, {1 | 16, {1}},     {31, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        FakeListener listener;
        for (uint8_t channel = 1; channel <= 3; ++channel)
            listener.attach(channel);
        const std::atomic<bool> cancel{false};
        const uint64_t deadline = monotonicMillis() + LegacySelection::kBudgetMs;
        LegacyStreams slots = selectLegacyChannels(c.mask, cancel, selectionFor(listener, deadline));
        EXPECT_EQ(listener.askedChannels(), c.channels);
        EXPECT_EQ(listener.askedSession, "sess-7");
        EXPECT_EQ(listener.askedDeadline, deadline);
        EXPECT_FALSE(slots[0]);
        for (uint8_t channel = 1; channel <= 3; ++channel)
            EXPECT_EQ(slots[channel] != nullptr, c.channels.count(channel) == 1) << int{channel};
    }

    FakeListener listener;
    listener.attach(1);
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(failureOf([&] {
                  selectLegacyChannels(2 | 4, cancel, selectionFor(listener, monotonicMillis()));
              }),
              "Legacy transport requires View");
    EXPECT_TRUE(listener.askedChannels().empty());
}

TEST(LegacySelectionTest, MissingChannelFailsAtTheDeadlineAndClosesTakenStreams) {
    ManualClock clock;
    FakeListener listener(clock);
    listener.attach(1);
    const std::atomic<bool> cancel{false};
    auto selection = std::async(std::launch::async, [&] {
        return failureOf([&] {
            selectLegacyChannels(1 | 2, cancel,
                                 selectionFor(listener, clock.nowMillis() + LegacySelection::kBudgetMs));
        });
    });
    ASSERT_TRUE(eventually([&] { return listener.askedChannels().size() == 2; }));
    clock.advance(LegacySelection::kBudgetMs - 1);
    EXPECT_EQ(selection.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(listener.hostEnds[1]->closed());
    clock.advance(1);
    EXPECT_EQ(selection.get(), "Confirmed IP channel unavailable");
    EXPECT_TRUE(listener.hostEnds[1]->closed());
}

// The channel still being waited for gives up as interrupted, and its failure is the one
// reported.
TEST(LegacySelectionTest, CancelGivesUpAndClosesTakenStreams) {
    FakeListener listener;
    listener.attach(1);
    std::atomic<bool> cancel{false};
    auto selection = std::async(std::launch::async, [&] {
        return failureOf([&] {
            selectLegacyChannels(1 | 4, cancel,
                                 selectionFor(listener, monotonicMillis() + 60000));
        });
    });
    ASSERT_TRUE(eventually([&] { return listener.askedChannels().size() == 2; }));
    cancel = true;
    EXPECT_EQ(selection.get(), kInvalidProtocolData);
    EXPECT_TRUE(listener.hostEnds[1]->closed());
}

TEST(LegacySelectionTest, OpeningOneChannel) {
    const std::atomic<bool> go{false};
    const std::atomic<bool> stopped{true};
    LegacySelection none;
    none.sessionId = "sess-7";
    EXPECT_EQ(failureOf([&] { openConfirmedChannel(none, 1, go); }),
              "Confirmed IP channel unavailable");

    FakeListener listener;
    listener.attach(2);
    const LegacySelection selection = selectionFor(listener, monotonicMillis() + 60000);
    EXPECT_EQ(failureOf([&] { openConfirmedChannel(selection, 4, go); }), kInvalidProtocolData);
    // A stream handed over while the selection is being given up is not kept.
    EXPECT_EQ(failureOf([&] { openConfirmedChannel(selection, 2, stopped); }),
              kInvalidProtocolData);
    EXPECT_TRUE(listener.hostEnds[2]->closed());
}

// A legacy transport in `role` over in-memory channels: `ends` are its own, `peer` the other
// side's.
struct LegacyPair {
    explicit LegacyPair(std::initializer_list<uint8_t> channels, Clock& clock = systemClock(),
                        uint8_t role = 1) {
        LegacyStreams slots;
        for (const uint8_t channel : channels) {
            auto [own, other] = MemoryMessagePipe::make();
            slots[channel] = own;
            ends[channel] = own;
            peer[channel] = other;
        }
        transport = Transport::openLegacy("sess-7", role, slots, received.function(), clock);
    }
    ~LegacyPair() {
        if (transport)
            transport->close();
    }
    Bytes peerReceive(uint8_t channel) {
        const std::atomic<bool> stop{false};
        return peer[channel]->receive(stop, monotonicMillis() + 5000);
    }
    void peerSend(uint8_t channel, const std::string& message) {
        const std::atomic<bool> stop{false};
        peer[channel]->send(text(message), stop, 0);
    }
    // Whether the channel's end has been announced (an empty message); what arrived is kept, so
    // asking for one channel does not lose another's announcement.
    bool announced(uint8_t channel) {
        for (Collector::Message& message : received.take())
            arrived.push_back(std::move(message));
        for (const Collector::Message& message : arrived)
            if (message.channel == channel && message.bytes.empty())
                return true;
        return false;
    }

    Collector received;
    std::vector<Collector::Message> arrived;
    std::array<std::shared_ptr<End>, 4> ends;
    std::array<std::shared_ptr<End>, 4> peer;
    std::shared_ptr<Transport> transport;
};

TEST(LegacyTransportTest, CreationTakesTheSlots) {
    const auto stream = [] { return MemoryMessagePipe::make().first; };
    struct Case {
        const char* name;
        std::array<bool, 4> present;
        uint8_t role = 1;
    };
    const Case refused[] = {
        {"no stream", {false, false, false, false}},
        {"channel 2 alone", {false, false, true, false}},
        {"slot 0 taken", {true, true, false, false}},
        {"no such role", {false, true, false, false}, 3},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        LegacyStreams slots;
        for (size_t i = 0; i < 4; ++i)
            if (c.present[i])
                slots[i] = stream();
        EXPECT_EQ(failureOf([&] { Transport::openLegacy("s", c.role, slots, [](auto...) {}); }),
                  kInvalidProtocolData);
    }

    // Channel 3 alone (a tunnels-only session); direct follows the first stream's relayed query.
    LegacyStreams slots;
    auto [host, viewer] = MemoryMessagePipe::make(/*relayed=*/true);
    slots[3] = host;
    auto transport = Transport::openLegacy("sess-7", 1, slots, [](auto...) {});
    EXPECT_FALSE(slots[3]);
    EXPECT_TRUE(transport->legacy());
    EXPECT_EQ(transport->role(), 1);
    EXPECT_FALSE(transport->direct());
    EXPECT_FALSE(transport->datagram());
    EXPECT_EQ(transport->commitStatusPath(), "");

    LegacyPair pair({1, 2});
    EXPECT_TRUE(pair.transport->direct());
}

TEST(LegacyTransportTest, SendsAndTheirFailures) {
    ManualClock clock;
    LegacyPair pair({1, 2}, clock);
    Transport& transport = *pair.transport;

    EXPECT_TRUE(transport.send(text("frame"), 1));
    EXPECT_EQ(pair.peerReceive(1), text("frame"));
    pair.peerSend(2, "input");
    pair.peerSend(1, "feedback");
    ASSERT_TRUE(pair.received.waitFor(2, std::chrono::seconds(5)));
    for (const Collector::Message& message : pair.received.take()) {
        EXPECT_EQ(message.owed, 0U);
        EXPECT_EQ(message.bytes, text(message.channel == 2 ? "input" : "feedback"));
    }

    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 2); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 0); }), kInvalidProtocolData);
    // The peer would read an empty message as the channel's end.
    EXPECT_EQ(failureOf([&] { transport.send(Bytes(), 1); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 3); }), "Direct channel unavailable");
    EXPECT_EQ(failureOf([&] { transport.closeChannel(4); }), kInvalidProtocolData);

    // Silence never makes the channels unusable.
    clock.advance(10 * Transport::kReachabilityMs);
    EXPECT_TRUE(transport.usable());
    EXPECT_NO_THROW(transport.keepAlive());

    // A send held up by a stalled peer ends at once when the session stops sending on it.
    pair.ends[1]->holdSends(true);
    auto stalled = std::async(std::launch::async,
                              [&] { return failureOf([&] { transport.send(text("late"), 1); }); });
    EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    transport.stopSends(1);
    EXPECT_EQ(stalled.get(), NativeChannelClosed().what());
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 1); }), NativeChannelClosed().what());

    transport.close();
    EXPECT_FALSE(transport.usable());
    EXPECT_TRUE(pair.ends[1]->closed());
    EXPECT_TRUE(pair.ends[2]->closed());
    EXPECT_THROW(transport.send(text("x"), 1), NativeConnectivityFailure);
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 1); }), "Transport closed");
    EXPECT_THROW(transport.keepAlive(), NativeConnectivityFailure);
    EXPECT_EQ(failureOf([&] { transport.keepAlive(); }), "Peer no longer reachable");
}

TEST(LegacyTransportTest, ChannelThreeWaitsForEachConfirmation) {
    ManualClock clock;
    LegacyPair pair({1, 3}, clock);
    Transport& transport = *pair.transport;
    for (const char* message : {"one", "two", "three"})
        pair.peerSend(3, message);

    const auto awaitHeld = [&](size_t delivered) {
        // The receiving thread waits on the clock for the confirmation of the last delivery and
        // has not read the next message.
        ASSERT_TRUE(pair.received.waitFor(delivered, std::chrono::seconds(5)));
        ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
        EXPECT_EQ(pair.ends[3]->received(), delivered);
        EXPECT_EQ(pair.received.size(), delivered);
    };
    awaitHeld(1);
    transport.confirmDelivery(1);
    awaitHeld(2);
    transport.confirmDelivery(1);  // a repeated confirmation changes nothing
    EXPECT_EQ(pair.ends[3]->received(), 2U);
    transport.confirmDelivery(2);
    awaitHeld(3);
    const auto messages = pair.received.take();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].channel, 3);
        EXPECT_EQ(messages[i].owed, i + 1);
    }
    EXPECT_EQ(messages[2].bytes, text("three"));

    EXPECT_TRUE(transport.send(text("reply"), 3));
    EXPECT_EQ(pair.peerReceive(3), text("reply"));

    // The third message is never confirmed: after 25 s the transport closes and channel 3
    // announces its end.
    clock.advance(LegacyChannels::kConsumerWaitMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(transport.usable());
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return pair.announced(3); }));
    EXPECT_FALSE(transport.usable());
    ASSERT_TRUE(transport.failure());
    EXPECT_EQ(failureOf([&] { std::rethrow_exception(transport.failure()); }),
              "Direct data consumer timed out");
}

TEST(LegacyTransportTest, HowChannelsEnd) {
    {
        // The peer closing channel 2 ends channel 2 alone; closing channel 1 ends the transport.
        LegacyPair pair({1, 2, 3});
        Transport& transport = *pair.transport;
        pair.peer[2]->close();
        ASSERT_TRUE(eventually([&] { return pair.announced(2); }));
        EXPECT_TRUE(transport.usable());
        EXPECT_TRUE(transport.send(text("still"), 1));
        EXPECT_EQ(pair.peerReceive(1), text("still"));
        EXPECT_FALSE(transport.failure());

        pair.peer[1]->close();
        ASSERT_TRUE(eventually([&] { return pair.announced(1); }));
        EXPECT_FALSE(transport.usable());
        EXPECT_TRUE(pair.ends[3]->closed());
    }
    {
        // A lost connection on channel 3 takes the transport with it.
        LegacyPair pair({1, 3});
        pair.ends[3]->failReceive(
            std::make_exception_ptr(NativeConnectivityFailure("TLS connection lost")));
        ASSERT_TRUE(eventually([&] { return pair.announced(3); }));
        EXPECT_FALSE(pair.transport->usable());
        EXPECT_EQ(failureOf([&] { std::rethrow_exception(pair.transport->failure()); }),
                  "TLS connection lost");
    }
    {
        // The peer closing channel 3 of a session without channel 1 ends the transport.
        LegacyPair pair({3});
        pair.peer[3]->close();
        ASSERT_TRUE(eventually([&] { return pair.announced(3); }));
        EXPECT_FALSE(pair.transport->usable());
    }
    {
        // A channel closed locally ends without announcing it, also while its message waits for
        // a confirmation; the peer sees the close and sends on it are refused.
        ManualClock clock;
        LegacyPair pair({1, 3}, clock);
        Transport& transport = *pair.transport;
        pair.peerSend(3, "pending");
        ASSERT_TRUE(pair.received.waitFor(1, std::chrono::seconds(5)));
        transport.closeChannel(3);
        transport.closeChannel(3);
        EXPECT_TRUE(pair.ends[3]->closed());
        EXPECT_EQ(failureOf([&] { transport.send(text("x"), 3); }), "Direct channel revoked");
        EXPECT_TRUE(transport.usable());
        pair.transport->close();
        pair.transport.reset();  // joins the receiving threads
        EXPECT_FALSE(pair.announced(3));
        EXPECT_TRUE(pair.announced(1));
    }
}

TEST(LegacyTransportTest, TheViewerSendsInputAndFinishesAChannel) {
    ManualClock clock;
    LegacyPair pair({1, 2, 3}, clock, /*role=*/2);
    Transport& transport = *pair.transport;
    EXPECT_EQ(transport.role(), 2);
    // Session messages on channel 1, input on 2, data on 3: each arrives whole at the host.
    for (const uint8_t channel : {1, 2, 3}) {
        const Bytes message = text("to channel " + std::to_string(channel));
        EXPECT_TRUE(transport.send(message, channel));
        EXPECT_EQ(pair.peerReceive(channel), message);
    }
    EXPECT_EQ(failureOf([&] { transport.send(Bytes(), 2); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 4); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { transport.closeChannel(1); }), kInvalidProtocolData);

    // Finishing the input channel: the host reads what came before, then the end; the wait lasts
    // until the host closes the channel in turn.
    transport.send(text("last"), 2);
    auto finishing = std::async(std::launch::async, [&] {
        return failureOf([&] { transport.finishSending(2, 1000); });
    });
    EXPECT_EQ(pair.peerReceive(2), text("last"));
    EXPECT_THROW(pair.peerReceive(2), NativeChannelClosed);
    EXPECT_EQ(finishing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    pair.peer[2]->close();
    EXPECT_EQ(finishing.get(), "");
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 2); }), "Direct channel revoked");
    EXPECT_EQ(failureOf([&] { transport.finishSending(2, 1000); }), "Direct channel revoked");
    EXPECT_TRUE(transport.usable());

    // A host that never closes the channel: the wait ends at its bound, and nothing more goes out.
    auto unconfirmed = std::async(std::launch::async, [&] {
        return failureOf([&] { transport.finishSending(3, 1000); });
    });
    ASSERT_TRUE(eventually([&] { return pair.ends[3]->finished() && clock.waiters() == 1; }));
    clock.advance(999);
    EXPECT_EQ(unconfirmed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.advance(1);
    EXPECT_EQ(unconfirmed.get(), "Direct channel close unconfirmed");
    EXPECT_EQ(failureOf([&] { transport.send(text("x"), 3); }), NativeChannelClosed().what());

    // The transport closing meanwhile ends the wait too.
    auto closed = std::async(std::launch::async, [&] {
        return failureOf([&] { transport.finishSending(1, 1000); });
    });
    ASSERT_TRUE(eventually([&] { return pair.ends[1]->finished() && clock.waiters() == 1; }));
    transport.close();
    EXPECT_EQ(closed.get(), "Transport closed");
}

}  // namespace
}  // namespace qb

// Shared pieces of the transport tests: deterministic message bodies, a collector of delivered
// messages, an in-memory carrier, and a linked pair of transports joined by in-memory lanes that
// can drop, duplicate and reorder envelopes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/diagnostics.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "failure_message.h"
#include "transport/carrier.h"
#include "transport/transport.h"

namespace qb::test {

inline Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761U + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

using qb::testing::failureOf;

// Records deliveries; the test waits for them.
struct Collector {
    struct Message {
        uint8_t channel;
        Bytes bytes;
        uint64_t owed;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Message> messages;
    // Called for every delivery on the delivering thread, after recording (may confirm).
    std::function<void(const Message&)> onDelivery;

    DeliveryFunction function() {
        return [this](uint8_t channel, ByteView message, uint64_t owed) {
            Message copy{channel, Bytes(message.begin(), message.end()), owed};
            {
                std::lock_guard lock(mutex);
                messages.push_back(copy);
                arrived.notify_all();
            }
            if (onDelivery)
                onDelivery(copy);
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return messages.size() >= count; });
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    std::vector<Message> take() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// A carrier without a network: its envelopes go to `sink` (called under the transport's send lock;
// it must not call back into either transport), and the test's pump thread hands the peer's
// envelopes to receive(). `datagram` selects the datagram rules (window, pacing, round-trip
// estimate) over the stream rules.
class LinkedCarrier final : public Carrier {
public:
    using Sink = std::function<void(uint8_t channel, ByteView envelope)>;

    LinkedCarrier(bool datagram, Sink sink) : datagram_(datagram), sink_(std::move(sink)) {}

    bool datagram() const override { return datagram_; }
    void transmit(uint8_t channel, ByteView envelope, bool /*isClose*/) override {
        sink_(channel, envelope);
    }
    void start(CarrierEvents& events) override { events_ = &events; }
    void close() override {}

    // The receiving path; one pump thread only. A failure ends the transport.
    void receive(uint8_t channel, ByteView envelope) {
        events_->envelopeArrived(channel, envelope);
    }

private:
    const bool datagram_;
    const Sink sink_;
    CarrierEvents* events_ = nullptr;
};

enum class LaneAction { Deliver, Drop, Duplicate, Hold };

// One direction of an in-memory link: a pump thread that feeds queued envelopes to the receiver.
class Lane {
public:
    using Filter = std::function<LaneAction(uint8_t channel, ByteView envelope)>;

    Lane() : thread_([this] { pump(); }) {}
    ~Lane() { stop(); }

    void setTarget(LinkedCarrier* target) {
        std::lock_guard lock(mutex_);
        target_ = target;
        wake_.notify_all();
    }
    void setFilter(Filter filter) {
        std::lock_guard lock(mutex_);
        filter_ = std::move(filter);
    }
    void push(uint8_t channel, ByteView envelope) {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(channel, Bytes(envelope.begin(), envelope.end()));
        wake_.notify_all();
    }
    // Returns once every envelope pushed so far has been handed to the receiver and processed
    // (or dropped, or is held back): the positive signal a test waits for before it checks that
    // something did not happen.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    void pump() {
        std::optional<std::pair<uint8_t, Bytes>> held;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (target_ != nullptr && !queue_.empty()); });
            if (stopping_)
                return;
            auto [channel, envelope] = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            const LaneAction action = filter_ ? filter_(channel, envelope) : LaneAction::Deliver;
            LinkedCarrier* target = target_;
            lock.unlock();
            if (action == LaneAction::Hold && !held) {
                held.emplace(channel, std::move(envelope));
            } else if (action != LaneAction::Drop) {
                target->receive(channel, envelope);
                if (action == LaneAction::Duplicate)
                    target->receive(channel, envelope);
                if (held) {
                    target->receive(held->first, held->second);
                    held.reset();
                }
            }
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool busy_ = false;  // an envelope is being handed over
    std::deque<std::pair<uint8_t, Bytes>> queue_;
    LinkedCarrier* target_ = nullptr;
    Filter filter_;
    bool stopping_ = false;
    std::thread thread_;
};

// Drains `events` and returns the "fields" of each event named `name`, in order.
inline std::vector<Json> takeEvents(DiagnosticQueue& events, std::string_view name) {
    std::vector<Json> out;
    char line[1024];
    uint32_t required = 0;
    while (events.nextLine(line, sizeof line, &required) && std::string_view(line) != "null") {
        Json event = parseJson(line);
        if (text(member(event, "event"), 64) == name)
            out.push_back(member(event, "fields"));
    }
    return out;
}

// A host (role 1) and an operator (role 2) transport joined by two lanes.
struct LinkedPair {
    Lane toOperator;
    Lane toHost;
    Collector hostReceived;
    Collector operatorReceived;
    std::array<Bytes, 3> up;    // operator-to-host key per channel
    std::array<Bytes, 3> down;  // host-to-operator key per channel
    std::shared_ptr<Transport> host;
    std::shared_ptr<Transport> operator_;

    // `hostClock` times the host transport's delivery; the events queues (may be null) receive
    // each side's diagnostics.
    explicit LinkedPair(bool datagram, uint32_t mask = 15, Clock& hostClock = systemClock(),
                        DiagnosticQueue* hostEvents = nullptr,
                        DiagnosticQueue* operatorEvents = nullptr) {
        std::array<std::optional<ChannelKeys>, 3> hostKeys;
        std::array<std::optional<ChannelKeys>, 3> operatorKeys;
        for (size_t i = 0; i < 3; ++i) {
            up[i] = randomBytes(32);
            down[i] = randomBytes(32);
            hostKeys[i] = ChannelKeys{secretCopy(down[i]), secretCopy(up[i])};
            operatorKeys[i] = ChannelKeys{secretCopy(up[i]), secretCopy(down[i])};
        }
        auto hostCarrier = std::make_unique<LinkedCarrier>(
            datagram,
            [this](uint8_t channel, ByteView envelope) { toOperator.push(channel, envelope); });
        auto operatorCarrier = std::make_unique<LinkedCarrier>(
            datagram,
            [this](uint8_t channel, ByteView envelope) { toHost.push(channel, envelope); });
        toHost.setTarget(hostCarrier.get());
        toOperator.setTarget(operatorCarrier.get());
        host = Transport::start("sess-1", mask, 1, std::move(hostCarrier), std::move(hostKeys),
                                hostReceived.function(), hostEvents, hostClock);
        operator_ = Transport::start("sess-1", mask, 2, std::move(operatorCarrier),
                                     std::move(operatorKeys), operatorReceived.function(),
                                     operatorEvents);
    }
    ~LinkedPair() {
        toOperator.stop();
        toHost.stop();
        host.reset();
        operator_.reset();
    }
};

}  // namespace qb::test

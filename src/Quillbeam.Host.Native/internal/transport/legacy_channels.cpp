// The legacy channel transport: channel selection from the direct LAN listener and the running
// channels (receiving threads, owed sequences on channel 3, sends, closes).
#include "transport/legacy_channels.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "transport/transport.h"

namespace qb {
namespace {

constexpr auto kSelectionPoll = std::chrono::milliseconds(5);

void closeAll(LegacyStreams& streams) {
    for (auto& stream : streams) {
        if (stream)
            stream->close();
        stream.reset();
    }
}

}  // namespace

std::shared_ptr<NativeMessageStream> openConfirmedChannel(const LegacySelection& selection,
                                                          uint8_t channel,
                                                          const std::atomic<bool>& stop) {
    if (channel < 1 || channel > 3)
        throwInvalidProtocolData();
    std::shared_ptr<NativeMessageStream> stream;
    if (selection.listener != nullptr)
        stream = selection.listener->takeChannel(selection.sessionId, channel, stop,
                                                 selection.deadlineMs);
    if (stop.load()) {
        // The selection is being given up: a stream that arrived meanwhile is not kept.
        if (stream)
            stream->close();
        throwInvalidProtocolData();
    }
    if (!stream && selection.confirmedIpRequired)
        throw std::runtime_error("Confirmed IP channel unavailable");
    return stream;
}

LegacyStreams selectLegacyChannels(uint32_t channelMask, const std::atomic<bool>& cancel,
                                   const LegacySelection& selection) {
    if ((channelMask & 1U) == 0)
        throw std::runtime_error("Legacy transport requires View");
    std::vector<uint8_t> channels{1};
    if ((channelMask & 2U) != 0)
        channels.push_back(2);
    if ((channelMask & 0xCU) != 0)
        channels.push_back(3);

    // The channel threads' stop flag: the caller's cancel, or the first failure of any channel.
    std::atomic<bool> stop{cancel.load()};
    std::atomic<size_t> finished{0};
    std::mutex mutex;
    LegacyStreams slots;      // guarded by mutex
    std::exception_ptr kept;  // guarded by mutex: the first failure
    const auto take = [&](uint8_t channel) {
        try {
            std::shared_ptr<NativeMessageStream> stream =
                openConfirmedChannel(selection, channel, stop);
            if (!stream)
                throwInvalidProtocolData();
            std::lock_guard lock(mutex);
            slots[channel] = std::move(stream);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!kept)
                kept = std::current_exception();
            stop = true;
        }
        ++finished;
    };

    std::vector<std::thread> threads;
    const auto joinAll = [&threads] {
        for (std::thread& thread : threads)
            thread.join();
    };
    try {
        for (const uint8_t channel : channels)
            threads.emplace_back(take, channel);
    } catch (...) {
        stop = true;
        joinAll();
        closeAll(slots);
        throw;
    }
    while (finished.load() < threads.size()) {
        if (cancel.load())
            stop = true;
        std::this_thread::sleep_for(kSelectionPoll);
    }
    joinAll();
    if (cancel.load() || kept) {
        closeAll(slots);
        if (kept)
            std::rethrow_exception(kept);
        throw std::runtime_error("Session selection cancelled");
    }
    return slots;
}

// ---------------------------------------------------------------------------------------------

struct LegacyChannels::State {
    State(uint8_t role, DeliveryFunction delivery, Clock& clock)
        : role(role), delivery(std::move(delivery)), clock(clock) {}

    const uint8_t role;
    const DeliveryFunction delivery;
    Clock& clock;
    LegacyStreams streams;  // fixed once constructed; slot 0 empty
    // Per channel: the record is closed (by closeChannel, or at the channel's end); sends are
    // stopped (stopSends, close).
    std::array<std::atomic<bool>, 4> closed{};
    std::array<std::atomic<bool>, 4> sendsStopped{};
    // Per channel: the peer closed it (as opposed to a local close or a failure).
    std::array<std::atomic<bool>, 4> peerClosed{};
    std::atomic<bool> closing{false};
    std::atomic<uint64_t> confirmed{0};  // only ever raised

    // The delivery lock: the condition on which channel 3 waits for its confirmation, and the
    // failure.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::exception_ptr failure;

    bool ended(uint8_t channel) const { return closing.load() || closed[channel].load(); }

    void wake() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    void close() {
        closing = true;
        for (auto& stopped : sendsStopped)
            stopped = true;
        for (const auto& stream : streams) {
            if (stream)
                stream->close();
        }
        wake();
    }

    void fail(std::exception_ptr cause) {
        {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::move(cause);
        }
        close();
    }

    // Waits until the session has confirmed `owed`, the transport closes or the channel closes.
    void awaitConfirmation(uint8_t channel, uint64_t owed) {
        std::unique_lock lock(mutex);
        const bool done =
            clock.waitUntilMicros(lock, changed, clock.nowMicros() + kConsumerWaitMs * 1000,
                                  [&] { return ended(channel) || confirmed.load() >= owed; });
        if (!done)
            throw std::runtime_error("Direct data consumer timed out");
    }

    // One channel's receiving thread.
    void receive(uint8_t channel) {
        NativeMessageStream& stream = *streams[channel];
        uint64_t counter = 0;  // channel 3's owed sequences
        try {
            while (!ended(channel)) {
                const Bytes message = stream.receive(closing, 0);
                if (ended(channel))
                    return;
                const uint64_t owed = channel == 3 ? ++counter : 0;
                try {
                    delivery(channel, message, owed);
                    if (owed != 0)
                        awaitConfirmation(channel, owed);
                } catch (...) {
                    // A session that cannot take the channel's messages ends the transport.
                    fail(std::current_exception());
                    throw;
                }
            }
            return;  // closing, or the channel was closed here
        } catch (const NativeChannelClosed&) {
            // The peer closed this channel: it ends alone (channel 1 ends the transport below).
            if (!ended(channel))
                peerClosed[channel] = true;
        } catch (...) {
            if (!ended(channel))
                fail(std::current_exception());
        }
        // A channel closed locally (closeChannel) ends without announcing it: the session knows.
        if (closed[channel].load())
            return;
        endChannel(channel);
    }

    // The end of a channel that the peer or a failure ended: the record closes, channel 1 (or
    // the only remaining channel of a session without channel 1) takes the transport with it,
    // and the session hears of the end through an empty message.
    void endChannel(uint8_t channel) {
        {
            std::lock_guard lock(mutex);
            closed[channel] = true;
            changed.notify_all();
        }
        streams[channel]->close();
        if (channel == 1 || !streams[1])
            close();
        try {
            delivery(channel, ByteView(), 0);
        } catch (...) {
            // The session is told once; what it makes of it is its own business.
        }
    }
};

LegacyChannels::LegacyChannels(uint8_t role, LegacyStreams& streams, DeliveryFunction delivery,
                               Clock& clock)
    : state_(std::make_shared<State>(role, std::move(delivery), clock)) {
    for (size_t channel = 0; channel < streams.size(); ++channel)
        state_->streams[channel] = std::move(streams[channel]);
}

LegacyChannels::~LegacyChannels() {
    close();
    join();
}

void LegacyChannels::start() {
    try {
        for (uint8_t channel = 1; channel <= 3; ++channel) {
            if (state_->streams[channel])
                threads_[channel] =
                    std::thread([state = state_, channel] { state->receive(channel); });
        }
    } catch (...) {
        close();
        join();
        throw;
    }
}

bool LegacyChannels::relayed() const {
    const auto& streams = state_->streams;
    return streams[1] ? streams[1]->relayed() : streams[3]->relayed();
}

uint32_t LegacyChannels::channelMask() const {
    uint32_t mask = 0;
    for (uint8_t channel = 1; channel <= 3; ++channel) {
        if (state_->streams[channel])
            mask |= 1U << (channel - 1);
    }
    return mask;
}

NativeMessageStream& LegacyChannels::sendable(uint8_t channel) const {
    const State& state = *state_;
    const bool allowed = channel == 1 || channel == 3 || (channel == 2 && state.role == 2);
    if (!allowed)
        throwInvalidProtocolData();
    NativeMessageStream* stream = state.streams[channel].get();
    if (stream == nullptr)
        throw std::runtime_error("Direct channel unavailable");
    if (state.closing.load())
        throw NativeConnectivityFailure("Transport closed");
    if (state.closed[channel].load())
        throw std::runtime_error("Direct channel revoked");
    return *stream;
}

void LegacyChannels::send(ByteView message, uint8_t channel) {
    NativeMessageStream* stream = &sendable(channel);
    if (message.empty())
        throwInvalidProtocolData();
    State& state = *state_;
    const std::atomic<bool>& stopped = state.sendsStopped[channel];
    if (stopped.load())
        throw NativeChannelClosed();
    try {
        stream->send(message, stopped, monotonicMillis() + kSendBudgetMs);
    } catch (...) {
        // stopSends ended the send: it ends as a closed channel, as on every transport.
        if (stopped.load() && !state.closing.load())
            throw NativeChannelClosed();
        throw;
    }
}

void LegacyChannels::finishSending(uint8_t channel, uint64_t timeoutMs) {
    NativeMessageStream& stream = sendable(channel);
    State& state = *state_;
    if (state.sendsStopped[channel].load())
        throw NativeChannelClosed();
    stream.finishSending(state.closing, monotonicMillis() + kSendBudgetMs);
    state.sendsStopped[channel] = true;
    // The peer's close reaches this end's receiving thread, which marks the channel closed.
    std::unique_lock lock(state.mutex);
    const bool ended =
        state.clock.waitFor(lock, state.changed, timeoutMs, [&] { return state.ended(channel); });
    if (state.peerClosed[channel].load())
        return;
    if (!ended)
        throw std::runtime_error("Direct channel close unconfirmed");
    if (state.closing.load())
        throw NativeConnectivityFailure("Transport closed");
    throw std::runtime_error("Direct channel revoked");
}

void LegacyChannels::confirmDelivery(uint64_t sequence) {
    std::atomic<uint64_t>& confirmed = state_->confirmed;
    uint64_t current = confirmed.load();
    while (current < sequence && !confirmed.compare_exchange_weak(current, sequence)) {
    }
    state_->wake();
}

void LegacyChannels::closeChannel(uint8_t channel) {
    State& state = *state_;
    if (!(channel == 2 || channel == 3 || (channel == 1 && state.role == 1)))
        throwInvalidProtocolData();
    if (!state.streams[channel])
        return;
    {
        std::lock_guard lock(state.mutex);
        if (state.closed[channel].exchange(true))
            return;
        state.changed.notify_all();
    }
    state.streams[channel]->close();
}

void LegacyChannels::stopSends(uint8_t channel) {
    if (channel >= 1 && channel <= 3)
        state_->sendsStopped[channel] = true;
}

void LegacyChannels::keepAlive() const {
    if (state_->closing.load())
        throw NativeConnectivityFailure("Peer no longer reachable");
}

bool LegacyChannels::usable() const {
    return !state_->closing.load();
}

void LegacyChannels::close() {
    state_->close();
}

std::exception_ptr LegacyChannels::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

void LegacyChannels::join() {
    for (std::thread& thread : threads_) {
        if (!thread.joinable())
            continue;
        // The last owner may let the transport go on a receiving thread (through the delivery
        // function); that thread holds the state and ends by itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Transport> Transport::openLegacy(std::string label, uint8_t role,
                                                 LegacyStreams& streams, DeliveryFunction delivery,
                                                 Clock& clock) {
    if (streams[0] || (!streams[1] && !streams[3]) || (role != 1 && role != 2))
        throwInvalidProtocolData();
    auto channels = std::make_unique<LegacyChannels>(role, streams, std::move(delivery), clock);
    auto transport = std::make_shared<Transport>(
        Passkey{}, std::move(label), channels->channelMask(), role, 5, false, nullptr, clock);
    transport->direct_ = !channels->relayed();
    transport->legacy_ = std::move(channels);
    transport->legacy_->start();
    return transport;
}

}  // namespace qb

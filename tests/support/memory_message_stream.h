// Two NativeMessageStream ends joined in memory: what one end sends, the other receives, whole and
// in order. Closing an end fails its own blocked and later calls and lets the other end read what
// is queued, then NativeChannelClosed; an end that finished sending does the same for its peer but
// goes on receiving. A test can make an end's receive fail with any failure
// (a lost connection) and can hold an end's sends until it lets them go (a stalled peer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/errors.h"
#include "transport/message_stream.h"

namespace qb::testing {

class MemoryMessagePipe {
public:
    class End final : public NativeMessageStream {
    public:
        End(std::shared_ptr<MemoryMessagePipe> pipe, int side)
            : pipe_(std::move(pipe)), side_(side) {}
        ~End() override { close(); }

        void close() override { pipe_->closeSide(side_); }
        void send(ByteView message, const std::atomic<bool>& stop, uint64_t deadlineMs) override {
            pipe_->send(side_, message, stop, deadlineMs);
        }
        void finishSending(const std::atomic<bool>&, uint64_t) override {
            pipe_->finishSide(side_);
        }
        Bytes receive(const std::atomic<bool>& stop, uint64_t deadlineMs) override {
            return pipe_->receive(side_, stop, deadlineMs);
        }
        bool relayed() const override { return pipe_->relayed; }
        std::string peerAddress() const override { return "memory"; }
        std::string localAddress() const override { return "memory"; }

        // The next receive on this end (once its queue is empty) throws `failure`.
        void failReceive(std::exception_ptr failure) { pipe_->failReceive(side_, failure); }
        // While held, sends from this end wait (for the stop flag, the deadline or a close).
        void holdSends(bool hold) { pipe_->holdSends(side_, hold); }
        bool closed() const { return pipe_->closedSide(side_); }
        bool finished() const { return pipe_->finishedSide(side_); }
        // Messages this end has received so far.
        size_t received() const { return pipe_->receivedBy(side_); }

    private:
        std::shared_ptr<MemoryMessagePipe> pipe_;
        const int side_;
    };

    // Both ends of a new pipe: {host side, viewer side}.
    static std::pair<std::shared_ptr<End>, std::shared_ptr<End>> make(bool relayed = false) {
        auto pipe = std::make_shared<MemoryMessagePipe>();
        pipe->relayed = relayed;
        return {std::make_shared<End>(pipe, 0), std::make_shared<End>(pipe, 1)};
    }

    bool relayed = false;

private:
    struct Side {
        std::deque<Bytes> inbox;  // what this side will receive
        bool closed = false;
        bool finished = false;  // sends nothing more
        bool holding = false;
        size_t received = 0;
        std::exception_ptr receiveFailure;
    };

    // Waits in small steps until `ready` holds, `stop` is set or the deadline (monotonic ms, 0:
    // none) passes; false for the last two.
    template <class Ready>
    bool waitFor(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stop,
                 uint64_t deadlineMs, Ready ready) {
        while (!ready()) {
            if (stop.load() || (deadlineMs != 0 && monotonicMillis() >= deadlineMs))
                return false;
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        }
        return true;
    }

    void send(int side, ByteView message, const std::atomic<bool>& stop, uint64_t deadlineMs) {
        std::unique_lock lock(mutex_);
        Side& own = sides_[side];
        if (!waitFor(lock, stop, deadlineMs, [&] { return own.closed || !own.holding; }))
            throw NativeConnectivityFailure("Memory stream send stopped");
        if (own.closed)
            throw NativeConnectivityFailure("Memory stream closed");
        if (own.finished)
            throw NativeConnectivityFailure("Memory stream finished sending");
        Side& peer = sides_[1 - side];
        if (peer.closed)
            throw NativeChannelClosed();
        peer.inbox.emplace_back(message.begin(), message.end());
        changed_.notify_all();
    }

    Bytes receive(int side, const std::atomic<bool>& stop, uint64_t deadlineMs) {
        std::unique_lock lock(mutex_);
        Side& own = sides_[side];
        const Side& peer = sides_[1 - side];
        if (!waitFor(lock, stop, deadlineMs, [&] {
                return own.closed || !own.inbox.empty() || peer.closed || peer.finished ||
                       own.receiveFailure;
            }))
            throw NativeConnectivityFailure("Memory stream receive stopped");
        if (own.closed)
            throw NativeConnectivityFailure("Memory stream closed");
        if (!own.inbox.empty()) {
            Bytes message = std::move(own.inbox.front());
            own.inbox.pop_front();
            ++own.received;
            return message;
        }
        if (own.receiveFailure)
            std::rethrow_exception(own.receiveFailure);
        throw NativeChannelClosed();
    }

    void closeSide(int side) {
        std::lock_guard lock(mutex_);
        sides_[side].closed = true;
        changed_.notify_all();
    }
    void finishSide(int side) {
        std::lock_guard lock(mutex_);
        sides_[side].finished = true;
        changed_.notify_all();
    }
    void failReceive(int side, std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        sides_[side].receiveFailure = std::move(failure);
        changed_.notify_all();
    }
    void holdSends(int side, bool hold) {
        std::lock_guard lock(mutex_);
        sides_[side].holding = hold;
        changed_.notify_all();
    }
    bool closedSide(int side) const {
        std::lock_guard lock(mutex_);
        return sides_[side].closed;
    }
    bool finishedSide(int side) const {
        std::lock_guard lock(mutex_);
        return sides_[side].finished;
    }
    size_t receivedBy(int side) const {
        std::lock_guard lock(mutex_);
        return sides_[side].received;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Side sides_[2];
};

}  // namespace qb::testing

// CoalescingStream: an Asio stream layer under a Beast WebSocket stream that gathers what is
// written to it and writes it to the stream below in as few writes as possible. Whatever is
// written while a write is in flight goes out together in the next one, so a relay connection
// with many frames queued makes one system call (and, over TLS, a few full records) for all of
// them instead of one per frame. The bytes and their order are exactly those written. Reads
// come from below in large pieces and are handed up from a buffer (async_read_some).
//
// Two writers share it: the WebSocket stream above (its control frames: pings, pongs, the close)
// through async_write_some, and the connection's owner, which encodes its data frames itself with
// appendWebSocketFrame and hands whole batches to write(). Both see their write complete once its
// bytes went to the stream below (or failed), so a writer's own bound on queued bytes still holds.
//
// Threads: every call and every completion on the stream's executor (the connection's I/O thread
// or strand).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace qb {

// Appends one final, unfragmented binary WebSocket frame carrying `payload` (at most 65,535
// bytes) to `out`: masked with `mask` when one is given (a client's frames), plain otherwise.
inline void appendWebSocketFrame(Bytes& out, ByteView payload, const uint8_t* mask = nullptr) {
    const size_t start = out.size();
    const size_t header = 2 + (payload.size() >= 126 ? 2 : 0) + (mask != nullptr ? 4 : 0);
    out.resize(start + header + payload.size());
    uint8_t* p = out.data() + start;
    *p++ = 0x82;  // final fragment, binary
    const uint8_t maskBit = mask != nullptr ? 0x80 : 0x00;
    if (payload.size() < 126) {
        *p++ = static_cast<uint8_t>(maskBit | payload.size());
    } else {
        *p++ = static_cast<uint8_t>(maskBit | 126);
        *p++ = static_cast<uint8_t>(payload.size() >> 8);
        *p++ = static_cast<uint8_t>(payload.size());
    }
    if (mask == nullptr) {
        if (!payload.empty())
            std::memcpy(p, payload.data(), payload.size());
        return;
    }
    std::memcpy(p, mask, 4);
    p += 4;
    uint64_t wide = 0;
    for (size_t i = 0; i < 8; ++i)
        reinterpret_cast<uint8_t*>(&wide)[i] = mask[i % 4];
    size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, payload.data() + i, 8);
        word ^= wide;
        std::memcpy(p + i, &word, 8);
    }
    for (; i < payload.size(); ++i)
        p[i] = payload[i] ^ mask[i % 4];
}

template <class Inner>
class CoalescingStream {
public:
    using next_layer_type = Inner;
    using executor_type = typename Inner::executor_type;
    using error_code = boost::system::error_code;

    template <class... Args>
    explicit CoalescingStream(Args&&... args)
        : inner_(std::forward<Args>(args)...), alive_(std::make_shared<CoalescingStream*>(this)) {}
    ~CoalescingStream() { *alive_ = nullptr; }
    CoalescingStream(CoalescingStream&&) = delete;
    CoalescingStream& operator=(CoalescingStream&&) = delete;

    Inner& next_layer() { return inner_; }
    const Inner& next_layer() const { return inner_; }
    executor_type get_executor() { return inner_.get_executor(); }

    // Reads go through a buffer of kReadBufferSize bytes: one read below takes whatever has
    // arrived (many frames), and the WebSocket stream's small reads above are served from it
    // without a system call (or, over TLS, a record layer call) each.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& out) {
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                if (readBegin_ != readEnd_ || boost::asio::buffer_size(out) == 0) {
                    const size_t size = takeBuffered(out);
                    boost::asio::post(executor, [handler = std::move(handler), size]() mutable {
                        std::move(handler)(error_code(), size);
                    });
                    return;
                }
                if (readBuffer_.empty())
                    readBuffer_.resize(kReadBufferSize);
                inner_.async_read_some(
                    boost::asio::buffer(readBuffer_),
                    boost::asio::bind_executor(
                        executor, [alive = alive_, handler = std::move(handler), out](
                                      const error_code& error, size_t size) mutable {
                            CoalescingStream* self = *alive;
                            if (self == nullptr)
                                return;  // the stream went with its read
                            self->readBegin_ = 0;
                            self->readEnd_ = size;
                            const size_t taken = self->takeBuffered(out);
                            std::move(handler)(taken > 0 ? error_code() : error, taken);
                        }));
            },
            token, buffers);
    }

    // Bytes read from the stream below that no read above has taken yet.
    size_t buffered() const { return readEnd_ - readBegin_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& data) {
                const size_t size = boost::asio::buffer_size(data);
                if (failed_ || size == 0) {
                    const error_code error = failed_;
                    auto executor = boost::asio::get_associated_executor(handler, get_executor());
                    boost::asio::post(executor, [handler = std::move(handler), error,
                                                 size]() mutable {
                        std::move(handler)(error, error ? 0 : size);
                    });
                    return;
                }
                const size_t start = pending_.size();
                pending_.resize(start + size);
                boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + start, size), data);
                pendingDone_.push_back(std::make_unique<HandlerDone<decltype(handler)>>(
                    std::move(handler), size));
                flush();
            },
            token, buffers);
    }

    // The owner's batch of encoded frames; `done` runs once the bytes went out, or with the
    // failure (at once, posted, when an earlier write already failed).
    void write(Bytes&& bytes, std::function<void(const error_code&)> done) {
        if (failed_ || bytes.empty()) {
            boost::asio::post(get_executor(),
                              [done = std::move(done), error = failed_] { done(error); });
            return;
        }
        if (pending_.empty())
            pending_.swap(bytes);
        else
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        bytes.clear();
        pendingDone_.push_back(std::make_unique<FunctionDone>(std::move(done)));
        flush();
    }

private:
    static constexpr size_t kReadBufferSize = 32768;

    template <class Buffers>
    size_t takeBuffered(const Buffers& out) {
        const size_t size = boost::asio::buffer_copy(
            out, boost::asio::buffer(readBuffer_.data() + readBegin_, readEnd_ - readBegin_));
        readBegin_ += size;
        return size;
    }

    struct Done {
        virtual ~Done() = default;
        virtual void complete(const error_code& error) = 0;
    };
    template <class Handler>
    struct HandlerDone final : Done {
        HandlerDone(Handler h, size_t n) : handler(std::move(h)), size(n) {}
        void complete(const error_code& error) override {
            std::move(handler)(error, error ? 0 : size);
        }
        Handler handler;
        size_t size;
    };
    struct FunctionDone final : Done {
        explicit FunctionDone(std::function<void(const error_code&)> f) : done(std::move(f)) {}
        void complete(const error_code& error) override { done(error); }
        std::function<void(const error_code&)> done;
    };

    void flush() {
        if (writing_ || pending_.empty())
            return;
        writing_ = true;
        flight_.swap(pending_);
        pending_.clear();
        flightDone_.swap(pendingDone_);
        boost::asio::async_write(
            inner_, boost::asio::buffer(flight_),
            [alive = alive_](const error_code& error, size_t) {
                if (CoalescingStream* self = *alive)
                    self->onFlushed(error);
            });
    }

    void onFlushed(const error_code& error) {
        writing_ = false;
        flight_.clear();
        std::vector<std::unique_ptr<Done>> finished;
        finished.swap(flightDone_);
        if (error) {
            failed_ = error;
            pending_.clear();
            for (auto& done : pendingDone_)
                finished.push_back(std::move(done));
            pendingDone_.clear();
        }
        // Completions may write again (and so append to pending_): flush after them, once.
        for (auto& done : finished)
            done->complete(error);
        flush();
    }

    Inner inner_;
    const std::shared_ptr<CoalescingStream*> alive_;  // cleared when the stream goes
    Bytes pending_;                                   // written, not yet handed below
    Bytes flight_;                                    // in the write below
    std::vector<std::unique_ptr<Done>> pendingDone_;
    std::vector<std::unique_ptr<Done>> flightDone_;
    bool writing_ = false;
    error_code failed_;
    Bytes readBuffer_;  // read from below: [readBegin_, readEnd_) not taken yet
    size_t readBegin_ = 0;
    size_t readEnd_ = 0;
};

// The WebSocket closing handshake tears down the stream below. When the peer sent bytes that
// no one will read now (they wait in the read buffer), the connection ends at once, as the
// stream below ends it when such bytes wait in it; otherwise the stream below's own teardown runs.
template <class Inner>
void teardown(boost::beast::role_type role, CoalescingStream<Inner>& stream,
              boost::system::error_code& error) {
    if (stream.buffered() > 0) {
        boost::beast::get_lowest_layer(stream).close();
        error = {};
        return;
    }
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class Inner, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Inner>& stream,
                    TeardownHandler&& handler) {
    if (stream.buffered() > 0) {
        boost::system::error_code ignored;
        teardown(role, stream, ignored);
        auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
        boost::asio::post(executor, [handler = std::forward<TeardownHandler>(handler)]() mutable {
            std::move(handler)(boost::system::error_code());
        });
        return;
    }
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace qb

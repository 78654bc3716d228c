#include "web_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "broker_log.h"
#include "broker_quotas.h"
#include "channel/relay_frame.h"
#include "core/json_writer.h"
#include "core/secret.h"
#include "crypto/crypto.h"
#include "transport/coalescing_stream.h"

namespace qb::broker {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr size_t kMaxBody = 65536;
// Bodies up to this size are read to their end before an oversized one is answered with 413, so
// the client is not cut off while it is still sending; anything larger drops the connection.
constexpr size_t kMaxDrainedBody = 16 * kMaxBody;
constexpr unsigned kMaxHeader = 16384;
constexpr size_t kMaxQueuedFrames = 4096;
// The longest relay frame as a client's WebSocket frame: a 4-byte header, the mask, 1232 bytes.
constexpr size_t kLongestWireFrame = kRelayFrameMaxSize + 8;
// Outputs gathered from frames read back to back before they are dispatched.
constexpr size_t kMaxOutputBatch = 64;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

constexpr const char* kLeaseIdHeader = "X-Quillbeam-Lease-Id";
constexpr const char* kLeaseHeader = "X-Quillbeam-Lease";
constexpr const char* kViewerTokenHeader = "X-Quillbeam-Viewer-Token";
constexpr const char* kRelayKeyHeader = "X-Quillbeam-Relay-Key";

uint64_t steadyMillis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A connection that the tables below may close to make room for another; evict() may be called
// from any thread and closes the connection on its own strand.
class Evictable {
public:
    virtual ~Evictable() = default;
    virtual void evict() = 0;
};

// The connections of one kind (one listener's HTTP connections, or all relay WebSockets): who
// holds them and which of them may be closed to make room. Thread-safe.
class ConnectionTable {
public:
    ConnectionTable(size_t capacity, size_t perSource)
        : capacity_(capacity), perSource_(perSource) {}

    // Admits a connection from `source`, closing the connection that has been spare (see
    // setSpare) the longest, and at least `spareAfterMs`, when the table is full. Returns its id,
    // or 0 when it is refused: its source holds its share, or no connection is spare.
    uint64_t admit(const std::string& source, uint64_t nowMs, uint64_t spareAfterMs) {
        std::shared_ptr<Evictable> victim;
        uint64_t id = 0;
        {
            std::lock_guard lock(mu_);
            size_t fromSource = 0;
            for (const auto& [other, slot] : slots_)
                fromSource += slot.source == source;
            if (fromSource >= perSource_)
                return 0;
            if (slots_.size() >= capacity_) {
                // The connection that has been spare the longest goes.
                auto oldest = slots_.end();
                for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                    const Slot& slot = it->second;
                    if (!slot.spare || slot.evicted || nowMs - slot.spareSinceMs < spareAfterMs)
                        continue;
                    if (oldest == slots_.end() || slot.spareSinceMs < oldest->second.spareSinceMs)
                        oldest = it;
                }
                if (oldest == slots_.end())
                    return 0;
                oldest->second.evicted = true;
                victim = oldest->second.owner.lock();
                // The victim's slot is released now, so that the count never exceeds capacity
                // for long; its owner's release() later finds nothing.
                slots_.erase(oldest);
            }
            id = ++nextId_;
            slots_[id] = Slot{source, {}, true, nowMs, false};
        }
        if (victim)
            victim->evict();
        return id;
    }

    void attach(uint64_t id, std::weak_ptr<Evictable> owner) {
        std::lock_guard lock(mu_);
        if (auto it = slots_.find(id); it != slots_.end())
            it->second.owner = std::move(owner);
    }
    // Spare: an HTTP connection waiting for its next request, a WebSocket not bound yet.
    void setSpare(uint64_t id, bool spare, uint64_t nowMs) {
        std::lock_guard lock(mu_);
        if (auto it = slots_.find(id); it != slots_.end()) {
            if (spare && !it->second.spare)
                it->second.spareSinceMs = nowMs;
            it->second.spare = spare;
        }
    }
    void release(uint64_t id) {
        std::lock_guard lock(mu_);
        slots_.erase(id);
    }
    // More than half full: new connections get less time to start.
    bool pressured() {
        std::lock_guard lock(mu_);
        return slots_.size() * 2 > capacity_;
    }

private:
    struct Slot {
        std::string source;
        std::weak_ptr<Evictable> owner;
        bool spare = true;
        uint64_t spareSinceMs = 0;
        bool evicted = false;
    };
    const size_t capacity_;
    const size_t perSource_;
    std::mutex mu_;
    std::map<uint64_t, Slot> slots_;
    uint64_t nextId_ = 0;
};

struct Shared {
    Shared(BrokerState& state, RelayDispatcher& dispatcher, ConnectionLimits limits)
        : state(state),
          dispatcher(dispatcher),
          limits(limits),
          webSockets(limits.webSockets, limits.webSocketsPerSource) {}
    BrokerState& state;
    RelayDispatcher& dispatcher;
    const ConnectionLimits limits;
    std::optional<ssl::context> tls;
    ConnectionTable webSockets;
};

void logRefusal(const char* reason, const std::string& source) {
    RefusalLog::instance().refused(reason, source, steadyMillis());
}

// The relay's bind acknowledgement kind, at its offset in a relay frame.
bool isBindAckFor(const RelayOutput& output, const RelaySink* sink) {
    return output.carrier == Carrier::WebSocket && output.sink.get() == sink &&
           output.frame.size() > 5 && output.frame[5] == kRelayKindBindAck;
}

// A Sec-WebSocket-Key must be the Base64 of 16 bytes.
bool validWebSocketKey(beast::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    try {
        return base64Decode(std::string_view(key.data(), key.size()), 16).size() == 16;
    } catch (const std::exception&) {
        return false;
    }
}

// Raw request bytes and parsed headers carry credentials: their memory is wiped when released.
using WipingChars = WipingAllocator<char>;
using Fields = http::basic_fields<WipingChars>;
using Request = http::request<http::string_body, Fields>;
using RequestParser = http::request_parser<http::string_body, WipingChars>;
using ReadBuffer = beast::basic_flat_buffer<WipingChars>;

std::string pathOf(beast::string_view target) {
    const size_t query = target.find('?');
    return std::string(target.substr(0, query));
}

// ---------------------------------------------------------------------------------------------
// One relay WebSocket connection (ws or wss).

// A connection must bind an allocation within ConnectionLimits::relayBindMs, and answer the pings
// that a silent connection gets (Beast's keep-alive pings: one after relayPingMs of silence, the
// close after twice that).
//
// Frames for the connection gather in an inbox (any thread; one hand-over to the strand per batch)
// and go out as one write of all frames queued while the previous write was in flight
// (coalescing_stream.h); Beast's own control frames share that write path.
template <class Stream>
class RelaySocket : public RelaySink,
                    public Evictable,
                    public std::enable_shared_from_this<RelaySocket<Stream>> {
public:
    RelaySocket(Stream&& stream, std::shared_ptr<Shared> shared, uint64_t slot, std::string source)
        : socket_(std::move(stream)),
          shared_(std::move(shared)),
          slot_(slot),
          source_(std::move(source)),
          executor_(socket_.get_executor()),
          bindTimer_(executor_) {}
    ~RelaySocket() override { shared_->webSockets.release(slot_); }

    void run(Request request) {
        shared_->webSockets.attach(slot_, this->weak_from_this());
        beast::get_lowest_layer(socket_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kHandshakeTimeout;
        timeout.idle_timeout = std::chrono::milliseconds(2 * shared_->limits.relayPingMs);
        timeout.keep_alive_pings = true;
        socket_.set_option(timeout);
        socket_.read_message_max(kRelayFrameMaxSize);
        socket_.binary(true);
        bindTimer_.expires_after(std::chrono::milliseconds(shared_->limits.relayBindMs));
        bindTimer_.async_wait([self = this->shared_from_this()](error_code error) {
            if (!error && !self->bound_) {
                logRefusal("relay_websocket_unbound", self->source_);
                self->evictNow();
            }
        });
        socket_.async_accept(
            request, beast::bind_front_handler(&RelaySocket::onAccept, this->shared_from_this()));
    }

    void evict() override {
        net::post(executor_, [self = this->shared_from_this()] { self->evictNow(); });
    }

    void sendFrame(Bytes frame) override {
        {
            std::lock_guard lock(inboxMutex_);
            if (sendClosed_ || queuedFrames_ >= kMaxQueuedFrames)
                return;
            ++queuedFrames_;
            inbox_.push_back(std::move(frame));
            if (inbox_.size() > 1)
                return;  // a hand-over to the strand is already on its way
        }
        net::post(executor_, [self = this->shared_from_this()] { self->write(); });
    }

private:
    void onAccept(error_code error) {
        if (error)
            return;
        if (!logQuiet())
            logEvent("relay_websocket_open");
        read();
    }

    void read() {
        socket_.async_read(
            buffer_, beast::bind_front_handler(&RelaySocket::onRead, this->shared_from_this()));
    }

    void onRead(error_code error, size_t) {
        if (error) {
            flushOutputs();
            stopSending();
            if (!logQuiet())
                logEvent("relay_websocket_closed");
            return;
        }
        if (!socket_.got_binary()) {
            flushOutputs();
            stopSending();
            socket_.async_close(websocket::close_code::policy_error,
                                [self = this->shared_from_this()](error_code) {});
            return;
        }
        const auto data = buffer_.data();
        RelaySource source;
        source.carrier = Carrier::WebSocket;
        source.sink = this->shared_from_this();
        const size_t first = outputs_.size();
        shared_->state.relayReceive(
            source, ByteView(static_cast<const uint8_t*>(data.data()), data.size()), outputs_);
        buffer_.consume(buffer_.size());
        if (!bound_ &&
            std::any_of(outputs_.begin() + static_cast<std::ptrdiff_t>(first), outputs_.end(),
                        [this](const RelayOutput& o) { return isBindAckFor(o, this); })) {
            bound_ = true;
            bindTimer_.cancel();
            shared_->webSockets.setSpare(slot_, false, steadyMillis());
        }
        // Read batching: while a whole frame more has already arrived (the read buffer holds at
        // least the longest frame's bytes, so the next read completes without waiting for the
        // client), its outputs join these, and the batch goes out together: one hand-over to
        // each receiving connection per batch instead of one per frame.
        if (socket_.next_layer().buffered() < kLongestWireFrame ||
            outputs_.size() >= kMaxOutputBatch) {
            flushOutputs();
        }
        read();
    }

    // Strand only: hands the gathered outputs to the dispatcher, in the order they were made.
    void flushOutputs() {
        if (outputs_.empty())
            return;
        shared_->dispatcher.dispatch(outputs_);
        outputs_.clear();
    }

    // Strand only: writes every frame in the inbox as one batch, unless a batch is in flight.
    void write() {
        if (writing_ || closed_)
            return;
        {
            std::lock_guard lock(inboxMutex_);
            batch_.swap(inbox_);
        }
        if (batch_.empty())
            return;
        Bytes encoded;
        size_t size = 0;
        for (const Bytes& frame : batch_)
            size += frame.size() + 4;
        encoded.reserve(size);
        for (const Bytes& frame : batch_)
            appendWebSocketFrame(encoded, frame);
        const size_t frames = batch_.size();
        batch_.clear();
        writing_ = true;
        socket_.next_layer().write(
            std::move(encoded), [self = this->shared_from_this(), frames](const error_code& error) {
                self->onWrite(error, frames);
            });
    }

    void onWrite(const error_code& error, size_t frames) {
        writing_ = false;
        {
            std::lock_guard lock(inboxMutex_);
            queuedFrames_ -= frames;
        }
        if (error) {
            stopSending();
            return;
        }
        write();
    }

    // Strand only: no frame goes out any more; queued ones are dropped.
    void stopSending() {
        closed_ = true;
        std::lock_guard lock(inboxMutex_);
        sendClosed_ = true;
        queuedFrames_ -= inbox_.size();
        inbox_.clear();
    }

    // Strand only: closes the connection at once (the pending read then ends it).
    void evictNow() {
        stopSending();
        bindTimer_.cancel();
        error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).close();
    }

    websocket::stream<CoalescingStream<Stream>> socket_;
    std::shared_ptr<Shared> shared_;
    const uint64_t slot_;  // in shared_->webSockets
    const std::string source_;
    const net::any_io_executor executor_;  // the connection's strand
    net::steady_timer bindTimer_;
    beast::flat_buffer buffer_;
    RelayOutputs outputs_;  // strand only: made from frames read, not dispatched yet
    std::mutex inboxMutex_;
    std::vector<Bytes> inbox_;   // inboxMutex_: frames waiting for the strand
    size_t queuedFrames_ = 0;    // inboxMutex_: in the inbox or in a write
    bool sendClosed_ = false;    // inboxMutex_: sendFrame drops every frame
    std::vector<Bytes> batch_;   // strand only: the frames being encoded
    bool writing_ = false;       // strand only: a batch is in flight
    bool closed_ = false;        // strand only
    bool bound_ = false;       // strand only: a bind was acknowledged on this connection
};

// ---------------------------------------------------------------------------------------------
// HTTP connections: the shared request handling, with the plain and TLS streams as derived types.

// An HTTP connection holds a slot in its listener's table from accept to its end; it is spare
// (may be closed for a newcomer) while it waits for a request.
template <class Derived>
class HttpSession : public Evictable {
public:
    HttpSession(std::shared_ptr<Shared> shared, std::shared_ptr<ConnectionTable> table,
                uint64_t slot, bool pressured, std::string remote, std::string source)
        : shared_(std::move(shared)),
          table_(std::move(table)),
          slot_(slot),
          pressured_(pressured),
          remote_(std::move(remote)),
          source_(std::move(source)) {}
    ~HttpSession() override {
        if (slot_ != 0)
            table_->release(slot_);
    }

    void evict() override {
        net::post(executor_, [self = derived().shared_from_this()] {
            if (self->handedOver_)
                return;
            error_code ignored;
            beast::get_lowest_layer(self->stream())
                .socket()
                .shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->stream()).close();
        });
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    // How long a new connection may take for its TLS handshake and first request.
    std::chrono::milliseconds firstTimeout() const {
        return std::chrono::milliseconds(pressured_ ? shared_->limits.firstRequestUnderPressureMs
                                                    : shared_->limits.idleMs);
    }

    void readRequest() {
        parser_.emplace();
        parser_->body_limit(kMaxDrainedBody);
        parser_->header_limit(kMaxHeader);
        table_->setSpare(slot_, true, steadyMillis());
        beast::get_lowest_layer(derived().stream())
            .expires_after(first_ ? firstTimeout()
                                  : std::chrono::milliseconds(shared_->limits.idleMs));
        first_ = false;
        http::async_read(
            derived().stream(), buffer_, *parser_,
            beast::bind_front_handler(&HttpSession::onRead, derived().shared_from_this()));
    }

    void onRead(error_code error, size_t) {
        if (error == http::error::end_of_stream)
            return derived().close();
        if (error == http::error::body_limit)
            return respondProblem(413, "body_too_large");
        if (error == http::error::header_limit)
            return respondProblem(431, "headers_too_large");
        if (error)
            return;  // malformed request or idle timeout: the connection is dropped
        table_->setSpare(slot_, false, steadyMillis());

        Request& request = parser_->get();
        if (websocket::is_upgrade(request)) {
            if (pathOf(request.target()) != WebServer::kRelayPath) {
                return respondProblem(404, "not_found");
            }
            if (!validWebSocketKey(request[http::field::sec_websocket_key]))
                return respondProblem(400, "invalid_websocket_key");
            // The oldest unbound WebSocket makes room for this one when the table is full.
            const uint64_t webSocket = shared_->webSockets.admit(source_, steadyMillis(), 0);
            if (webSocket == 0) {
                logRefusal("too_many_websockets", source_);
                return respondProblem(503, "too_many_connections");
            }
            // The WebSocket takes over the connection: it leaves the HTTP table.
            table_->release(std::exchange(slot_, 0));
            handedOver_ = true;
            return derived().upgrade(parser_->release(), webSocket);
        }
        if (request.body().size() > kMaxBody)
            return respondProblem(413, "body_too_large");
        handle(request);
    }

    void handle(Request& request) {
        const auto started = std::chrono::steady_clock::now();
        HttpCall call;
        call.method = std::string(request.method_string());
        call.path = pathOf(request.target());
        call.secure = Derived::kSecure;
        call.source = source_;
        bool duplicated = false;
        auto header = [&](const char* name) -> std::optional<std::string> {
            if (request.count(name) > 1)
                duplicated = true;
            auto it = request.find(name);
            if (it == request.end())
                return std::nullopt;
            return std::string(it->value());
        };
        call.leaseId = header(kLeaseIdHeader);
        call.leaseToken = header(kLeaseHeader);
        call.viewerToken = header(kViewerTokenHeader);
        call.relayKey = header(kRelayKeyHeader);
        call.body = std::move(request.body());
        // The parsed copies of the credentials are overwritten before the request is released.
        for (const char* name : {kLeaseHeader, kViewerTokenHeader, kRelayKeyHeader}) {
            const auto range = request.equal_range(name);
            for (auto it = range.first; it != range.second; ++it) {
                const beast::string_view value = it->value();
                wipeBytes(const_cast<char*>(value.data()), value.size());
            }
        }

        HttpReply reply;
        if (duplicated) {
            reply.status = 400;
            reply.contentType = "application/problem+json";
            reply.body = JsonWriter()
                             .str("type", "about:blank")
                             .str("title", "duplicate_credentials")
                             .num("status", 400)
                             .done();
        } else {
            reply = shared_->state.handle(call);
        }
        if (!logQuiet()) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            logEvent("http", JsonWriter()
                                 .str("method", printableForLog(call.method, 16))
                                 .str("path", printableForLog(call.path))
                                 .num("status", reply.status)
                                 .str("side", reply.side)
                                 .flag("tls", Derived::kSecure)
                                 .str("remote", remote_)
                                 .num("micros", elapsed.count())
                                 .done());
        }
        respond(reply, request.version(), request.keep_alive());
    }

    void respondProblem(int status, const char* title) {
        HttpReply reply;
        reply.status = status;
        reply.contentType = "application/problem+json";
        reply.body = JsonWriter()
                         .str("type", "about:blank")
                         .str("title", title)
                         .num("status", status)
                         .done();
        respond(reply, 11, false);
    }

    void respond(HttpReply& reply, unsigned version, bool keepAlive) {
        if (reply.delayMs > 0) {
            // A test fault holds the reply back; other connections are served meanwhile.
            const auto delay = std::chrono::milliseconds(reply.delayMs);
            reply.delayMs = 0;
            delayed_.emplace(std::move(reply));
            delay_.emplace(derived().stream().get_executor());
            delay_->expires_after(delay);
            delay_->async_wait(
                [self = derived().shared_from_this(), version, keepAlive](error_code error) {
                    if (!error)
                        self->respond(*self->delayed_, version, keepAlive);
                });
            return;
        }
        response_ = {};
        response_.version(version);
        response_.result(static_cast<unsigned>(reply.status));
        response_.set(http::field::server, "qb-broker");
        response_.set(http::field::content_type, reply.contentType);
        response_.set(http::field::cache_control, "no-store");
        response_.body() = std::move(reply.body);
        response_.keep_alive(keepAlive);
        response_.prepare_payload();
        http::async_write(
            derived().stream(), response_,
            beast::bind_front_handler(&HttpSession::onWrite, derived().shared_from_this()));
    }

    void onWrite(error_code error, size_t) {
        const bool keepAlive = response_.keep_alive();
        wipeString(response_.body());
        if (error)
            return;
        if (!keepAlive)
            return derived().close();
        readRequest();
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ConnectionTable> table_;  // this listener's
    uint64_t slot_;                           // in table_; 0 once upgraded to a WebSocket
    const bool pressured_;                    // accepted while the listener was half full
    bool first_ = true;                       // no request read yet
    bool handedOver_ = false;                 // strand only: the stream went to a WebSocket
    net::any_io_executor executor_;           // the connection's strand, set by the derived type
    std::string remote_;
    std::string source_;  // the quota key of the peer
    ReadBuffer buffer_;
    std::optional<RequestParser> parser_;
    http::response<http::string_body> response_;
    std::optional<net::steady_timer> delay_;  // a test fault's hold on the reply
    std::optional<HttpReply> delayed_;
};

class PlainSession : public HttpSession<PlainSession>,
                     public std::enable_shared_from_this<PlainSession> {
public:
    static constexpr bool kSecure = false;

    PlainSession(tcp::socket socket, std::shared_ptr<Shared> shared,
                 std::shared_ptr<ConnectionTable> table, uint64_t slot, bool pressured,
                 std::string remote, std::string source)
        : HttpSession(std::move(shared), std::move(table), slot, pressured, std::move(remote),
                      std::move(source)),
          stream_(std::move(socket)) {
        executor_ = stream_.get_executor();
    }

    beast::tcp_stream& stream() { return stream_; }

    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&PlainSession::readRequest, shared_from_this()));
    }
    // Sends FIN, then reads and discards whatever the client still sends (an unread oversized
    // body, say) until it closes or 5 s pass, so that closing never resets the connection before
    // the client has read the response.
    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }
    void drain() {
        stream_.expires_after(std::chrono::seconds(5));
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](error_code error, size_t) {
                                    if (!error)
                                        self->drain();
                                });
    }
    void upgrade(Request request, uint64_t webSocket) {
        std::make_shared<RelaySocket<beast::tcp_stream>>(std::move(stream_), shared_, webSocket,
                                                         source_)
            ->run(std::move(request));
    }

private:
    beast::tcp_stream stream_;
    std::array<char, 4096> scratch_{};
};

class TlsSession : public HttpSession<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    static constexpr bool kSecure = true;

    TlsSession(tcp::socket socket, std::shared_ptr<Shared> shared,
               std::shared_ptr<ConnectionTable> table, uint64_t slot, bool pressured,
               std::string remote, std::string source)
        : HttpSession(shared, std::move(table), slot, pressured, std::move(remote),
                      std::move(source)),
          stream_(std::move(socket), *shared->tls) {
        executor_ = stream_.get_executor();
    }

    beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

    void run() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->stream_)
                .expires_after(
                    std::min<std::chrono::milliseconds>(kHandshakeTimeout, self->firstTimeout()));
            self->stream_.async_handshake(ssl::stream_base::server, [self](error_code error) {
                if (!error)
                    self->readRequest();
            });
        });
    }
    void close() {
        beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
        stream_.async_shutdown([self = shared_from_this()](error_code) {});
    }
    void upgrade(Request request, uint64_t webSocket) {
        std::make_shared<RelaySocket<beast::ssl_stream<beast::tcp_stream>>>(
            std::move(stream_), shared_, webSocket, source_)
            ->run(std::move(request));
    }

private:
    beast::ssl_stream<beast::tcp_stream> stream_;
};

// ---------------------------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& io, std::shared_ptr<Shared> shared, bool secure)
        : io_(io),
          acceptor_(io),
          shared_(std::move(shared)),
          secure_(secure),
          table_(std::make_shared<ConnectionTable>(shared_->limits.connectionsPerListener,
                                                   shared_->limits.connectionsPerSource)) {}

    uint16_t open(const std::string& host, uint16_t port) {
        error_code error;
        const net::ip::address address = net::ip::make_address(host, error);
        if (error)
            throw std::runtime_error("numeric address required");
        const tcp::endpoint endpoint(address, port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        if (address.is_v6())
            acceptor_.set_option(net::ip::v6_only(true));
        acceptor_.bind(endpoint, error);
        if (error)
            throw std::runtime_error("cannot bind " + host + ": " + error.message());
        acceptor_.listen(net::socket_base::max_listen_connections);
        accept();
        return acceptor_.local_endpoint().port();
    }

    void close() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor_.close(ignored);
        });
    }

private:
    void accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

    void onAccept(error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor_.is_open())
            return;
        if (!error) {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const tcp::endpoint remote = socket.remote_endpoint(ignored);
            std::string remoteText =
                remote.address().to_string() + ":" + std::to_string(remote.port());
            std::string source = sourceKey(remote.address().to_string());
            const bool pressured = table_->pressured();
            // When the listener is full, the connection that has waited longest for a request
            // is closed for this one.
            const uint64_t slot = table_->admit(source, steadyMillis(), 0);
            if (slot == 0) {
                // Closed unanswered: the client sees the connection reset or closed.
                logRefusal(secure_ ? "too_many_https_connections" : "too_many_http_connections",
                           source);
                socket.close(ignored);
            } else if (secure_) {
                auto session = std::make_shared<TlsSession>(std::move(socket), shared_, table_,
                                                            slot, pressured, std::move(remoteText),
                                                            std::move(source));
                table_->attach(slot, session);
                session->run();
            } else {
                auto session = std::make_shared<PlainSession>(
                    std::move(socket), shared_, table_, slot, pressured, std::move(remoteText),
                    std::move(source));
                table_->attach(slot, session);
                session->run();
            }
        }
        accept();
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Shared> shared_;
    bool secure_;
    std::shared_ptr<ConnectionTable> table_;
};

}  // namespace

struct WebServer::Impl {
    Impl(net::io_context& io, BrokerState& state, RelayDispatcher& dispatcher,
         ConnectionLimits limits)
        : io(io), shared(std::make_shared<Shared>(state, dispatcher, limits)) {}
    net::io_context& io;
    std::shared_ptr<Shared> shared;
    std::vector<std::shared_ptr<Listener>> listeners;
};

WebServer::WebServer(net::io_context& io, BrokerState& state, RelayDispatcher& dispatcher,
                     const TlsIdentity* tls, ConnectionLimits limits)
    : impl_(std::make_shared<Impl>(io, state, dispatcher, limits)) {
    if (tls != nullptr) {
        ssl::context& context = impl_->shared->tls.emplace(ssl::context::tls_server);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
        tls->install(context.native_handle());
    }
}

WebServer::~WebServer() = default;

uint16_t WebServer::listen(const std::string& host, uint16_t port, bool secure) {
    if (secure && !impl_->shared->tls)
        throw std::runtime_error("HTTPS needs a TLS identity");
    auto listener = std::make_shared<Listener>(impl_->io, impl_->shared, secure);
    const uint16_t bound = listener->open(host, port);
    impl_->listeners.push_back(std::move(listener));
    return bound;
}

void WebServer::stop() {
    for (const auto& listener : impl_->listeners)
        listener->close();
}

}  // namespace qb::broker

/*
 * Implements a WebSocket client on Boost.Beast, optionally over TLS and through an HTTP CONNECT
 * proxy taken from the environment. connect drives each handshake step on the caller's thread by
 * running the io_context in short slices, then hands the io_context to a dedicated I/O thread.
 * That thread keeps one read outstanding, queuing messages for receive, and writes whatever frames
 * send has already encoded as one batch at a time. Caller threads and the I/O thread share Impl's
 * state under its mutex, with separate condition variables for arrivals and for send room. close
 * posts the socket shutdown to the I/O thread and drops the work guard so its run loop can end.
 */
#include "transport/native_websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "channel/relay_frame.h"
#include "channel/server_address.h"
#include "channel/service_trust.h"
#include "core/ascii.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/secret.h"
#include "crypto/crypto.h"
#include "transport/coalescing_stream.h"
#include "transport/native_errors.h"

namespace qb {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using PlainSocket = websocket::stream<CoalescingStream<beast::tcp_stream>>;
using SecureSocket = websocket::stream<CoalescingStream<beast::ssl_stream<beast::tcp_stream>>>;

// Sent as the User-Agent of both the proxy CONNECT request and the upgrade request.
constexpr const char* kUserAgent = "Lumenoria Native";
// parseHeaderLines rejects caller-supplied header text longer than this.
constexpr size_t kMaxExtraHeaderChars = 16384;
// The relay sends nothing but relay frames: a larger message breaks the protocol (it is not a
// lost connection to repair), and the read-ahead stays bounded at about 5 MB.
constexpr size_t kMaxMessageBytes = kRelayFrameMaxSize;
// onRead stops reading once queued plus handed-out messages reach this count; receive restarts
// reading only when they fall to half of it (2048).
constexpr size_t kReadAheadMessages = 4096;
// waitForSpace blocks while more than this is queued or in flight; send itself never refuses a
// frame for size of the queue.
constexpr size_t kMaxQueuedSendBytes = 1024 * 1024;
// runStep checks the cancel flag and the deadline after each slice, so a cancel takes effect
// within about one slice.
constexpr auto kSlice = std::chrono::milliseconds(20);

// The WinHTTP number of an Asio/Beast/OpenSSL error.
int32_t statusOf(const error_code& error) {
    // The specific values are tested before the category fallback because operation_aborted and
    // timed_out are system-category codes that would otherwise go through httpErrorNumber.
    if (error == net::error::operation_aborted)
        return kHttpOperationCancelled;
    if (error == beast::error::timeout || error == net::error::timed_out)
        return kHttpTimeout;
    if (error == net::error::host_not_found || error == net::error::host_not_found_try_again ||
        error == net::error::no_data || error == net::error::no_recovery) {
        return kHttpNameNotResolved;
    }
    // End of stream, a TLS close without close_notify and a WebSocket close all count as a lost
    // connection.
    if (error == net::error::eof || error == ssl::error::stream_truncated ||
        error == websocket::error::closed) {
        return kHttpConnectionError;
    }
    // Any other operating-system error is mapped by its errno value.
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return httpErrorNumber(error.value());
    }
    return 12175;
}

// The proxy as parsed by proxyFor: host without IPv6 brackets, port, and the text before the last
// '@', if any.
struct ProxyUrl {
    std::string host;
    uint16_t port = 0;
    std::string credentials;  // "user:password" as written (already percent-decoded by nobody)
};

// The lowercase variable wins; the uppercase one is read only when the lowercase one is unset or
// empty. Neither set gives an empty string.
std::string environment(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (value == nullptr || *value == '\0')
        value = std::getenv(upper);
    return value == nullptr ? std::string() : std::string(value);
}

// Matches the lowercased host against the comma-separated no_proxy list: each entry is trimmed of
// spaces and one leading dot, "*" matches every host, otherwise the host must equal the entry or
// end with it after a dot. Example: ".example.org" matches "api.example.org" and "example.org" but
// not "badexample.org".
bool bypassesProxy(const std::string& host) {
    const std::string list = asciiLowercase(environment("no_proxy", "NO_PROXY"));
    const std::string name = asciiLowercase(host);
    size_t start = 0;
    // The loop runs while start equals the length too, so the last entry after a trailing comma is
    // visited; an empty list yields one empty entry and returns false.
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        std::string entry = list.substr(start, end - start);
        while (!entry.empty() && entry.front() == ' ')
            entry.erase(entry.begin());
        while (!entry.empty() && entry.back() == ' ')
            entry.pop_back();
        if (!entry.empty() && entry.front() == '.')
            entry.erase(entry.begin());
        if (entry == "*")
            return true;
        // The suffix case requires the character just before the suffix to be '.', so only whole
        // labels match.
        if (!entry.empty() &&
            (name == entry || (name.size() > entry.size() &&
                               name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                               name[name.size() - entry.size() - 1] == '.'))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The proxy that proxy modes 0 and 1 use for `target`, from the environment as curl reads it.
std::optional<ProxyUrl> proxyFor(bool secure, const std::string& targetHost) {
    // wss uses https_proxy and ws uses http_proxy.
    std::string url = secure ? environment("https_proxy", "HTTPS_PROXY")
                             : environment("http_proxy", "HTTP_PROXY");
    if (url.empty() || bypassesProxy(targetHost))
        return std::nullopt;
    // A scheme is optional, but when present only "http" is accepted; any other throws instead of
    // connecting directly.
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        if (asciiLowercase(url.substr(0, scheme)) != "http")
            throw std::runtime_error("Network initialization failed");
        url = url.substr(scheme + 3);
    }
    // Everything from the first '/' on (a path) is dropped.
    url = url.substr(0, url.find('/'));
    ProxyUrl proxy;
    // The last '@' separates credentials, so a password may itself contain '@'.
    const size_t at = url.rfind('@');
    if (at != std::string::npos) {
        proxy.credentials = url.substr(0, at);
        url = url.substr(at + 1);
    }
    // Used when the URL names no port.
    std::string port = "1080";
    const size_t colon = url.rfind(':');
    // A colon counts as the port separator only when no ']' follows it: "[::1]:3128" gives port
    // 3128, while "[::1]" keeps its colons and the default port.
    if (colon != std::string::npos && url.find(']', colon) == std::string::npos) {
        port = url.substr(colon + 1);
        url = url.substr(0, colon);
    }
    if (url.size() > 2 && url.front() == '[' && url.back() == ']')
        url = url.substr(1, url.size() - 2);
    proxy.host = url;
    // A non-numeric port, one outside 1 to 65535 or an empty host all end in the same
    // initialization error.
    try {
        const int value = std::stoi(port);
        if (value <= 0 || value > 65535 || proxy.host.empty())
            throw std::runtime_error("");
        proxy.port = static_cast<uint16_t>(value);
    } catch (const std::exception&) {
        throw std::runtime_error("Network initialization failed");
    }
    return proxy;
}

// True for an IPv4 or IPv6 literal; decides whether TLS sends SNI and whether the certificate is
// checked by IP or by name.
bool isAddressLiteral(const std::string& host) {
    error_code error;
    net::ip::make_address(host, error);
    return !error;
}

// One header line list ("Name: value\r\n"...) as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> parseHeaderLines(const std::string& text) {
    if (text.size() > kMaxExtraHeaderChars)
        throw std::runtime_error("WebSocket lease headers failed");
    std::vector<std::pair<std::string, std::string>> headers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // Stepping two past the end of the text ends the loop when the last line has no CRLF.
        start = end + 2;
        if (line.empty())
            continue;
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos ||
            line.find_first_of("\r\n") != std::string::npos) {
            throw std::runtime_error("WebSocket lease headers failed");
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        headers.emplace_back(line.substr(0, colon), std::move(value));
    }
    return headers;
}

// Which handshake direction failed; chooses the message of a failure that is not an interruption.
enum class Phase { Send, Receive };

}  // namespace

// Shared between the threads calling receive, send and close and the I/O thread; fields marked for
// the mutex must only be touched under it.
struct NativeWebSocket::Impl {
    net::io_context io;
    std::optional<ssl::context> tls;
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<SecureSocket> secure;
    std::string pinnedHost;  // outlives the TLS context that verifies against it
    std::thread thread;
    // Keeps io.run() on the I/O thread from returning while no operation is pending; close resets
    // it so the thread can finish.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

    std::mutex mutex;
    // Two wake-ups, so a written frame does not wake the receiving thread and an arrived one does
    // not wake a sender: `arrived` for incoming messages, `drained` for room in the send queue;
    // both for a failure or the close.
    std::condition_variable arrived;
    std::condition_variable drained;
    // Used for failures and close, which every waiter must see.
    void wakeAll() {
        arrived.notify_all();
        drained.notify_all();
    }
    struct Incoming {
        int type;
        Bytes bytes;
    };
    std::deque<Incoming> incoming;  // guarded by mutex
    bool readPaused = false;        // guarded by mutex
    // The receiving thread takes every arrived message at once (one lock and at most one wake-up
    // per batch) and hands them out from here.
    std::deque<Incoming> taken;  // the receiving thread
    // The receiving thread (set by its first receive()). What it sends while messages of its
    // batch are still to be handed out (the acknowledgements of the ones before) waits in
    // `outgoing` and leaves together with what it sends for the batch's last message.
    std::atomic<std::thread::id> receiver{};
    // Counted with incoming against kReadAheadMessages, so messages taken but not yet handed out
    // still hold back reading.
    size_t handedOut = 0;        // guarded by mutex: messages in `taken` at the last take
    // The queued messages, already encoded as masked frames; the I/O thread writes all of them
    // at once while the previous batch is in flight.
    Bytes outgoing;                // guarded by mutex
    size_t outgoingBytes = 0;      // guarded by mutex: queued and in flight
    bool writing = false;          // guarded by mutex: a batch is in flight
    // Each frame consumes 4 bytes, so one refill serves 256 frames; starting at the full size
    // forces a fill before the first send.
    std::array<uint8_t, 1024> masks{};  // guarded by mutex: random masking keys
    size_t masksUsed = masks.size();    // guarded by mutex
    bool closed = false;                // guarded by mutex: close() was called
    // Lets receive's lock-free fast path stop handing out taken messages once close() ran.
    std::atomic<bool> closedFlag{false};  // close() was called (read without the lock)
    int32_t failure = 0;            // guarded by mutex: the read or write failure, 0 while none
    bool oversized = false;         // guarded by mutex: the failure is a message above the limit
    beast::flat_buffer readBuffer;  // I/O thread

    // Calls f with whichever stream type this connection uses; nothing runs when neither exists.
    template <class F>
    void with(F&& f) {
        if (plain)
            f(*plain);
        else if (secure)
            f(*secure);
    }

    // The TCP socket under all layers; either plain or secure must be set.
    tcp::socket& rawSocket() {
        return plain ? beast::get_lowest_layer(*plain).socket()
                     : beast::get_lowest_layer(*secure).socket();
    }

    // The TLS stream beneath the coalescing layer; valid only for secure connections.
    beast::ssl_stream<beast::tcp_stream>& tlsStream() { return secure->next_layer().next_layer(); }

    // Runs one asynchronous step of the handshake on the calling thread in short slices; when the
    // cancel flag is set or the deadline passes, the socket is closed so that the step ends with
    // "operation aborted". Returns the step's error.
    template <class Start>
    error_code runStep(const WebSocketOptions& options, Start&& start) {
        // done and result are written by the step's handler, which only runs inside io.run_for on
        // this same thread, so no lock is needed.
        bool done = false;
        error_code result;
        start([&](error_code error, auto&&...) {
            done = true;
            result = error;
        });
        bool abandoned = false;
        // The previous step's run_for may have left the io_context stopped for lack of work;
        // without restart, run_for would return at once.
        io.restart();
        while (!done) {
            io.run_for(kSlice);
            const bool expired = (options.cancel != nullptr && options.cancel->load()) ||
                                 monotonicMillis() >= options.deadlineMs;
            // The socket is closed only once and the loop keeps running until the handler reports,
            // so the step never returns with a pending handler that still references this frame's
            // locals.
            if (expired && !abandoned) {
                abandoned = true;
                error_code ignored;
                rawSocket().close(ignored);
            }
        }
        return result;
    }

    // I/O thread.
    void startRead() {
        // Only one read is outstanding at a time; onRead issues the next one.
        with([this](auto& socket) {
            socket.async_read(readBuffer, [this](error_code error, size_t) { onRead(error); });
        });
    }

    void onRead(const error_code& error) {
        std::lock_guard lock(mutex);
        // The first failure is kept. A peer close is also queued as a close message so receive
        // hands it out before reporting the error. After any error no new read starts.
        if (error) {
            if (error == websocket::error::closed && failure == 0)
                incoming.push_back(Incoming{kCloseFrame, {}});
            if (error == websocket::error::message_too_big && failure == 0)
                oversized = true;
            if (failure == 0)
                failure =
                    error == websocket::error::closed ? kHttpConnectionError : statusOf(error);
            wakeAll();
            return;
        }
        // The frame type of the completed message decides whether it is handed out as text or
        // binary.
        bool text = false;
        with([&](auto& socket) { text = socket.got_text(); });
        const auto data = readBuffer.data();
        const auto* begin = static_cast<const uint8_t*>(data.data());
        incoming.push_back(
            Incoming{text ? kTextMessage : kBinaryMessage, Bytes(begin, begin + data.size())});
        // Emptying the buffer makes the next read start a fresh message.
        readBuffer.consume(readBuffer.size());
        // Notifies only on the transition from empty, since a non-empty queue means the receiver
        // is not waiting.
        if (incoming.size() == 1)
            arrived.notify_one();  // the receiving thread waits only while nothing is queued
        if (closed)
            return;
        // Reading pauses here; receive's resumeReading posts the next startRead once the count
        // drops to half.
        if (incoming.size() + handedOut >= kReadAheadMessages) {
            readPaused = true;
            return;
        }
        startRead();
    }

    // With the mutex: has the I/O thread write what is queued, unless a write is in flight.
    void startWriting() {
        // Keeps at most one batch in flight; writeNext runs on the I/O thread and clears `writing`
        // when nothing is left.
        if (writing || outgoing.empty() || failure != 0 || closed)
            return;
        writing = true;
        net::post(io, [this] { writeNext(); });
    }

    // I/O thread: writes everything queued as one batch.
    void writeNext() {
        // The queue is swapped out whole under the lock, so senders append to a fresh buffer while
        // this batch is written. The bytes are already framed, so they go through the coalescing
        // layer's write beneath the WebSocket layer.
        Bytes batch;
        {
            std::lock_guard lock(mutex);
            if (outgoing.empty() || failure != 0 || closed) {
                writing = false;
                return;
            }
            batch.swap(outgoing);
        }
        const size_t size = batch.size();
        auto done = [this, size](const error_code& error) { onWrite(error, size); };
        if (plain)
            plain->next_layer().write(std::move(batch), done);
        else
            secure->next_layer().write(std::move(batch), done);
    }

    void onWrite(const error_code& error, size_t size) {
        {
            std::lock_guard lock(mutex);
            // outgoingBytes counts in-flight bytes until their write completes; senders are woken
            // only when the total crosses back to the limit or below.
            const bool wasFull = outgoingBytes > kMaxQueuedSendBytes;
            outgoingBytes -= size;
            if (error && failure == 0) {
                failure = statusOf(error);
                wakeAll();
            } else if (wasFull && outgoingBytes <= kMaxQueuedSendBytes) {
                drained.notify_all();
            }
        }
        // Continues with whatever was queued meanwhile; after an error writeNext sees the failure
        // and clears `writing`.
        writeNext();
    }
};

namespace {

struct HandshakeFailure {
    Phase phase;
    int32_t status;
};

}  // namespace

NativeWebSocket::NativeWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the socket from its own I/O thread (from a handler) detaches, since that thread
// cannot join itself.
NativeWebSocket::~NativeWebSocket() {
    close();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();
        else
            impl_->thread.join();
    }
}

std::shared_ptr<NativeWebSocket> NativeWebSocket::connect(const WebSocketOptions& options) {
    // Checked before connecting, at the 407 retry and after the upgrade; during steps runStep
    // checks it.
    const auto cancelled = [&] {
        return (options.cancel != nullptr && options.cancel->load()) ||
               monotonicMillis() >= options.deadlineMs;
    };
    if (cancelled())
        throw std::runtime_error("WebSocket connection cancelled");

    bool secure = false;
    std::string httpUrl;
    // The scheme is rewritten to http or https so parseServerAddress can read the rest; any other
    // scheme is invalid protocol data.
    if (options.url.rfind("wss://", 0) == 0) {
        secure = true;
        httpUrl = "https://" + options.url.substr(6);
    } else if (options.url.rfind("ws://", 0) == 0) {
        httpUrl = "http://" + options.url.substr(5);
    } else {
        throwInvalidProtocolData();
    }
    const ServerAddress address = parseServerAddress(httpUrl, options.allowPrivateLanTest);
    // Pinned service hosts accept only WSS and only with a proxy mode other than 2.
    const bool pinned = isPinnedServiceHost(address.host);
    if (pinned) {
        if (!secure)
            throw std::runtime_error("Configured service requires WSS");
        if (options.proxyMode == 2)
            throw std::runtime_error("Private WSS uses the system network stack");
    }
    const auto extraHeaders = parseHeaderLines(options.extraHeaders);
    // Proxy mode 2 never uses an environment proxy; other modes look it up, which may throw for a
    // malformed proxy URL.
    const std::optional<ProxyUrl> proxy =
        options.proxyMode == 2 ? std::nullopt : proxyFor(secure, address.host);
    // The same authority is the CONNECT target, its Host header and the host of the upgrade
    // request.
    const std::string authority = urlHost(address.host) + ":" + std::to_string(address.port);

    // Interruptions become connectivity failures; other errors keep generic text, with separate
    // wording for pinned hosts.
    const auto interruptedOr = [&](const HandshakeFailure& failure) -> std::runtime_error {
        if (pinned) {
            if (isInterruption(failure.status))
                return NativeConnectivityFailure("Private WebSocket connection interrupted");
            return std::runtime_error("Private WebSocket authentication or protocol failed");
        }
        if (isInterruption(failure.status))
            return NativeConnectivityFailure("WebSocket handshake interrupted");
        return std::runtime_error(failure.phase == Phase::Send
                                      ? "WebSocket handshake send failed"
                                      : "WebSocket handshake receive failed");
    };
    // A 5xx answer is treated as the server being unavailable; any other non-success status as a
    // rejected upgrade.
    const auto statusFailure = [&](unsigned status) -> std::runtime_error {
        if (status >= 500)
            return NativeConnectivityFailure("WebSocket server unavailable");
        return std::runtime_error("WebSocket upgrade rejected");
    };

    // The loop runs a second pass only after a first 407 from the proxy in mode 1 with credentials
    // present; that pass builds a fresh connection and sends Basic credentials. Every other path
    // returns or throws.
    bool answeredProxyChallenge = false;
    for (;;) {
        auto impl = std::make_unique<Impl>();
        if (secure) {
            impl->tls.emplace(ssl::context::tls_client);
            SSL_CTX* context = impl->tls->native_handle();
            // Protocol versions below TLS 1.2 are refused.
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            if (pinned) {
                impl->pinnedHost = address.host;
                service_trust::installPinnedVerification(context, &impl->pinnedHost);
            } else if (options.allowPrivateLanTest && isPrivateLanHost(address.host)) {
                // Test relays on this machine or a private LAN present self-made certificates.
                SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
            } else {
                // Ordinary hosts verify the peer against the default trust store plus an optional
                // extra file; the expected name or IP is set on the session before the handshake.
                SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
                if (SSL_CTX_set_default_verify_paths(context) != 1)
                    throw std::runtime_error("Network initialization failed");
                if (!options.extraTrustFile.empty() &&
                    X509_STORE_load_file(SSL_CTX_get_cert_store(context),
                                         options.extraTrustFile.c_str()) != 1) {
                    throw std::runtime_error("Network initialization failed");
                }
            }
            impl->secure = std::make_unique<SecureSocket>(impl->io, *impl->tls);
        } else {
            impl->plain = std::make_unique<PlainSocket>(impl->io);
        }

        // Resolve and connect to the proxy or the server.
        tcp::resolver resolver(impl->io);
        tcp::resolver::results_type endpoints;
        // The TCP connection goes to the proxy when one applies, otherwise straight to the server.
        const std::string& connectHost = proxy ? proxy->host : address.host;
        const uint16_t connectPort = proxy ? proxy->port : address.port;
        error_code error = impl->runStep(options, [&](auto handler) {
            resolver.async_resolve(connectHost, std::to_string(connectPort),
                                   [&, handler](error_code e, tcp::resolver::results_type r) {
                                       endpoints = std::move(r);
                                       handler(e);
                                   });
        });
        if (!error) {
            error = impl->runStep(options, [&](auto handler) {
                net::async_connect(impl->rawSocket(), endpoints,
                                   [handler](error_code e, const tcp::endpoint&) { handler(e); });
            });
        }
        if (error)
            throw interruptedOr({Phase::Send, statusOf(error)});
        error_code ignored;
        impl->rawSocket().set_option(tcp::no_delay(true), ignored);

        // Tunnel through the proxy.
        if (proxy) {
            // HTTP/1.1 CONNECT naming the server's host and port.
            http::request<http::empty_body> connectRequest(http::verb::connect, authority, 11);
            connectRequest.set(http::field::host, authority);
            connectRequest.set(http::field::user_agent, kUserAgent);
            // Holds the credentials header text for the duration of the request.
            SecretString authorization;
            if (answeredProxyChallenge) {
                authorization.get() = "Basic " + base64Encode(asBytes(proxy->credentials));
                connectRequest.set(http::field::proxy_authorization, authorization.get());
            }
            // The CONNECT exchange runs on the plain TCP stream, beneath TLS, so the TLS handshake
            // later runs inside the tunnel.
            beast::tcp_stream& stream = impl->plain ? impl->plain->next_layer().next_layer()
                                                    : impl->tlsStream().next_layer();
            error = impl->runStep(options, [&](auto handler) {
                http::async_write(stream, connectRequest,
                                  [handler](error_code e, size_t) { handler(e); });
            });
            if (error)
                throw interruptedOr({Phase::Send, statusOf(error)});
            beast::flat_buffer buffer;
            http::response_parser<http::empty_body> parser;
            // Without skip the parser would wait for a body that a CONNECT answer does not carry.
            parser.skip(true);  // a CONNECT answer has no body
            error = impl->runStep(options, [&](auto handler) {
                http::async_read_header(stream, buffer, parser,
                                        [handler](error_code e, size_t) { handler(e); });
            });
            if (error)
                throw interruptedOr({Phase::Receive, statusOf(error)});
            const unsigned status = parser.get().result_int();
            // A 407 is answered at most once, only in proxy mode 1, only with credentials, and not
            // after cancellation; the loop then reconnects from scratch.
            if (status == 407 && options.proxyMode == 1 && !answeredProxyChallenge &&
                !proxy->credentials.empty() && !cancelled()) {
                answeredProxyChallenge = true;
                continue;
            }
            if (status / 100 != 2)
                throw statusFailure(status);
        }

        // TLS.
        if (impl->secure) {
            // SNI is sent only for host names; address literals get none.
            SSL* session = impl->tlsStream().native_handle();
            if (!isAddressLiteral(address.host))
                SSL_set_tlsext_host_name(session, address.host.c_str());
            // For ordinary hosts the certificate must match the address literal or the host name;
            // pinned and private-LAN test hosts skip this.
            if (!pinned && !(options.allowPrivateLanTest && isPrivateLanHost(address.host))) {
                X509_VERIFY_PARAM* param = SSL_get0_param(session);
                const int set = isAddressLiteral(address.host)
                                    ? X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
                if (set != 1)
                    throw std::runtime_error("Network initialization failed");
            }
            error = impl->runStep(options, [&](auto handler) {
                impl->tlsStream().async_handshake(ssl::stream_base::client, handler);
            });
            if (error)
                throw interruptedOr({Phase::Send, statusOf(error)});
        }

        // The upgrade.
        websocket::response_type response;
        // set() replaces a field, so an extra header named User-Agent overrides kUserAgent.
        // Messages above the relay frame limit fail the read as oversized, and outgoing messages
        // default to binary.
        impl->with([&](auto& socket) {
            socket.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
                req.set(http::field::user_agent, kUserAgent);
                for (const auto& [name, value] : extraHeaders)
                    req.set(name, value);
            }));
            socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            socket.read_message_max(kMaxMessageBytes);
            socket.binary(true);
        });
        error = impl->runStep(options, [&](auto handler) {
            impl->with([&](auto& socket) {
                socket.async_handshake(response, authority, address.path,
                                       [handler](error_code e) { handler(e); });
            });
        });
        // A declined upgrade reports the server's HTTP status rather than the transport error.
        if (error == websocket::error::upgrade_declined)
            throw statusFailure(response.result_int());
        if (error)
            throw interruptedOr({Phase::Receive, statusOf(error)});
        if (cancelled())
            throw std::runtime_error("WebSocket connection cancelled");

        // The work guard and the first read are set up before the I/O thread starts, so io.run()
        // has work at once. The thread uses a raw Impl pointer; the destructor joins it before
        // Impl is freed.
        impl->work.emplace(impl->io.get_executor());
        Impl* raw = impl.get();
        raw->io.restart();
        raw->startRead();
        raw->thread = std::thread([raw] { raw->io.run(); });
        return std::shared_ptr<NativeWebSocket>(new NativeWebSocket(std::move(impl)));
    }
}

// Messages taken earlier are handed out without the lock. Otherwise the taken batch is discarded,
// held frames are released and the call waits for the next arrivals, taking all of them at once.
// Order of results: a message, then closed, then oversized (throws), then the failure, then a
// timeout.
int32_t NativeWebSocket::receive(Bytes& message, int& bufferType, uint64_t timeoutMs) {
    Impl& impl = *impl_;
    const auto handOut = [&] {
        message = std::move(impl.taken.front().bytes);
        bufferType = impl.taken.front().type;
        impl.taken.pop_front();
        return 0;
    };
    if (!impl.taken.empty() && !impl.closedFlag.load())
        return handOut();
    // Recorded so that send can recognise this thread and hold its frames while its batch is being
    // handed out.
    impl.receiver = std::this_thread::get_id();
    std::unique_lock lock(impl.mutex);
    impl.taken.clear();
    impl.handedOut = 0;
    // Frames send held back during the previous batch go out now that the batch is fully handed
    // out.
    impl.startWriting();  // anything held back from the batch before
    const auto resumeReading = [&] {
        // Restarts reading only once queued plus handed-out messages are at most half the
        // read-ahead bound.
        if (impl.readPaused && impl.incoming.size() + impl.handedOut <= kReadAheadMessages / 2) {
            impl.readPaused = false;
            net::post(impl.io, [&impl] { impl.startRead(); });
        }
    };
    resumeReading();
    impl.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return !impl.incoming.empty() || impl.failure != 0 || impl.closed;
    });
    // Queued messages (including a queued close message) are handed out before a failure is
    // reported, unless close() was called.
    if (!impl.incoming.empty() && !impl.closed) {
        impl.taken.swap(impl.incoming);
        impl.handedOut = impl.taken.size();
        resumeReading();
        return handOut();
    }
    if (impl.closed)
        return kHttpConnectionError;
    if (impl.oversized)
        throwInvalidProtocolData();
    if (impl.failure != 0)
        return impl.failure;
    return kHttpTimeout;
}

// Returns on room, failure, close or timeout alike; the caller learns which only from its next
// send.
void NativeWebSocket::waitForSpace(uint64_t timeoutMs) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    impl.startWriting();  // what the receiving thread holds back cannot drain otherwise
    impl.drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return impl.outgoingBytes <= kMaxQueuedSendBytes || impl.failure != 0 || impl.closed;
    });
}

// Queues one masked frame and starts a write unless the frame is held; returns a status number, or
// throws for a message above the relay frame limit.
int32_t NativeWebSocket::send(ByteView message) {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    if (impl.closed)
        return kHttpConnectionError;
    if (impl.failure != 0)
        return impl.failure;
    if (message.size() > kRelayFrameMaxSize)
        throwInvalidProtocolData();
    // Fewer than 4 unused mask bytes remain: refill the whole array.
    if (impl.masksUsed + 4 > impl.masks.size()) {
        randomBytes(impl.masks);
        impl.masksUsed = 0;
    }
    const size_t before = impl.outgoing.size();
    appendWebSocketFrame(impl.outgoing, message, impl.masks.data() + impl.masksUsed);
    impl.masksUsed += 4;
    impl.outgoingBytes += impl.outgoing.size() - before;
    // The receiving thread's own `taken` (only it reads it here): more of its batch to come.
    const bool held = impl.receiver.load() == std::this_thread::get_id() && !impl.taken.empty();
    // Held frames leave with the next unheld send, or when receive or waitForSpace calls
    // startWriting.
    if (!held)
        impl.startWriting();
    return 0;
}

// Only the first call acts. Waiters are woken under the lock; the socket shutdown and the release
// of the work guard run on the I/O thread, which then stops once its handlers finish. A connection
// whose thread never started has nothing to shut down.
void NativeWebSocket::close() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.closed)
            return;
        impl.closed = true;
        impl.closedFlag = true;
        impl.wakeAll();
    }
    if (!impl.thread.joinable())
        return;
    net::post(impl.io, [&impl] {
        error_code ignored;
        impl.rawSocket().shutdown(tcp::socket::shutdown_both, ignored);
        impl.rawSocket().close(ignored);
        impl.work.reset();
    });
}

}  // namespace qb

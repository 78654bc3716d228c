/*
 * Runs one end of the port tunnel, in either role. receive() copies each incoming message into a
 * bounded input queue. The worker thread drains that queue in turns, driving the handshake,
 * keep-alive and per-stream state against non-blocking local sockets, and puts its replies on an
 * output queue that the sender thread writes to the link in order. Between turns the worker polls
 * the wake signal, the listener and the stream sockets for up to 5 ms. The first failure is
 * recorded and stops both threads, and the worker closes every socket as it leaves.
 */
#include "tunnel/tunnel_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/errors.h"

namespace qb::tunnel {
namespace {

// Sets fd to -1 even when it was already closed, so a second call on the same descriptor does
// nothing.
void closeFd(int& fd) noexcept {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// EINTR is handled like a full socket buffer: the caller stops for this turn and tries again on
// the next.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

[[noreturn]] void failWith(const char* text) {
    throw std::runtime_error(text);
}

}  // namespace

// The read buffer holds one full payload, so each recv yields at most one StreamData packet. A
// wake signal that cannot be created is reported as a socket failure.
TunnelService::TunnelService(TunnelOptions options)
    : options_(std::move(options)), clock_(*options_.clock), readBuffer_(kMaxTunnelPayload) {
    try {
        wake_.emplace();
    } catch (const std::system_error&) {
        throw NativeConnectivityFailure(kSocketUnavailable);
    }
}

// stop() joins both threads first; only then is the opening end's listener, which the tunnel took
// over, closed.
TunnelService::~TunnelService() {
    stop();
    if (options_.listener >= 0)
        ::close(options_.listener);
}

// link_ is set before either thread starts, so neither reads it unset; startMs_ starts the 90 s
// hello timeout.
void TunnelService::start(std::shared_ptr<TunnelLink> link) {
    link_ = std::move(link);
    startMs_ = clock_.nowMillis();
    sender_ = std::thread([this] { sendLoop(); });
    worker_ = std::thread([this] { work(); });
}

// The message is copied because the worker handles it later, on its own thread.
void TunnelService::receive(ByteView message, uint64_t token) {
    if (message.empty()) {
        // The peer closed the channel: the tunnel ends like any other end.
        stop_.store(true);
        wake();
        return;
    }
    // The refusal is chosen under the lock but acted on after it, because fail() and wake() lock
    // the same non-recursive mutex_.
    const char* refusal = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (message.size() > kMaxTunnelPacket)
            refusal = kOversizedTunnelPacket;
        else if (incoming_.size() >= kMaxQueuedPackets)
            refusal = kTunnelInputQueueExceeded;
        else
            incoming_.push_back({Bytes(message.begin(), message.end()), token});
    }
    if (refusal != nullptr) {
        // The tunnel ends with it (and reports it like its own failures); the caller learns it too.
        fail(std::make_exception_ptr(std::runtime_error(refusal)));
        // fail() has already recorded the failure and stopped the tunnel; the same text is then
        // thrown to the transport thread.
        failWith(refusal);
    }
    wake();
}

// ownerStopped_ is set first so that the worker, as it ends, skips the ended callback for a stop
// its owner asked for.
void TunnelService::stop() {
    ownerStopped_.store(true);
    stop_.store(true);
    wake();
    if (worker_.joinable())
        worker_.join();
    if (sender_.joinable())
        sender_.join();
    // Without a started worker the sockets were never opened; with one, it closed them.
    closeAll();
}

std::exception_ptr TunnelService::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Notifying under mutex_ keeps the sender from missing the signal between checking its predicate
// and waiting; the wake signal ends the worker's poll.
void TunnelService::wake() noexcept {
    {
        std::lock_guard lock(mutex_);
        sendable_.notify_all();
    }
    wake_->signal();
}

// Only the first failure is kept; later ones are dropped.
void TunnelService::fail(std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_)
            failure_ = std::move(failure);
    }
    stop_.store(true);
    wake();
}

// The opening end sends its hello first. Port 8080 becomes the payload bytes 0x1F 0x90, most
// significant byte first.
void TunnelService::work() {
    try {
        if (options_.role == TunnelRole::kOpening) {
            const uint8_t port[2] = {static_cast<uint8_t>(options_.port >> 8),
                                     static_cast<uint8_t>(options_.port)};
            port_.store(options_.port);
            queuePacket(TunnelType::kHello, 0, ByteView(port, 2));
        }
        // The loop ends on a stop, on an exception, or when the link is no longer usable; the last
        // ends with no failure recorded.
        while (!stop_.load()) {
            if (!link_->usable())
                break;
            turn();
            if (!stop_.load())
                waitTurn();
        }
    } catch (...) {
        fail(std::current_exception());
    }
    // However the loop ended, the sender is stopped and the sockets are closed. ended_ is set
    // before the callback, which receives the recorded failure or null.
    stop_.store(true);
    wake();
    closeAll();
    ended_.store(true);
    if (!ownerStopped_.load() && options_.ended)
        options_.ended(failure());
}

// Blocks on sendable_ until a packet is queued or the tunnel stops. A stop wins over packets still
// queued, which are not sent.
void TunnelService::sendLoop() {
    try {
        while (true) {
            Bytes packet;
            {
                std::unique_lock lock(mutex_);
                sendable_.wait(lock, [this] { return stop_.load() || !outgoing_.empty(); });
                if (stop_.load())
                    return;
                packet = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
            // Sent without mutex_ held, so receive() and the worker keep queuing while a send
            // waits for the peer.
            link_->send(packet);
            // The worker pauses its reading while the queue is long: tell it a slot is free.
            if (outgoingSize() == kReadPauseQueue - 1)
                wake();
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

size_t TunnelService::outgoingSize() {
    std::lock_guard lock(mutex_);
    return outgoing_.size();
}

// With 64 packets already waiting, the exception ends the tunnel; unwinding releases the lock.
void TunnelService::queuePacket(TunnelType type, uint32_t stream, ByteView payload) {
    Bytes packet = buildTunnelPacket(type, stream, payload);
    {
        std::lock_guard lock(mutex_);
        if (outgoing_.size() >= kMaxQueuedPackets)
            failWith(kTunnelResponseQueueExceeded);
        outgoing_.push_back(std::move(packet));
        sendable_.notify_all();
    }
}

// Packets waiting at the start of the turn are moved out under the lock and handled without it, so
// a slow handler or a consent question never blocks receive().
void TunnelService::turn() {
    std::deque<Incoming> batch;
    {
        std::lock_guard lock(mutex_);
        const size_t take = std::min(incoming_.size(), kMaxQueuedPackets);
        for (size_t i = 0; i < take; ++i) {
            batch.push_back(std::move(incoming_.front()));
            incoming_.pop_front();
        }
    }
    for (Incoming& packet : batch) {
        if (stop_.load())
            return;
        handle(packet.bytes);
        // The token is confirmed only after the packet was handled; a packet that throws is never
        // confirmed.
        if (packet.token != 0)
            link_->confirm(packet.token);
    }

    const uint64_t now = clock_.nowMillis();
    // Before the handshake only the 90 s hello timeout applies. Example: started at 0, a turn at
    // 90,001 ms without a finished handshake fails.
    if (!established_.load()) {
        if (now - startMs_ > kHelloTimeoutMs)
            failWith(kTunnelPeerTimeout);
        return;
    }
    // After the handshake a pong must arrive within 20 s. With pings every 5 s, a peer that stops
    // answering fails the tunnel about 20 s after its last pong.
    if (now - lastPongMs_ > kPeerTimeoutMs)
        failWith(kTunnelPeerTimeout);
    if (now - lastPingMs_ >= kPingIntervalMs) {
        lastPingMs_ = now;
        queuePacket(TunnelType::kPing, 0);
    }
    // next is taken before pump(), because pump() may erase the current entry through
    // closeStream().
    for (auto it = streams_.begin(); it != streams_.end();) {
        const auto next = std::next(it);
        pump(it);
        it = next;
    }
    // Local connections are accepted only by the opening end, and only after the handshake, since
    // turn() returns early before it.
    if (options_.role == TunnelRole::kOpening)
        acceptLocal();
    streamCount_.store(streams_.size());
}

// The poll set holds the wake signal always and the listener only while another stream fits. Each
// stream socket is watched for writing when chunks wait or its connect is in progress, and for
// reading only while it has credits and fewer than 32 packets wait to be sent.
void TunnelService::waitTurn() {
    std::vector<pollfd> fds;
    fds.reserve(streams_.size() + 2);
    fds.push_back({wake_->fd(), POLLIN, 0});
    const bool reading = outgoingSize() < kReadPauseQueue;
    if (options_.role == TunnelRole::kOpening && established_.load() &&
        streams_.size() < kMaxStreams && options_.listener >= 0) {
        fds.push_back({options_.listener, POLLIN, 0});
    }
    for (const auto& [id, stream] : streams_) {
        short events = 0;
        const bool connectingHere = stream.connecting && options_.role == TunnelRole::kAccepting;
        if (connectingHere || (!stream.chunks.empty() && !connectingHere))
            events |= POLLOUT;
        if (!connectingHere && reading && stream.credits > 0 && !stream.localEof)
            events |= POLLIN;
        if (events != 0)
            fds.push_back({stream.fd, events, 0});
    }
    (void)::poll(fds.data(), fds.size(), kTurnMs);
    // Cleared after the poll; whatever raised the signal is handled by the next turn, which reads
    // both queues again.
    wake_->clear();
}

// Before the handshake every packet goes to handleHandshake. Afterwards stream 0 carries only
// empty Ping and Pong, and every other ID goes to the stream handler.
void TunnelService::handle(ByteView bytes) {
    const TunnelPacket packet = parseTunnelPacket(bytes);
    if (!established_.load()) {
        handleHandshake(packet);
        return;
    }
    if (packet.stream == 0) {
        if (!packet.payload.empty())
            failWith(kInvalidTunnelState);
        if (packet.type == static_cast<uint8_t>(TunnelType::kPing)) {
            queuePacket(TunnelType::kPong, 0);
        } else if (packet.type == static_cast<uint8_t>(TunnelType::kPong)) {
            lastPongMs_ = clock_.nowMillis();
        } else {
            failWith(kInvalidTunnelState);
        }
        return;
    }
    handleStreamPacket(packet);
}

// Accepting end: the hello's 2-byte payload is the port, e.g. 0x1F 0x90 gives 8080. Port 0, no
// consent function, a refusal, or a stop during the question all deny access.
void TunnelService::handleHandshake(const TunnelPacket& packet) {
    const uint64_t now = clock_.nowMillis();
    if (options_.role == TunnelRole::kAccepting) {
        if (packet.type != static_cast<uint8_t>(TunnelType::kHello) || packet.stream != 0 ||
            packet.payload.size() != 2) {
            failWith(kInvalidTunnelState);
        }
        const uint16_t port = loadBe16(packet.payload.data());
        port_.store(port);
        // The consent call runs on the worker and may block for up to 90 s. Packets received
        // meanwhile wait in incoming_, and stop_ is passed so that a stop ends the question.
        if (port == 0 || !options_.consent || !options_.consent(port, stop_) || stop_.load())
            failWith(kTunnelAccessDenied);
        // The consent may have taken long: the timeouts count from here.
        const uint64_t granted = clock_.nowMillis();
        established_.store(true);
        lastPongMs_ = granted;
        lastPingMs_ = granted;
        queuePacket(TunnelType::kReady, 0);
        return;
    }
    // Opening end: only an empty Ready on stream 0 completes the handshake.
    if (packet.type != static_cast<uint8_t>(TunnelType::kReady) || packet.stream != 0 ||
        !packet.payload.empty()) {
        failWith(kInvalidTunnelState);
    }
    established_.store(true);
    lastPongMs_ = now;
    lastPingMs_ = now;
}

void TunnelService::handleStreamPacket(const TunnelPacket& packet) {
    const uint8_t type = packet.type;
    // IDs 1 to 2^31−1 pass: the signed cast turns 0, and every ID with the top bit set, into a
    // value ≤ 0. Types outside 3 to 10 fail here.
    if (static_cast<int32_t>(packet.stream) <= 0 || type < 3 || type > 10)
        failWith(kInvalidTunnelState);
    const bool data = type == static_cast<uint8_t>(TunnelType::kStreamData);
    // StreamData must carry a payload and every other stream packet must be empty.
    if (data == packet.payload.empty())
        failWith(kInvalidTunnelState);
    const uint32_t id = packet.stream;

    switch (static_cast<TunnelType>(type)) {
        case TunnelType::kStreamOpen:
            if (options_.role == TunnelRole::kOpening)
                failWith(kUnexpectedTunnelOpen);
            // IDs from the opening end must rise. An ID at or below the highest seen is refused,
            // even when that stream was closed long ago.
            if (id <= highestStream_)
                failWith(kRepeatedTunnelStream);
            highestStream_ = id;
            // At 32 streams the new one is refused with StreamClose rather than failing the
            // tunnel; highestStream_ has still advanced.
            if (streams_.size() >= kMaxStreams) {
                queuePacket(TunnelType::kStreamClose, id);
                return;
            }
            openLocal(id);
            return;
        case TunnelType::kStreamOpened: {
            if (options_.role == TunnelRole::kAccepting)
                failWith(kUnexpectedTunnelOpened);
            // An Opened for a stream already closed here is ignored.
            const auto it = streams_.find(id);
            if (it == streams_.end())
                return;
            if (!it->second.connecting)
                failWith(kInvalidTunnelState);
            it->second.connecting = false;
            return;
        }
        case TunnelType::kStreamData:
        case TunnelType::kStreamCredit:
        case TunnelType::kStreamFin:
        case TunnelType::kStreamClose:
            break;
        // Ping and Pong (types 9 and 10) on a nonzero stream end here.
        default:
            failWith(kInvalidTunnelDirection);
    }

    const auto it = streams_.find(id);
    if (it == streams_.end())
        return;  // already gone here; the peer learns it from our StreamClose or FIN
    Stream& stream = it->second;
    switch (static_cast<TunnelType>(type)) {
        case TunnelType::kStreamData:
            // A peer that keeps to its 8 credits never has more than 8 data chunks pending; with
            // the empty FIN chunk that makes 9.
            if (stream.finReceived || stream.chunks.size() >= kMaxPendingChunks)
                failWith(kTunnelReceiveWindowExceeded);
            stream.chunks.emplace_back(packet.payload.begin(), packet.payload.end());
            return;
        case TunnelType::kStreamCredit:
            // A credit comes back only for data this end sent, so more than the initial 8 means
            // the peer confirmed data that was never sent.
            if (stream.credits >= kInitialCredits)
                failWith(kTunnelCreditOverflow);
            ++stream.credits;
            return;
        case TunnelType::kStreamFin:
            if (stream.finReceived || stream.chunks.size() >= kMaxPendingChunks)
                failWith(kDuplicateTunnelFin);
            // The FIN is queued as an empty chunk behind the data, so the write side is shut only
            // after all earlier bytes have reached the local socket.
            stream.chunks.emplace_back();
            stream.finReceived = true;
            return;
        default:  // kStreamClose
            // A peer's close needs no answer: the stream is dropped here without sending
            // StreamClose back.
            closeStream(it, /*tellPeer=*/false);
            return;
    }
}

void TunnelService::openLocal(uint32_t id) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw NativeConnectivityFailure(kSocketUnavailable);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_.load());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        closeFd(fd);
        queuePacket(TunnelType::kStreamClose, id);
        return;
    }
    Stream stream;
    stream.fd = fd;
    stream.connectDeadlineMs = clock_.nowMillis() + kConnectTimeoutMs;
    streams_.emplace(id, std::move(stream));
    streamsOpened_.fetch_add(1);
}

// Opening end: takes every waiting connection up to 32 streams and gives each the next ID after
// highestStream_. It announces each with StreamOpen; the stream stays connecting until
// StreamOpened arrives or 10 s pass.
void TunnelService::acceptLocal() {
    while (options_.listener >= 0 && streams_.size() < kMaxStreams) {
        int fd = ::accept4(options_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;  // none waiting, or a connection that went away before it was taken
        const uint32_t id = ++highestStream_;
        Stream stream;
        stream.fd = fd;
        stream.connectDeadlineMs = clock_.nowMillis() + kConnectTimeoutMs;
        streams_.emplace(id, std::move(stream));
        streamsOpened_.fetch_add(1);
        queuePacket(TunnelType::kStreamOpen, id);
    }
}

// Does one stream's work for this turn. It finishes or times out the connect, writes pending
// chunks to the local socket, then reads from that socket into StreamData packets while credits
// and queue room last.
bool TunnelService::pump(std::map<uint32_t, Stream>::iterator it) {
    const uint32_t id = it->first;
    Stream& stream = it->second;
    const bool accepting = options_.role == TunnelRole::kAccepting;

    if (stream.connecting) {
        if (accepting) {
            pollfd ready{stream.fd, POLLOUT, 0};
            // A zero-timeout poll only asks whether the connect has finished; SO_ERROR then says
            // whether it succeeded.
            if (::poll(&ready, 1, 0) > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(stream.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                    error != 0) {
                    closeStream(it, /*tellPeer=*/true);
                    return false;
                }
                stream.connecting = false;
                queuePacket(TunnelType::kStreamOpened, id);
            }
        }
        // Either end gives up on a stream still connecting after 10 s and tells the peer with
        // StreamClose.
        if (stream.connecting && clock_.nowMillis() > stream.connectDeadlineMs) {
            closeStream(it, /*tellPeer=*/true);
            return false;
        }
        // The opening end already holds its local connection: it relays while it waits.
        if (stream.connecting && accepting)
            return true;
    }

    while (!stream.chunks.empty()) {
        Bytes& chunk = stream.chunks.front();
        if (chunk.empty()) {
            // The peer's FIN reaches the front only after all earlier data was written; shutting
            // the write side passes it on to the local connection.
            if (::shutdown(stream.fd, SHUT_WR) != 0) {
                closeStream(it, /*tellPeer=*/true);
                return false;
            }
            stream.sendShut = true;
            stream.chunks.pop_front();
            continue;
        }
        // A partial send keeps its progress in offset. MSG_NOSIGNAL turns a closed local peer into
        // an error return instead of a signal.
        const ssize_t sent = ::send(stream.fd, chunk.data() + stream.offset,
                                    chunk.size() - stream.offset, MSG_NOSIGNAL);
        if (sent < 0) {
            if (wouldBlock(errno))
                break;
            closeStream(it, /*tellPeer=*/true);
            return false;
        }
        stream.offset += static_cast<size_t>(sent);
        bytesToLocal_.fetch_add(static_cast<uint64_t>(sent));
        // A credit goes back to the peer only when a whole chunk has been written, so the peer's 8
        // credits bound the data buffered here.
        if (stream.offset == chunk.size()) {
            stream.chunks.pop_front();
            stream.offset = 0;
            queuePacket(TunnelType::kStreamCredit, id);
        }
    }

    // Reading stops when credits run out or 32 packets wait to be sent; each recv of up to 32,768
    // bytes spends one credit.
    while (!stream.localEof && stream.credits > 0 && outgoingSize() < kReadPauseQueue) {
        const ssize_t got = ::recv(stream.fd, readBuffer_.data(), readBuffer_.size(), 0);
        if (got > 0) {
            bytesFromLocal_.fetch_add(static_cast<uint64_t>(got));
            queuePacket(TunnelType::kStreamData, id,
                        ByteView(readBuffer_.data(), static_cast<size_t>(got)));
            --stream.credits;
        } else if (got == 0) {
            queuePacket(TunnelType::kStreamFin, id);
            stream.localEof = true;
        } else {
            if (wouldBlock(errno))
                break;
            closeStream(it, /*tellPeer=*/true);
            return false;
        }
    }

    // Once this end has read EOF and shut its write side, each end has seen the other's FIN, so
    // the stream is closed without StreamClose.
    if (stream.localEof && stream.sendShut) {
        // Both directions are finished; the peer sees the same and drops its end.
        closeStream(it, /*tellPeer=*/false);
        return false;
    }
    return true;
}

// Erases the entry, so the iterator is invalid afterwards; that is why pump() returns false at
// once after each call.
void TunnelService::closeStream(std::map<uint32_t, Stream>::iterator it, bool tellPeer) {
    const uint32_t id = it->first;
    closeFd(it->second.fd);
    streams_.erase(it);
    streamCount_.store(streams_.size());
    if (tellPeer)
        queuePacket(TunnelType::kStreamClose, id);
}

int listenOnLoopback(uint16_t port, uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw NativeConnectivityFailure(kSocketUnavailable);
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeFd(fd);
        throw NativeConnectivityFailure(kSocketUnavailable);
    }
    if (bound != nullptr)
        *bound = ntohs(address.sin_port);
    return fd;
}

// Runs when the worker exits and again in stop(); after the first call the table is empty, so the
// second does nothing.
void TunnelService::closeAll() noexcept {
    for (auto& [id, stream] : streams_)
        closeFd(stream.fd);
    streams_.clear();
    streamCount_.store(0);
}

}  // namespace qb::tunnel

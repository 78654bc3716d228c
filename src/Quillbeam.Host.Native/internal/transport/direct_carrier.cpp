/*
 * Implements the two direct carriers. UDP sends each envelope as one datagram to the peer's
 * current address, and moves that address to the source of the latest envelope that events_
 * accepts; TCP writes length-prefixed frames. start() on either carrier spawns one receiving
 * thread that feeds CarrierEvents until close() sets closing_, and the destructors close and then
 * join that thread. On UDP all sends go through sendMutex_. While the receiving thread works
 * through a batch of several datagrams it sets held_.holding, and sends from other threads first
 * flush whatever held_ has gathered. A STUN query shares the socket: askPublicAddress waits on
 * stunAnswered_, which the receiving thread signals when a matching answer arrives.
 */
#include "transport/direct_carrier.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "channel/envelope.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "transport/native_errors.h"
#include "transport/stun.h"

namespace qb {
namespace {

// Budget for waiting on a full socket during an ordinary send; it is handed to sendRule_.
constexpr uint64_t kDataSendBudgetMs = 2000;
// Shorter budget used when the envelope closes a channel.
constexpr uint64_t kCloseSendBudgetMs = 100;
// Overall deadline for writing one TCP frame.
constexpr uint64_t kStreamSendBudgetMs = 20000;
// Limit for finishing a frame once its first byte is awaited or read.
constexpr uint64_t kFrameReadMs = 5000;
// Offset of the byte read as the channel number, on both the datagram path and the stream path.
constexpr size_t kEnvelopeChannelOffset = 5;

}  // namespace

// --- UDP -----------------------------------------------------------------------------------------

DirectUdpCarrier::DirectUdpCarrier(std::unique_ptr<NativeUdpSocket> socket, SocketAddress peer,
                                   std::vector<SocketAddress> furtherPeers,
                                   DiagnosticQueue* diagnostics)
    : socket_(std::move(socket)),
      diagnostics_(diagnostics),
      peer_(peer),
      furtherPeers_(std::move(furtherPeers)),
      sendRule_(closing_, diagnostics) {}

// close() only sets closing_. The receiving thread checks that flag between batches, so the join
// waits for it to notice.
DirectUdpCarrier::~DirectUdpCarrier() {
    close();
    if (thread_.joinable())
        thread_.join();
}

SocketAddress DirectUdpCarrier::peer() const {
    std::lock_guard lock(peerMutex_);
    return peer_;
}

void DirectUdpCarrier::transmit(uint8_t channel, ByteView envelope, bool isClose) {
    // channel - 1 indexes closed_, which has three slots, so channel must be 1 to 3. A close
    // envelope may still go out on a channel already marked closed, but nothing goes out once the
    // carrier is closing.
    if (closing_.load() || (closed_[channel - 1].load() && !isClose))
        throw std::runtime_error("Datagram send cancelled");
    SocketAddress to;
    std::vector<SocketAddress> copies;
    {
        std::lock_guard lock(peerMutex_);
        to = peer_;
        // exchange clears the flag, so only the first send after refresh() is copied. Copies go to
        // further addresses of the peer's family that differ from the current peer.
        if (copyNext_.exchange(false)) {
            for (const SocketAddress& further : furtherPeers_) {
                if (further.family() == to.family() && !(further == to))
                    copies.push_back(further);
            }
        }
    }
    std::lock_guard send(sendMutex_);
    // When no copies are due and held_ is gathering, the envelope waits in held_. A full batch is
    // sent at once instead of waiting for the end of the receive batch.
    if (copies.empty() && held_.holds()) {
        held_.add(to, envelope, isClose);
        if (held_.batch.full())
            held_.flush(*socket_, sendRule_);
        return;
    }
    held_.flush(*socket_, sendRule_);  // what the receiving thread holds goes first
    // The budget is 100 ms for a close and 2000 ms otherwise. A non-zero result means the send to
    // the peer did not go out.
    const int error = sendRule_.send(*socket_, isClose ? kCloseSendBudgetMs : kDataSendBudgetMs,
                                     [&] { return socket_->sendTo(to, envelope); });
    bool copied = false;
    // Reaching any one further address counts as success, so the send fails only when the peer
    // send and every copy have failed.
    for (const SocketAddress& copy : copies)
        copied = socket_->sendTo(copy, envelope) == 0 || copied;
    if (error != 0 && !copied)
        throw NativeDatagramSendError(socketErrorNumber(error));
}

// Passes the switch to held_ under sendMutex_, together with the socket and rule it needs to send
// anything it holds.
void DirectUdpCarrier::holdSends(bool on) {
    std::lock_guard send(sendMutex_);
    held_.holdSender(on, *socket_, sendRule_);
}

// events_ is set before the thread starts, so the receiving thread sees it from its first datagram
// on.
void DirectUdpCarrier::start(CarrierEvents& events) {
    events_ = &events;
    thread_ = std::thread([this] { receive(); });
}

void DirectUdpCarrier::receive() {
    {
        std::lock_guard send(sendMutex_);
        // held_ learns the receiving thread's id under sendMutex_ before any datagram is handled.
        held_.receiver = std::this_thread::get_id();
    }
    socket_->receiveCoalesced();  // only this thread reads the socket from now on
    DatagramBatch batch;
    while (!closing_.load()) {
        const size_t count = socket_->receiveBatch(batch, 50);
        // Gathering is switched on only for batches of more than one datagram.
        if (count > 1) {
            std::lock_guard send(sendMutex_);
            held_.holding = true;
        }
        for (size_t i = 0; i < count && !closing_.load(); ++i)
            datagramArrived(batch.source(i), batch.datagram(i));
        // After the batch, holding is cleared and the gathered sends are flushed. If the flush
        // fails, this thread ends and reports the carrier failed, unless the carrier is closing.
        if (count > 1) {
            std::lock_guard send(sendMutex_);
            held_.holding = false;
            try {
                held_.flush(*socket_, sendRule_);
            } catch (const std::exception&) {
                // As when the acknowledgement had been sent at once: the transport ends.
                if (!closing_.load())
                    events_->carrierFailed(std::current_exception());
                return;
            }
        }
    }
}

// Checks run in order: STUN first, then the envelope size bounds, then the check by events_. Only
// a datagram that events_ accepts can move the peer address.
void DirectUdpCarrier::datagramArrived(const SocketAddress& source, ByteView datagram) {
    if (looksLikeStun(datagram)) {
        stunArrived(source, datagram);
        return;
    }
    if (datagram.size() < kEnvelopeMinSize || datagram.size() > kEnvelopeMaxSize)
        return;
    // The channel byte is read before verification. When unverifiedEnvelopeArrived returns false,
    // the datagram is dropped and peer_ stays unchanged.
    if (!events_->unverifiedEnvelopeArrived(datagram[kEnvelopeChannelOffset], datagram))
        return;
    std::lock_guard lock(peerMutex_);
    // An accepted envelope from a new source makes that source the peer. The old address moves to
    // furtherPeers_, without duplicates and up to kMaxPeerAddresses, so keep-alive copies still
    // reach it.
    if (!(source == peer_)) {
        if (std::find(furtherPeers_.begin(), furtherPeers_.end(), peer_) ==
                furtherPeers_.end() &&
            furtherPeers_.size() < kMaxPeerAddresses) {
            furtherPeers_.push_back(peer_);
        }
        peer_ = source;
    }
}

std::optional<StunAddress> DirectUdpCarrier::askPublicAddress(const SocketAddress& server,
                                                              int timeoutMs) {
    StunTransactionId id{};
    // A random transaction id lets stunArrived match the answer to this query.
    randomBytes(id);
    std::unique_lock lock(stunMutex_);
    stunQuery_ = StunQuery{id, server, std::nullopt};
    // If the request cannot be sent, the wait is skipped and the result is empty. The wait also
    // ends early when the carrier closes.
    if (socket_->sendTo(server, buildStunBindingRequest(id)) == 0) {
        stunAnswered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return stunQuery_->answer || closing_.load(); });
    }
    // The query is reset under the lock, so an answer that arrives after the timeout finds no
    // query and is ignored.
    const std::optional<StunAddress> answer = stunQuery_->answer;
    stunQuery_.reset();
    return answer;
}

void DirectUdpCarrier::stunArrived(const SocketAddress& source, ByteView datagram) {
    std::lock_guard lock(stunMutex_);
    // Only the first answer from the queried server is kept. Later answers and STUN datagrams from
    // other sources are ignored.
    if (!stunQuery_ || stunQuery_->answer || !(source == stunQuery_->server))
        return;
    try {
        // A parse failure leaves answer empty, so a later datagram from the same server can still
        // answer.
        stunQuery_->answer = parseStunBindingResponse(datagram, stunQuery_->id);
        stunAnswered_.notify_all();
    } catch (const std::runtime_error&) {
        // not the answer to this query
    }
}

// Adds addresses in order until kMaxPeerAddresses is reached, skipping the current peer and
// duplicates. Addresses past the cap are dropped.
void DirectUdpCarrier::addFurtherPeers(const std::vector<SocketAddress>& addresses) {
    std::lock_guard lock(peerMutex_);
    for (const SocketAddress& address : addresses) {
        if (furtherPeers_.size() >= kMaxPeerAddresses)
            break;
        if (!(address == peer_) &&
            std::find(furtherPeers_.begin(), furtherPeers_.end(), address) == furtherPeers_.end())
            furtherPeers_.push_back(address);
    }
}

// --- TCP -----------------------------------------------------------------------------------------

DirectTcpCarrier::DirectTcpCarrier(SocketFd socket) : socket_(std::move(socket)) {}

DirectTcpCarrier::~DirectTcpCarrier() {
    close();
    if (thread_.joinable())
        thread_.join();
}

// Channel and isClose are ignored, because the one stream carries every channel in order.
void DirectTcpCarrier::transmit(uint8_t /*channel*/, ByteView envelope, bool /*isClose*/) {
    if (closing_.load())
        throw NativeConnectivityFailure("Transport closed");
    // writeFrame gives up once closing_ becomes true, so a send racing close() fails here.
    if (!writeFrame(socket_.get(), envelope, monotonicMillis() + kStreamSendBudgetMs, &closing_))
        throw NativeConnectivityFailure("Direct connection closed");
}

void DirectTcpCarrier::start(CarrierEvents& events) {
    events_ = &events;
    thread_ = std::thread([this] { receive(); });
}

// exchange makes the shutdown happen only once. The shutdown ends the receiving thread's recv with
// end of stream or an error, which it treats as closing.
void DirectTcpCarrier::close() {
    if (!closing_.exchange(true))
        ::shutdown(socket_.get(), SHUT_RDWR);
}

void DirectTcpCarrier::receive() {
    // Reads `out` whole; a frame once begun must be complete within 5 s. False when closing.
    const auto read = [this](std::span<uint8_t> out, bool begun) {
        size_t done = 0;
        uint64_t deadline = monotonicMillis() + kFrameReadMs;
        while (done < out.size()) {
            if (closing_.load())
                return false;
            const ssize_t n = ::recv(socket_.get(), out.data() + done, out.size() - done, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // n == 0 means end of stream. Any error other than would-block or an interrupt ends
            // the connection.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                throw NativeConnectivityFailure("Direct connection closed");
            // While waiting for a new frame's length with nothing read yet, the deadline keeps
            // moving, so an idle connection never times out. Once any byte of a frame has arrived,
            // the 5 s limit runs.
            if (!begun && done == 0) {
                deadline = monotonicMillis() + kFrameReadMs;
            } else if (monotonicMillis() >= deadline) {
                throw NativeConnectivityFailure("Direct connection timed out");
            }
            pollfd waiting{socket_.get(), POLLIN, 0};
            ::poll(&waiting, 1, 50);
        }
        return true;
    };
    // One buffer of the largest envelope size is reused for every frame, so its contents are
    // overwritten by the next frame.
    std::vector<uint8_t> envelope(kEnvelopeMaxSize);
    try {
        while (!closing_.load()) {
            std::array<uint8_t, 2> length{};
            if (!read(length, false))
                return;
            // The length is big-endian: bytes 0x01 0x2C give 300.
            const size_t size = (size_t{length[0]} << 8) | length[1];
            if (size < kEnvelopeMinSize || size > kEnvelopeMaxSize)
                throwInvalidProtocolData();
            if (!read(std::span<uint8_t>(envelope.data(), size), true))
                return;
            events_->envelopeArrived(envelope[kEnvelopeChannelOffset],
                                     ByteView(envelope.data(), size));
        }
    } catch (const std::exception&) {
        // Failures after close() come from the shutdown and are not reported.
        if (!closing_.load())
            events_->carrierFailed(std::current_exception());
    }
}

}  // namespace qb

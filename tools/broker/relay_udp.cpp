/*
 * Receives relay datagrams on one thread and carries out the relay's outputs on every carrier.
 * UdpRelay::run reads datagrams in batches and answers STUN binding requests itself. It passes
 * every other datagram to BrokerState::relayReceive and hands the collected outputs to
 * RelayDispatcher::dispatch. dispatch first offers each output to the link emulator, then starts
 * io_context timers for delayed outputs, queues WebSocket frames on their sink, and groups
 * datagrams into batched sends. The two classes share the socket descriptor: bind must come before
 * start, which publishes it to the dispatcher, and stop withdraws it before closing it.
 */
#include "relay_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "broker_log.h"
#include "transport/native_udp.h"

namespace qb::broker {
namespace {

// The number of datagrams grouped per send call, and the number of outputs run lets pile up before
// it dispatches in the middle of a received batch.
constexpr int kBatch = 64;
// 4 MiB is requested for both the receive and the send buffer; the kernel may grant a different
// size, and bind carries on either way.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

UdpAddress socketAddressOf(const std::string& host, uint16_t port) {
    UdpAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
    } else {
        throw std::runtime_error("numeric address required");
    }
    return address;
}

StunAddress toStunAddress(const sockaddr_storage& address) {
    StunAddress out;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        out.family = 1;
        std::memcpy(out.address.data(), &v4.sin_addr, 4);
        out.port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        // The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address is in the last 4
        // bytes.
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(&v6.sin6_addr, kMapped, sizeof kMapped) == 0) {
            out.family = 1;
            std::memcpy(out.address.data(), reinterpret_cast<const uint8_t*>(&v6.sin6_addr) + 12,
                        4);
        } else {
            out.family = 2;
            std::memcpy(out.address.data(), &v6.sin6_addr, 16);
        }
        out.port = ntohs(v6.sin6_port);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

RelayDispatcher::RelayDispatcher(boost::asio::io_context& io)
    : io_(io), link_([this](RelayOutputs& outputs) { dispatch(outputs); }) {}

// Sends one output on its own. dispatch uses it for WebSocket frames and for datagrams when there
// is no socket, and the timers use it for delayed outputs. A WebSocket frame is moved out, which
// leaves output.frame empty. A datagram goes out in a single non-blocking sendto, and its result
// is not looked at.
void RelayDispatcher::sendNow(RelayOutput& output) {
    if (output.carrier == Carrier::WebSocket) {
        if (output.sink)
            output.sink->sendFrame(std::move(output.frame));
        return;
    }
    // The descriptor is read once, so a concurrent setUdpSocket(-1) cannot change it between the
    // check and the send.
    const int fd = udpFd_;
    if (fd < 0)
        return;
    ::sendto(fd, output.frame.data(), output.frame.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&output.udp.storage), output.udp.length);
}

// Consumes the outputs and clears the vector, so the caller keeps its capacity for the next round.
// For each output the order is link admission, then delay, then carrier.
void RelayDispatcher::dispatch(RelayOutputs& outputs) {
    // Entries point into the frames and addresses held in outputs, so every flush has to happen
    // before outputs.clear().
    std::array<OutgoingDatagram, kBatch> queued{};
    size_t count = 0;
    const int fd = udpFd_;
    auto flush = [&] {
        size_t sent = 0;
        // A full buffer drops the rest, as the network would.
        sendDatagrams(fd, std::span<const OutgoingDatagram>(queued.data(), count), sent,
                      segmenting_);
        count = 0;
    };
    for (RelayOutput& output : outputs) {
        // The link emulator was built with a callback into dispatch, so an output it keeps comes
        // back through here when the link releases it.
        if (link_.admit(output))
            continue;
        if (output.delayMs > 0) {
            // The handler captures the timer and the moved-out output, which keeps both alive
            // until it runs. A cancelled wait drops the output.
            auto timer = std::make_shared<boost::asio::steady_timer>(
                io_, std::chrono::milliseconds(output.delayMs));
            auto held = std::make_shared<RelayOutput>(std::move(output));
            held->delayMs = 0;
            timer->async_wait([this, timer, held](const boost::system::error_code& error) {
                if (!error)
                    sendNow(*held);
            });
            continue;
        }
        // Without a socket, sendNow returns at once for a datagram, so the datagram is dropped.
        if (output.carrier == Carrier::WebSocket || fd < 0) {
            sendNow(output);
            continue;
        }
        queued[count++] = OutgoingDatagram{output.frame, &output.udp.storage, output.udp.length};
        // When 64 datagrams are queued they are sent, and the array is refilled from the start.
        if (count == queued.size())
            flush();
    }
    if (count > 0)
        flush();
    outputs.clear();
}

// ---------------------------------------------------------------------------------------------

UdpRelay::UdpRelay(BrokerState& state, RelayDispatcher& dispatcher)
    : state_(state), dispatcher_(dispatcher) {}

UdpRelay::~UdpRelay() {
    stop();
}

// IPV6_V6ONLY keeps an IPv6 bind from also taking IPv4 traffic. getsockname reports the actual
// port, and toStunAddress is used only to read that port for either family; a port of 0 returns
// the port the kernel chose.
uint16_t UdpRelay::bind(const std::string& host, uint16_t port) {
    UdpAddress address = socketAddressOf(host, port);
    const int family = address.storage.ss_family;
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("relay UDP socket unavailable");
    int size = kSocketBuffer;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Runs of datagrams a client sent in one segmented send arrive as one (split again here).
    enableCoalescedReceive(fd_);
    if (family == AF_INET6) {
        int on = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        throw std::runtime_error("cannot bind the relay UDP address: " +
                                 std::string(std::strerror(errno)));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    return toStunAddress(bound).port;
}

void UdpRelay::start() {
    // The descriptor is handed to the dispatcher before the thread starts, so outputs from the
    // very first datagrams can go out.
    dispatcher_.setUdpSocket(fd_);
    thread_ = std::thread([this] { run(); });
}

void UdpRelay::stop() {
    // run checks the flag once per receive call, and that call returns after the timeout passed to
    // it, which bounds how long the join waits.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    // The dispatcher gets -1 before the descriptor is closed.
    dispatcher_.setUdpSocket(-1);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void UdpRelay::run() {
    DatagramBatch batch;
    RelayOutputs outputs;
    // Room for a full batch of outputs, with spare space because one datagram can produce several
    // outputs.
    outputs.reserve(kBatch * 3);
    while (!stopping_) {
        const size_t count = receiveDatagrams(fd_, batch, 100);
        for (size_t i = 0; i < count; ++i) {
            const ByteView datagram = batch.datagram(i);
            UdpAddress source;
            source.storage = batch.source(i).storage;
            source.length = batch.source(i).length;
            // STUN traffic is tested first, so it never reaches the relay state. STUN messages
            // other than binding requests are dropped.
            if (looksLikeStun(datagram)) {
                if (const auto id = parseStunBindingRequest(datagram)) {
                    RelayOutput answer;
                    answer.udp = source;
                    // The response reports the source address and port as this socket saw them.
                    answer.frame = buildStunBindingResponse(*id, toStunAddress(source.storage));
                    outputs.push_back(std::move(answer));
                }
                continue;
            }
            RelaySource from;
            from.carrier = Carrier::Udp;
            from.udp = source;
            state_.relayReceive(from, datagram, outputs);
            // Dispatching here keeps outputs from growing without bound during a large batch.
            if (outputs.size() >= static_cast<size_t>(kBatch))
                dispatcher_.dispatch(outputs);
        }
        // Whatever is left goes out before the next receive call, so no output waits for further
        // traffic.
        if (!outputs.empty())
            dispatcher_.dispatch(outputs);
    }
}

}  // namespace qb::broker

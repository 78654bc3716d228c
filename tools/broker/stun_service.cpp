/*
 * Runs a STUN binding service over UDP and TCP on the io_context, answering each binding request
 * with the address the request came from. Impl is owned through a shared_ptr, and each pending
 * handler captures shared_from_this, so Impl outlives the StunService until those handlers end.
 * UDP uses a single receive loop. Each accepted TCP connection becomes a TcpClient on its own
 * strand, which reads a header, reads the rest of the message, writes the answer and loops. A
 * 10-second timer closes an idle client. stop closes the listening sockets, which ends both accept
 * and receive loops.
 */
#include "stun_service.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>

#include "core/bytes.h"
#include "transport/stun.h"

namespace qb::broker {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;
using net::ip::udp;

// The limit on simultaneous TCP clients. A connection beyond it is accepted and then closed when
// its socket goes out of scope in the accept handler.
constexpr size_t kMaxConnections = 64;

StunAddress stunAddressOf(const net::ip::address& address, uint16_t port) {
    StunAddress out;
    out.port = port;
    net::ip::address plain = address;
    if (plain.is_v6() && plain.to_v6().is_v4_mapped()) {
        plain = net::ip::make_address_v4(net::ip::v4_mapped, plain.to_v6());
    }
    if (plain.is_v4()) {
        out.family = 1;
        const auto bytes = plain.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
    } else {
        out.family = 2;
        const auto bytes = plain.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
    }
    return out;
}

// Only literals are parsed; no name lookup takes place.
net::ip::address numericAddress(const std::string& host) {
    error_code error;
    const net::ip::address address = net::ip::make_address(host, error);
    if (error)
        throw std::runtime_error("numeric address required");
    return address;
}

// Kept alive only by the shared_ptrs its pending handlers capture; once none is pending, the
// destructor runs and frees its slot in the count.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
public:
    TcpClient(tcp::socket socket, std::atomic<size_t>& count)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), count_(count) {}
    ~TcpClient() { --count_; }

    void start() {
        error_code ignored;
        // If the peer address cannot be read, nothing is left pending and the client is destroyed
        // at once.
        const tcp::endpoint remote = socket_.remote_endpoint(ignored);
        if (ignored)
            return;
        mapped_ = stunAddressOf(remote.address(), remote.port());
        readHeader();
    }

private:
    void arm() {
        // Armed again for each request. It bounds the header read, the body read and the write
        // together. Closing the socket makes the pending operation fail, which ends the chain.
        timer_.expires_after(std::chrono::seconds(10));
        timer_.async_wait([self = shared_from_this()](const error_code& error) {
            if (!error) {
                error_code ignored;
                self->socket_.close(ignored);
            }
        });
    }

    void readHeader() {
        arm();
        // Only the fixed header is read first, because stunMessageSize needs it to know how many
        // bytes follow.
        net::async_read(socket_, net::buffer(buffer_.data(), kStunHeaderSize),
                        [self = shared_from_this()](const error_code& error, size_t) {
                            if (!error)
                                self->readRest();
                        });
    }

    void readRest() {
        size_t total = 0;
        try {
            // After an early return here, only the armed timer still holds a reference, so the
            // socket closes when the timer fires.
            total = stunMessageSize(ByteView(buffer_.data(), kStunHeaderSize));
        } catch (const std::runtime_error&) {
            return;  // not STUN: drop the connection
        }
        net::async_read(socket_,
                        net::buffer(buffer_.data() + kStunHeaderSize, total - kStunHeaderSize),
                        [self = shared_from_this(), total](const error_code& error, size_t) {
                            if (!error)
                                self->answer(total);
                        });
    }

    void answer(size_t total) {
        const auto id = parseStunBindingRequest(ByteView(buffer_.data(), total));
        if (!id)
            return;
        response_ = buildStunBindingResponse(*id, mapped_);
        // response_ is a member so its bytes stay alive until async_write finishes.
        net::async_write(socket_, net::buffer(response_),
                         [self = shared_from_this()](const error_code& error, size_t) {
                             if (!error)
                                 self->readHeader();
                         });
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    std::atomic<size_t>& count_;
    StunAddress mapped_;
    std::array<uint8_t, kStunMaxMessageSize> buffer_{};
    Bytes response_;
};

}  // namespace

struct StunService::Impl : std::enable_shared_from_this<StunService::Impl> {
    explicit Impl(net::io_context& io) : io(io) {}

    void receive() {
        udpSocket->async_receive_from(
            net::buffer(datagram), sender,
            [self = shared_from_this()](const error_code& error, size_t size) {
                // stop closes the socket, and this handler then returns without re-arming, which
                // ends the loop. Any other error skips the answer but keeps receiving.
                if (error == net::error::operation_aborted || !self->udpSocket->is_open())
                    return;
                if (!error) {
                    const ByteView message(self->datagram.data(), size);
                    if (const auto id = parseStunBindingRequest(message)) {
                        const Bytes response = buildStunBindingResponse(
                            *id, stunAddressOf(self->sender.address(), self->sender.port()));
                        error_code ignored;
                        // A synchronous send with its error ignored; a response that fails to send
                        // is lost.
                        self->udpSocket->send_to(net::buffer(response), self->sender, 0, ignored);
                    }
                }
                self->receive();
            });
    }

    void accept() {
        acceptor->async_accept(
            net::make_strand(io),
            [self = shared_from_this()](const error_code& error, tcp::socket socket) {
                if (error == net::error::operation_aborted || !self->acceptor->is_open())
                    return;
                if (!error && self->connections < kMaxConnections) {
                    // The count goes up before start. The TcpClient destructor takes it back down,
                    // even when start returns early.
                    ++self->connections;
                    std::make_shared<TcpClient>(std::move(socket), self->connections)->start();
                }
                self->accept();
            });
    }

    net::io_context& io;
    std::unique_ptr<udp::socket> udpSocket;
    std::unique_ptr<tcp::acceptor> acceptor;
    // One byte larger than the biggest STUN message, so a longer datagram fills more than
    // kStunMaxMessageSize bytes instead of being cut to a size that fits.
    std::array<uint8_t, kStunMaxMessageSize + 1> datagram{};
    udp::endpoint sender;
    std::atomic<size_t> connections{0};
};

// make_shared is required, because Impl's handlers call shared_from_this.
StunService::StunService(net::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

StunService::~StunService() {
    stop();
}

// As with the relay socket, v6_only keeps an IPv6 bind to IPv6 only. The receive loop is started
// before the bound port is returned, which is the kernel's choice when port is 0.
uint16_t StunService::listenUdp(const std::string& host, uint16_t port) {
    const udp::endpoint endpoint(numericAddress(host), port);
    impl_->udpSocket = std::make_unique<udp::socket>(impl_->io, endpoint.protocol());
    if (endpoint.address().is_v6())
        impl_->udpSocket->set_option(net::ip::v6_only(true));
    impl_->udpSocket->bind(endpoint);
    impl_->receive();
    return impl_->udpSocket->local_endpoint().port();
}

uint16_t StunService::listenTcp(const std::string& host, uint16_t port) {
    const tcp::endpoint endpoint(numericAddress(host), port);
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io, endpoint.protocol());
    if (endpoint.address().is_v6())
        impl_->acceptor->set_option(net::ip::v6_only(true));
    // Lets a restarted broker bind the port while earlier connections still linger in TIME_WAIT.
    impl_->acceptor->set_option(net::socket_base::reuse_address(true));
    impl_->acceptor->bind(endpoint);
    impl_->acceptor->listen();
    impl_->accept();
    return impl_->acceptor->local_endpoint().port();
}

// Only the UDP socket and the acceptor are closed. TcpClient connections that are already open end
// through their timer or their peer.
void StunService::stop() {
    error_code ignored;
    if (impl_->udpSocket)
        impl_->udpSocket->close(ignored);
    if (impl_->acceptor)
        impl_->acceptor->close(ignored);
}

}  // namespace qb::broker

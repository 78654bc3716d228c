// The relay's datagram side: the dispatcher that carries out relay outputs on any carrier, and the
// UDP relay socket with its receiving thread. The relay socket also answers STUN binding requests
// (clients probe it before they bind a channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "broker_state.h"
#include "link_emulator.h"
#include "relay_route.h"
#include "transport/stun.h"

namespace boost::asio {
class io_context;
}

namespace qb::broker {

// Thread-safe. Datagrams go out on the relay socket (never blocking: a full socket buffer drops
// the datagram, as the network would); WebSocket frames are queued on their connection; delayed
// outputs are sent from a timer on the io_context; relayed data frames first pass the emulated
// wide-area link of their carrier and direction, when the test controls set one.
class RelayDispatcher {
public:
    explicit RelayDispatcher(boost::asio::io_context& io);
    RelayDispatcher(const RelayDispatcher&) = delete;
    RelayDispatcher& operator=(const RelayDispatcher&) = delete;

    // The relay socket; -1 while there is none (datagram outputs are then dropped).
    void setUdpSocket(int fd) { udpFd_ = fd; }
    void dispatch(RelayOutputs& outputs);

    LinkEmulator& link() { return link_; }

private:
    void sendNow(RelayOutput& output);

    boost::asio::io_context& io_;
    std::atomic<int> udpFd_{-1};
    // Runs of frames to one address go as segmented sends until the kernel refuses one.
    std::atomic<bool> segmenting_{true};
    LinkEmulator link_;  // last: its thread stops before the rest goes
};

// Owns the relay's UDP socket and the one thread that receives on it. bind() and start() are
// called once from the main thread; stop() (also run by the destructor) joins the thread.
class UdpRelay {
public:
    UdpRelay(BrokerState& state, RelayDispatcher& dispatcher);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Binds the numeric host and port (0: ephemeral); returns the bound port. Throws on failure.
    uint16_t bind(const std::string& host, uint16_t port);
    void start();
    void stop();

private:
    void run();

    BrokerState& state_;
    RelayDispatcher& dispatcher_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The socket address of a numeric host and port; throws std::runtime_error for a bad literal.
UdpAddress socketAddressOf(const std::string& host, uint16_t port);
// The STUN form of a socket address (IPv4 or IPv6; an IPv4-mapped IPv6 address as IPv4).
StunAddress toStunAddress(const sockaddr_storage& address);

}  // namespace qb::broker

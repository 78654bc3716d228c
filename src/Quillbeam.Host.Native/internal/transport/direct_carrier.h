// The direct carriers: sealed envelopes straight between host and operator, over the UDP socket
// or the TCP connection the path search found (direct_path.h).
//
// UDP: one envelope per datagram to the peer's current address. Anyone may send to the socket,
// so a datagram that does not open under its channel's key is dropped; the source of a fresh
// envelope becomes the peer's address (the peer's NAT may have moved it). After a keep-alive the
// next datagram is also copied to every further address of the peer, which keeps those paths
// open.
//
// TCP: each envelope is one frame: a 2-byte big-endian length and the envelope.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/carrier.h"
#include "transport/direct_path.h"
#include "transport/native_udp.h"
#include "transport/stun.h"

namespace qb {

class DiagnosticQueue;

class DirectUdpCarrier final : public Carrier {
public:
    DirectUdpCarrier(std::unique_ptr<NativeUdpSocket> socket, SocketAddress peer,
                     std::vector<SocketAddress> furtherPeers, DiagnosticQueue* diagnostics);
    ~DirectUdpCarrier() override;

    bool datagram() const override { return true; }
    // The datagram sender: a full socket is waited on (25 ms at a time) for at most 2 s (100 ms
    // for a channel close) before NativeDatagramSendError 10035; would-block phases are reported
    // as "transport_failure" 5 and their end as 6.
    void transmit(uint8_t channel, ByteView envelope, bool isClose) override;
    void holdSends(bool on) override;
    // Copies the next datagram to the peer's further addresses.
    void refresh() override { copyNext_ = true; }
    void channelClosed(uint8_t channel) override { closed_[channel - 1] = true; }
    void start(CarrierEvents& events) override;
    void close() override { closing_ = true; }

    SocketAddress peer() const;
    // The path socket's family and bound wildcard address.
    int family() const { return socket_->family(); }
    SocketAddress localAddress() const { return socket_->localAddress(); }
    // Asks the STUN server `server` for the path socket's public address; the receiving thread
    // takes the answer. Nothing when none came within `timeoutMs`. One query at a time.
    std::optional<StunAddress> askPublicAddress(const SocketAddress& server, int timeoutMs);
    // Remembers more addresses of the peer (up to 32 in all); keep-alives reach them too.
    void addFurtherPeers(const std::vector<SocketAddress>& addresses);

private:
    void receive();
    // One datagram from `source` (receiving thread).
    void datagramArrived(const SocketAddress& source, ByteView datagram);
    // A STUN datagram from `source`: the answer to the query in progress, if it is one.
    void stunArrived(const SocketAddress& source, ByteView datagram);

    struct StunQuery {
        StunTransactionId id{};
        SocketAddress server;
        std::optional<StunAddress> answer;
    };

    const std::unique_ptr<NativeUdpSocket> socket_;
    DiagnosticQueue* const diagnostics_;
    mutable std::mutex peerMutex_;
    SocketAddress peer_;                       // peerMutex_
    std::vector<SocketAddress> furtherPeers_;  // peerMutex_, at most 32
    std::atomic<bool> copyNext_{false};
    std::atomic<bool> closing_{false};
    std::mutex sendMutex_;        // the socket's sends (the transport's senders and receiving thread)
    DatagramSendRule sendRule_;   // sendMutex_
    // Acknowledgements the receiving thread sends while it works through a batch.
    HeldDatagrams held_;          // sendMutex_
    std::array<std::atomic<bool>, 3> closed_{};
    CarrierEvents* events_ = nullptr;
    std::mutex stunMutex_;
    std::condition_variable stunAnswered_;
    std::optional<StunQuery> stunQuery_;  // stunMutex_
    std::thread thread_;
};

class DirectTcpCarrier final : public Carrier {
public:
    explicit DirectTcpCarrier(SocketFd socket);
    ~DirectTcpCarrier() override;

    bool datagram() const override { return false; }
    // Writes one frame; a connection that takes no data for 20 s, or has gone, fails with
    // NativeConnectivityFailure "Direct connection closed".
    void transmit(uint8_t channel, ByteView envelope, bool isClose) override;
    void start(CarrierEvents& events) override;
    void close() override;

private:
    void receive();

    SocketFd socket_;
    std::atomic<bool> closing_{false};
    CarrierEvents* events_ = nullptr;
    std::thread thread_;
};

}  // namespace qb

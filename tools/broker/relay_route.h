// The addressing vocabulary shared by the relay's state and its carriers: where a relay frame came
// from, and where each frame the relay produces must go. Carriers (the UDP thread, WebSocket
// connections) hand a RelaySource to BrokerState::relayReceive and carry out the RelayOutputs it
// returns, outside the state lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bytes.h"

namespace qb::broker {

enum class Carrier : uint8_t { Udp = 0, WebSocket = 1 };

// A UDP peer address (IPv4 or IPv6) as the socket layer reports it.
struct UdpAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool operator==(const UdpAddress& other) const {
        return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
    }
};

// One WebSocket connection as the relay sees it. sendFrame may be called from any thread; the
// connection queues the frame (dropping it when its bounded queue is full, as a datagram path
// would) and writes it on its own strand.
class RelaySink {
public:
    virtual ~RelaySink() = default;
    virtual void sendFrame(Bytes frame) = 0;
};

struct RelaySource {
    Carrier carrier = Carrier::Udp;
    UdpAddress udp;                   // Udp: the datagram's source
    std::shared_ptr<RelaySink> sink;  // WebSocket: the connection the frame arrived on
};

struct RelayOutput {
    Carrier carrier = Carrier::Udp;
    UdpAddress udp;
    std::shared_ptr<RelaySink> sink;
    Bytes frame;
    uint32_t delayMs = 0;  // a fault injection asked for a delayed send
    // A relayed data frame: the side it goes to (0 host, 1 operator), whose emulated link (test
    // controls) it passes. -1: the relay's own answers, and frames already through their link.
    int8_t toSide = -1;
};

using RelayOutputs = std::vector<RelayOutput>;

}  // namespace qb::broker

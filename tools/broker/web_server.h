// The HTTP side of qb-broker: the REST API over HTTP and HTTPS and the relay's WebSocket path
// ("/relay", ws and wss), on Boost.Beast. Every request becomes an HttpCall for BrokerState;
// every binary WebSocket message is one relay frame for BrokerState::relayReceive, and frames the
// relay sends to that side are queued on the connection (bounded; overflow drops frames as a
// datagram path would).
//
// Limits: request bodies 64 KiB (413), headers 16 KiB (431), WebSocket messages at most 1232
// bytes, and the connection quotas of ConnectionLimits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "broker_state.h"
#include "relay_udp.h"
#include "tls_identity.h"

namespace boost::asio {
class io_context;
}

namespace qb::broker {

// Connection quotas; README.md says what a refused client sees.
struct ConnectionLimits {
    // HTTP connections, counted per listener (HTTP and HTTPS apart) and per source within one.
    // When a listener is full, its connection that has waited longest for a request is closed
    // to make room; a connection that is busy with a request is never closed for another.
    size_t connectionsPerListener = 512;
    size_t connectionsPerSource = 128;
    int64_t idleMs = 30'000;  // between requests
    // Once a listener is half full, a new connection must send its request (and finish the TLS
    // handshake) within this time.
    int64_t firstRequestUnderPressureMs = 3'000;
    // Relay WebSockets, counted across both listeners.
    size_t webSockets = 256;
    size_t webSocketsPerSource = 64;
    // A WebSocket must bind an allocation within this time; when the table is full, an unbound
    // one older than a second is closed to make room.
    int64_t relayBindMs = 10'000;
    // A WebSocket silent this long gets a ping; one silent twice as long is closed.
    int64_t relayPingMs = 15'000;
};

class WebServer {
public:
    // `tls` may be null when no HTTPS listener is wanted; it must outlive the server.
    WebServer(boost::asio::io_context& io, BrokerState& state, RelayDispatcher& dispatcher,
              const TlsIdentity* tls, ConnectionLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds a numeric host and port (0: ephemeral) and starts accepting; returns the bound port.
    // Throws std::runtime_error on failure.
    uint16_t listen(const std::string& host, uint16_t port, bool secure);
    // Closes the listening sockets; open connections end with the io_context.
    void stop();

    static constexpr const char* kRelayPath = "/relay";

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qb::broker

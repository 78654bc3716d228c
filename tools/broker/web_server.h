// The HTTP side of qb-broker: the REST API over HTTP and HTTPS and the relay's WebSocket path
// ("/relay", ws and wss), on Boost.Beast. Every request becomes an HttpCall for BrokerState;
// every binary WebSocket message is one relay frame for BrokerState::relayReceive, and frames the
// relay sends to that side are queued on the connection (bounded; overflow drops frames as a
// datagram path would).
//
// Limits: request bodies 64 KiB (413), headers 16 KiB (431), 30 s idle per HTTP connection, at
// most 512 HTTP and 256 WebSocket connections, WebSocket messages at most 1232 bytes.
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

class WebServer {
public:
    // `tls` may be null when no HTTPS listener is wanted; it must outlive the server.
    WebServer(boost::asio::io_context& io, BrokerState& state, RelayDispatcher& dispatcher,
              const TlsIdentity* tls);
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

// The viewer's end of a port tunnel: listens on 127.0.0.1:LOCALPORT and forwards every accepted
// connection as a stream to the host's port, over channel 3 of a tunnels-only session (the
// opening role of tunnel/tunnel_service.h).
//
// Use: build it, put sink() into ViewerOptions::channel3Sink, build and connect the session, then
// start(session). The session must outlive the tunnel, or stop() must come first.
//
// Threading: sink() runs on the transport's thread; start and stop on the owner's; `ended` on a
// tunnel thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "core/bytes.h"
#include "tunnel/tunnel_service.h"

namespace qb::viewer {

class ViewerSession;

class ViewerTunnel {
public:
    // Listens at once (0: a free port). Throws NativeConnectivityFailure when it cannot.
    ViewerTunnel(uint16_t localPort, uint16_t hostPort,
                 std::function<void(std::exception_ptr)> ended, Clock& clock = systemClock());
    ~ViewerTunnel();
    ViewerTunnel(const ViewerTunnel&) = delete;
    ViewerTunnel& operator=(const ViewerTunnel&) = delete;

    uint16_t localPort() const { return localPort_; }
    std::function<void(ByteView, uint64_t)> sink();
    void start(ViewerSession& session);
    void stop();
    const tunnel::TunnelService& service() const { return *service_; }

private:
    uint16_t localPort_ = 0;
    std::function<void(std::exception_ptr)> ended_;
    std::unique_ptr<tunnel::TunnelService> service_;
};

}  // namespace qb::viewer

/*
 * Bridges a loopback listener to a host port through a tunnel::TunnelService in the opening role.
 * The constructor starts listening and builds the service, sink() passes data arriving from the
 * host into it, start() gives it a SessionLink that sends through the session, and the destructor
 * calls stop().
 */
#include "viewer_tunnel.h"

#include <stdexcept>

#include "viewer_session.h"

namespace qb::viewer {
namespace {

// Forwards each TunnelLink call to the referenced ViewerSession, so that session must outlive the
// service's use of the link.
class SessionLink final : public tunnel::TunnelLink {
public:
    explicit SessionLink(ViewerSession& session) : session_(session) {}
    bool usable() const override { return session_.usable(); }
    void send(ByteView packet) override { session_.sendData(packet); }
    void confirm(uint64_t token) override { session_.confirmData(token); }

private:
    ViewerSession& session_;
};

}  // namespace

ViewerTunnel::ViewerTunnel(uint16_t localPort, uint16_t hostPort,
                           std::function<void(std::exception_ptr)> ended, Clock& clock)
    : ended_(std::move(ended)) {
    tunnel::TunnelOptions options;
    options.role = tunnel::TunnelRole::kOpening;
    options.port = hostPort;
    // Given localPort_'s address, so localPort() reports the bound port, including the free one
    // taken when 0 is asked for.
    options.listener = tunnel::listenOnLoopback(localPort, &localPort_);
    options.clock = &clock;
    options.ended = ended_;
    service_ = std::make_unique<tunnel::TunnelService>(std::move(options));
}

ViewerTunnel::~ViewerTunnel() {
    stop();
}

std::function<void(ByteView, uint64_t)> ViewerTunnel::sink() {
    // Captures this, so the sink must not be called once the tunnel is destroyed.
    return [this](ByteView message, uint64_t owed) {
        try {
            service_->receive(message, owed);
        } catch (const std::exception&) {
            // The host broke the tunnel's rules: the tunnel ends with that failure and reports it.
        }
    };
}

void ViewerTunnel::start(ViewerSession& session) {
    service_->start(std::make_shared<SessionLink>(session));
}

void ViewerTunnel::stop() {
    service_->stop();
}

}  // namespace qb::viewer

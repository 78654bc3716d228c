// STUN binding responders (RFC 5389) over UDP and TCP: every binding request is answered with a
// success response whose XOR-MAPPED-ADDRESS is the address the request came from. Runs on the
// io_context; a TCP client may send several requests on one connection, each answered in turn,
// and is dropped after 10 s of silence or on any malformed message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qb::broker {

class StunService {
public:
    explicit StunService(boost::asio::io_context& io);
    ~StunService();
    StunService(const StunService&) = delete;
    StunService& operator=(const StunService&) = delete;

    // Bind and start serving; return the bound port. Throw std::runtime_error on failure.
    uint16_t listenUdp(const std::string& host, uint16_t port);
    uint16_t listenTcp(const std::string& host, uint16_t port);
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qb::broker

// The viewer's side of the direct listener: discovery of a host at a known address and the
// attachment of a session's channels, each over its own TLS connection. No address is ever
// derived or searched for here; the caller names the one to talk to.
//
// Threading: free functions; each call owns its connection. `stop` may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "direct/direct_handshake.h"
#include "direct/direct_message_stream.h"

namespace qb {

inline constexpr const char* kNumericIpv4Required = "Numeric IPv4 address required";
inline constexpr const char* kDirectConnectFailed = "Direct host unreachable";

// A TCP connection to a numeric IPv4 address ("Numeric IPv4 address required"), made before
// `deadlineMs` (monotonic milliseconds); "Direct host unreachable" when nothing answers in time.
SocketFd connectIpv4(const std::string& address, uint16_t port, const std::atomic<bool>& stop,
                     uint64_t deadlineMs);

struct DiscoveredHost {
    DiscoveryRecord record;
    std::string certificateFingerprint;  // SHA-256 of the host's certificate, upper-case hex
};

// Connects, runs TLS as a client, sends the discovery request and reads the answer (see
// parseDiscoveryAnswer for its failures).
DiscoveredHost discoverDirectHost(const std::string& address, uint16_t port,
                                  const std::atomic<bool>& stop, uint64_t deadlineMs);

// Attaches `channel` of session `sessionId` with its token; the stream is the channel from then
// on. DirectChannelRefused with the listener's code when refused. When `expectedFingerprint` is
// not empty the host's certificate must have it ("TLS peer changed" otherwise): the viewer binds
// its channels to the host it discovered.
std::shared_ptr<NativeDirectMessageStream> attachDirectChannel(
    const std::string& address, uint16_t port, const std::string& sessionId,
    const std::string& token, uint8_t channel, const std::string& expectedFingerprint,
    const std::atomic<bool>& stop, uint64_t deadlineMs);

}  // namespace qb

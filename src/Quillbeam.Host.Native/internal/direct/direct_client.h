// The client side of the direct listener: discovery of a host at a known address (the viewer's, and
// the network search's probe of one address) and the attachment of a session's channels, each over
// its own TLS connection. No address is ever derived or searched for here; the caller names the
// one to talk to.
//
// Threading: free functions; each call owns its connection. `stop` may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "direct/direct_handshake.h"
#include "direct/direct_message_stream.h"

namespace qb {

inline constexpr const char* kNumericIpv4Required = "Numeric IPv4 address required";
inline constexpr const char* kDirectConnectFailed = "Direct host unreachable";
inline constexpr const char* kDiscoveryCancelled = "Discovery cancelled";
inline constexpr const char* kDiscoveryTcpFailed = "Discovery TCP failed";
inline constexpr const char* kDiscoveryTcpWaitFailed = "Discovery TCP wait failed";

// A TCP connection to a numeric IPv4 address ("Numeric IPv4 address required"), made before
// `deadlineMs` (monotonic milliseconds); "Direct host unreachable" when nothing answers in time.
SocketFd connectIpv4(const std::string& address, uint16_t port, const std::atomic<bool>& stop,
                     uint64_t deadlineMs);

// How a non-blocking connect ended. kUnreachable: the network or host is unreachable, the
// connection was refused or timed out (nothing listens there).
enum class ConnectOutcome { kConnected, kUnreachable, kCancelled, kDeadline, kFailed, kWaitFailed };

struct Ipv4Connection {
    ConnectOutcome outcome = ConnectOutcome::kFailed;
    SocketFd socket;  // set when connected
};

// The one connect of the direct clients: a non-blocking TCP socket without send coalescing to a
// numeric IPv4 address ("Numeric IPv4 address required"; "Socket unavailable", a connectivity
// failure). `stop` is checked before connecting and every 25 ms while the connection is in
// progress, and once more after it is made; `deadlineMs` ends the wait.
Ipv4Connection tryConnectIpv4(const std::string& address, uint16_t port,
                              const std::atomic<bool>& stop, uint64_t deadlineMs);

struct DiscoveredHost {
    DiscoveryRecord record;
    std::string certificateFingerprint;  // SHA-256 of the host's certificate, upper-case hex
};

// Connects, runs TLS as a client, sends the discovery request and reads the answer (see
// parseDiscoveryAnswer for its failures).
DiscoveredHost discoverDirectHost(const std::string& address, uint16_t port,
                                  const std::atomic<bool>& stop, uint64_t deadlineMs);

// The network search's probe of one address: nothing when nothing listens there (unreachable,
// refused, or no connection before `deadlineMs`). "Discovery cancelled" when `stop` is set before
// or while connecting, "Discovery TCP failed" or "Discovery TCP wait failed" for other socket
// failures; after the connection every failure of discoverDirectHost.
std::optional<DiscoveredHost> probeDirectHost(const std::string& address, uint16_t port,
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

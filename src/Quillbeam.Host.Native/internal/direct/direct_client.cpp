/*
 * Opens IPv4 TCP connections bounded by a stop flag and a monotonic deadline, and runs TLS
 * handshake exchanges over them. tryConnectIpv4 performs a non-blocking connect and classifies the
 * result as a ConnectOutcome. connectIpv4 turns any outcome other than connected into
 * kDirectConnectFailed. discoverDirectHost and probeDirectHost run the discovery request and
 * answer; the probe yields nullopt when nothing listens or the deadline passes.
 * attachDirectChannel adds a peer fingerprint check and a channel request before wrapping the TLS
 * stream.
 */
#include "direct/direct_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"

namespace qb {

namespace {

// Errors meaning no listener answered; probeDirectHost maps these to "no host" rather than to a
// failure.
bool nothingListens(int error) {
    return error == ENETUNREACH || error == ETIMEDOUT || error == ECONNREFUSED ||
           error == EHOSTUNREACH;
}

// The discovery exchange over a connected socket.
DiscoveredHost discoverOver(SocketFd socket, const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::unique_ptr<NativeTlsStream> tls =
        NativeTlsStream::connect(std::move(socket), std::string(), stop, deadlineMs);
    sendHandshakeMessage(*tls, discoverRequestJson(), stop, deadlineMs);
    const SecretString answer = receiveHandshakeMessage(*tls, stop, deadlineMs);
    // The TLS peer fingerprint is returned with the answer, and it is what attachDirectChannel can
    // later compare against.
    return {parseDiscoveryAnswer(answer.get()), tls->peerFingerprint()};
}

}  // namespace

Ipv4Connection tryConnectIpv4(const std::string& address, uint16_t port,
                              const std::atomic<bool>& stop, uint64_t deadlineMs) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Only numeric dotted addresses are accepted; no name lookup is done.
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        throw std::runtime_error(kNumericIpv4Required);
    Ipv4Connection out;
    out.socket = SocketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!out.socket)
        throw NativeConnectivityFailure("Socket unavailable");
    // Non-blocking, so connect returns EINPROGRESS and the wait can be split into poll steps that
    // check stop and the deadline.
    const int flags = ::fcntl(out.socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throwInvalidProtocolData();
    const int on = 1;
    ::setsockopt(out.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Clears the socket for every outcome except kConnected, so callers hold an open descriptor
    // only on success.
    const auto ended = [&](ConnectOutcome outcome) {
        out.outcome = outcome;
        if (outcome != ConnectOutcome::kConnected)
            out.socket = SocketFd();
        return std::move(out);
    };
    if (stop.load())
        return ended(ConnectOutcome::kCancelled);
    // A connect that succeeds at once skips the wait loop.
    if (::connect(out.socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
        0) {
        if (nothingListens(errno))
            return ended(ConnectOutcome::kUnreachable);
        if (errno != EINPROGRESS)
            return ended(ConnectOutcome::kFailed);
        for (;;) {
            if (stop.load())
                return ended(ConnectOutcome::kCancelled);
            // deadlineMs is an absolute monotonicMillis value, not a duration.
            if (monotonicMillis() >= deadlineMs)
                return ended(ConnectOutcome::kDeadline);
            pollfd entry{out.socket.get(), POLLOUT, 0};
            // Each poll lasts at most kWaitStepMs, so stop and the deadline are checked at least
            // that often.
            const int ready = ::poll(&entry, 1, static_cast<int>(NativeTlsStream::kWaitStepMs));
            if (ready < 0 && errno != EINTR)
                return ended(ConnectOutcome::kWaitFailed);
            // EINTR and poll timeouts both loop back for another step.
            if (ready <= 0)
                continue;
            int error = 0;
            socklen_t size = sizeof error;
            // Writability only means the connect finished; SO_ERROR tells whether it succeeded.
            if (::getsockopt(out.socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                throwInvalidProtocolData();
            if (nothingListens(error))
                return ended(ConnectOutcome::kUnreachable);
            if (error != 0)
                return ended(ConnectOutcome::kFailed);
            break;
        }
    }
    // Checking stop once more lets a cancel that arrives during the last wait win over success.
    return ended(stop.load() ? ConnectOutcome::kCancelled : ConnectOutcome::kConnected);
}

SocketFd connectIpv4(const std::string& address, uint16_t port, const std::atomic<bool>& stop,
                     uint64_t deadlineMs) {
    Ipv4Connection connection = tryConnectIpv4(address, port, stop, deadlineMs);
    if (connection.outcome != ConnectOutcome::kConnected)
        throw std::runtime_error(kDirectConnectFailed);
    return std::move(connection.socket);
}

DiscoveredHost discoverDirectHost(const std::string& address, uint16_t port,
                                  const std::atomic<bool>& stop, uint64_t deadlineMs) {
    return discoverOver(connectIpv4(address, port, stop, deadlineMs), stop, deadlineMs);
}

std::optional<DiscoveredHost> probeDirectHost(const std::string& address, uint16_t port,
                                              const std::atomic<bool>& stop, uint64_t deadlineMs) {
    Ipv4Connection connection = tryConnectIpv4(address, port, stop, deadlineMs);
    switch (connection.outcome) {
        case ConnectOutcome::kConnected:
            return discoverOver(std::move(connection.socket), stop, deadlineMs);
        case ConnectOutcome::kUnreachable:
        case ConnectOutcome::kDeadline:
            return std::nullopt;
        case ConnectOutcome::kCancelled:
            throw std::runtime_error(kDiscoveryCancelled);
        case ConnectOutcome::kWaitFailed:
            throw std::runtime_error(kDiscoveryTcpWaitFailed);
        case ConnectOutcome::kFailed:
            break;
    }
    throw std::runtime_error(kDiscoveryTcpFailed);
}

std::shared_ptr<NativeDirectMessageStream> attachDirectChannel(
    const std::string& address, uint16_t port, const std::string& sessionId,
    const std::string& token, uint8_t channel, const std::string& expectedFingerprint,
    const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::unique_ptr<NativeTlsStream> tls = NativeTlsStream::connect(
        connectIpv4(address, port, stop, deadlineMs), std::string(), stop, deadlineMs);
    // An empty expected fingerprint skips the check; otherwise a different certificate aborts
    // before any credentials are sent.
    if (!expectedFingerprint.empty() && tls->peerFingerprint() != expectedFingerprint)
        throw std::runtime_error("TLS peer changed");
    const SecretString request = channelRequestJson(sessionId, token, channel);
    sendHandshakeMessage(*tls, request.get(), stop, deadlineMs);
    const SecretString answer = receiveHandshakeMessage(*tls, stop, deadlineMs);
    parseChannelAnswer(answer.get());
    // The TLS stream's ownership moves into the returned message stream.
    return std::make_shared<NativeDirectMessageStream>(std::move(tls));
}

}  // namespace qb

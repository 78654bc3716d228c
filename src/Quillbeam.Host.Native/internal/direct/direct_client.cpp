#include "direct/direct_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"

namespace qb {

SocketFd connectIpv4(const std::string& address, uint16_t port, const std::atomic<bool>& stop,
                     uint64_t deadlineMs) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        throw std::runtime_error(kNumericIpv4Required);
    SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket)
        throw NativeConnectivityFailure("Socket unavailable");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return socket;
    if (errno != EINPROGRESS)
        throw std::runtime_error(kDirectConnectFailed);
    for (;;) {
        if (stop.load() || monotonicMillis() >= deadlineMs)
            throw std::runtime_error(kDirectConnectFailed);
        pollfd entry{socket.get(), POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(NativeTlsStream::kWaitStepMs)) <= 0)
            continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            throw std::runtime_error(kDirectConnectFailed);
        return socket;
    }
}

DiscoveredHost discoverDirectHost(const std::string& address, uint16_t port,
                                  const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::unique_ptr<NativeTlsStream> tls = NativeTlsStream::connect(
        connectIpv4(address, port, stop, deadlineMs), std::string(), stop, deadlineMs);
    sendHandshakeMessage(*tls, discoverRequestJson(), stop, deadlineMs);
    const SecretString answer = receiveHandshakeMessage(*tls, stop, deadlineMs);
    return {parseDiscoveryAnswer(answer.get()), tls->peerFingerprint()};
}

std::shared_ptr<NativeDirectMessageStream> attachDirectChannel(
    const std::string& address, uint16_t port, const std::string& sessionId,
    const std::string& token, uint8_t channel, const std::string& expectedFingerprint,
    const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::unique_ptr<NativeTlsStream> tls = NativeTlsStream::connect(
        connectIpv4(address, port, stop, deadlineMs), std::string(), stop, deadlineMs);
    if (!expectedFingerprint.empty() && tls->peerFingerprint() != expectedFingerprint)
        throw std::runtime_error("TLS peer changed");
    const SecretString request = channelRequestJson(sessionId, token, channel);
    sendHandshakeMessage(*tls, request.get(), stop, deadlineMs);
    const SecretString answer = receiveHandshakeMessage(*tls, stop, deadlineMs);
    parseChannelAnswer(answer.get());
    return std::make_shared<NativeDirectMessageStream>(std::move(tls));
}

}  // namespace qb

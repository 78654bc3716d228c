/*
 * Searches for a direct path between host (role 1) and operator (role 2). It gathers local UDP
 * sockets and TCP listeners as candidate texts and learns their public addresses over STUN.
 * punchAndConfirm then runs, in one polling loop, UDP hellos, operator-to-host connects and a
 * delayed simultaneous TCP open, until one path is confirmed or the budget ends. Each hello is a
 * PathHello segment sealed with a probe envelope state built from the path key, and carries a
 * random nonce whose first byte is the sender's role. A confirmed path carries an HMAC proof over
 * the carrier label and both nonces, host nonce first. detail gathers bit flags for the stages
 * reached, and lastError keeps the most recent socket error for the caller.
 */
#include "transport/direct_path.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "transport/managed_endpoints.h"
#include "transport/native_errors.h"
#include "transport/segment.h"
#include "transport/stun.h"

namespace qb {
namespace {

// Interval between rounds of UDP hellos to every peer address.
constexpr uint64_t kHelloIntervalMs = 150;
// The simultaneous open starts only once the search has run this long.
constexpr uint64_t kSimultaneousOpenAfterMs = 1600;
// Deadline for a started connect, and again for its hello exchange.
constexpr uint64_t kConnectMs = 700;
// Deadline for the hello exchange on an accepted connection.
constexpr uint64_t kAcceptConfirmMs = 750;
// One shared deadline for resolving both lists of STUN server names.
constexpr uint64_t kStunResolutionBudgetMs = 4000;
// Limit for resolving one server, lowered to whatever is left of the shared deadline.
constexpr uint64_t kStunResolutionPerServerMs = 3000;
// Wait for the answer to one UDP binding request.
constexpr int kStunAnswerMs = 350;
// Deadline for the whole STUN exchange over one stream: connect, request and response.
constexpr uint64_t kStunStreamMs = 1000;
// Only the first eight texts of each server list are considered.
constexpr size_t kMaxStunServers = 8;
// A frame carries at most one envelope of the largest envelope size.
constexpr size_t kMaxFrame = kEnvelopeMaxSize;
// Bytes that begin every proof message, before the carrier label.
constexpr std::string_view kProofLabel = "Quillbeam.ManagedDirect.Path.v1\n";

// Returns the port in host byte order. Any family other than IPv4 is read as IPv6.
uint16_t portOf(const SocketAddress& address) {
    if (address.family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

// Writes the port in network byte order into the IPv4 or IPv6 field, chosen the same way as in
// portOf.
void setPort(SocketAddress& address, uint16_t port) {
    if (address.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
}

// Returns the address the socket is bound to, with length 0 when getsockname fails. For a socket
// bound to port 0, this gives the port the kernel chose.
SocketAddress localOf(int fd) {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
        address.length = 0;
    return address;
}

bool contains(const std::vector<SocketAddress>& list, const SocketAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

// A non-blocking stream socket of `family` that may share its port with the listener (so that
// STUN and simultaneous open leave from the listener's address), with Nagle off.
SocketFd streamSocket(int family) {
    // Option failures are ignored; only a failure to create the socket throws.
    SocketFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd)
        throw NativeConnectivityFailure("Socket unavailable");
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
}

// Starts a non-blocking connect (from `from` when given). Nothing when it failed at once; the
// error number goes to `error`.
std::optional<SocketFd> startConnect(const SocketAddress* from, const SocketAddress& to,
                                     int& error) {
    try {
        // A failure to create the socket is reported as EMFILE through the catch below.
        SocketFd fd = streamSocket(to.family());
        if (from != nullptr && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from->storage),
                                      from->length) != 0) {
            error = errno;
            return std::nullopt;
        }
        // EINPROGRESS is the usual result of a non-blocking connect; callers then poll
        // connectState.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0 &&
            errno != EINPROGRESS) {
            error = errno;
            return std::nullopt;
        }
        return fd;
    } catch (const std::exception&) {
        error = EMFILE;
        return std::nullopt;
    }
}

// 0 once connected, EINPROGRESS while pending, else the socket's error.
int connectState(int fd) {
    pollfd waiting{fd, POLLOUT, 0};
    // A zero-timeout poll with no writability yet counts as still in progress. Once the socket is
    // writable, SO_ERROR is 0 on success or holds the connect's error.
    if (::poll(&waiting, 1, 0) <= 0)
        return EINPROGRESS;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// Returns 0 once the deadline has passed, so unsigned subtraction never wraps.
uint64_t remainingMs(uint64_t deadlineMs) {
    const uint64_t now = monotonicMillis();
    return deadlineMs > now ? deadlineMs - now : 0;
}

// Reads exactly `out.size()` bytes before the deadline. Failures: "Direct connection timed out",
// "Direct connection closed".
void readExact(int fd, std::span<uint8_t> out, uint64_t deadlineMs) {
    size_t done = 0;
    while (done < out.size()) {
        // n == 0 means the peer closed. Would-block waits up to 50 ms at a time until the
        // deadline.
        const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            throw std::runtime_error("Direct connection closed");
        const uint64_t left = remainingMs(deadlineMs);
        if (left == 0)
            throw std::runtime_error("Direct connection timed out");
        pollfd waiting{fd, POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(std::min<uint64_t>(left, 50)));
    }
}

// One trailing slash and the scheme prefix are removed before splitHostPort. A text with another
// scheme, or a bad host and port, gives nothing.
std::optional<std::pair<std::string, uint16_t>> serverEndpoint(std::string_view text,
                                                               std::string_view scheme) {
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.rfind(scheme, 0) != 0)
        return std::nullopt;
    text.remove_prefix(scheme.size());
    try {
        return splitHostPort(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}


// Each request gets a fresh random id, so answers to earlier requests fail the id check.
StunTransactionId newTransactionId() {
    StunTransactionId id{};
    randomBytes(id);
    return id;
}

// One UDP socket's public text: a binding request to each server of its family, twice, 350 ms
// for each answer from that server.
std::optional<std::string> stunOverUdp(NativeUdpSocket& socket,
                                       const std::vector<SocketAddress>& servers,
                                       const std::atomic<bool>& cancel) {
    std::array<uint8_t, kStunMaxMessageSize> buffer{};
    for (const SocketAddress& server : servers) {
        // Only servers of the socket's family are tried.
        if (server.family() != socket.family())
            continue;
        for (int attempt = 0; attempt < 2 && !cancel.load(); ++attempt) {
            const StunTransactionId id = newTransactionId();
            // A failed send moves on to the next attempt without waiting.
            if (socket.sendTo(server, buildStunBindingRequest(id)) != 0)
                continue;
            const uint64_t deadline = monotonicMillis() + kStunAnswerMs;
            // Receives in slices of up to 50 ms until this attempt's 350 ms are used up. Datagrams
            // from any other source are read and dropped.
            for (uint64_t left = kStunAnswerMs; left > 0 && !cancel.load();
                 left = remainingMs(deadline)) {
                SocketAddress source;
                const auto size = socket.receiveFrom(
                    buffer, source, static_cast<int>(std::min<uint64_t>(left, 50)));
                if (!size || !(source == server))
                    continue;
                try {
                    return publicCandidateText(CandidateKind::Udp,
                                      parseStunBindingResponse(ByteView(buffer.data(), *size), id));
                } catch (const std::runtime_error&) {
                    // not the answer to this request
                }
            }
        }
    }
    return std::nullopt;
}

// One listener's public text: a binding request over a stream from the listener's address.
std::optional<SocketAddress> stunOverTcp(const SocketAddress& local,
                                         const std::vector<SocketAddress>& servers,
                                         const std::atomic<bool>& cancel) {
    for (const SocketAddress& server : servers) {
        // Servers of the other family are skipped, and after cancellation every remaining server
        // is skipped.
        if (server.family() != local.family() || cancel.load())
            continue;
        int error = 0;
        // The stream leaves from the listener's own address and port, so the server reports the
        // public mapping of that port.
        std::optional<SocketFd> fd = startConnect(&local, server, error);
        if (!fd)
            continue;
        const uint64_t deadline = monotonicMillis() + kStunStreamMs;
        int state = EINPROGRESS;
        // Polls the connect every 20 ms until it settles, the 1 s deadline passes or the search is
        // cancelled. Anything but success moves on to the next server.
        while ((state = connectState(fd->get())) == EINPROGRESS && remainingMs(deadline) > 0 &&
               !cancel.load()) {
            pollfd waiting{fd->get(), POLLOUT, 0};
            ::poll(&waiting, 1, 20);
        }
        if (state != 0)
            continue;
        try {
            const StunTransactionId id = newTransactionId();
            if (!writeAll(fd->get(), buildStunBindingRequest(id), deadline, &cancel))
                continue;
            std::array<uint8_t, kStunMaxMessageSize> message{};
            // Reads the fixed header, takes the full message size from it, then reads the rest
            // under the same deadline.
            readExact(fd->get(), std::span<uint8_t>(message.data(), kStunHeaderSize), deadline);
            const size_t size = stunMessageSize(ByteView(message.data(), kStunHeaderSize));
            readExact(fd->get(),
                      std::span<uint8_t>(message.data() + kStunHeaderSize, size - kStunHeaderSize),
                      deadline);
            const StunAddress mapped = parseStunBindingResponse(ByteView(message.data(), size), id);
            const std::optional<CandidateText> parsed =
                parseCandidateText(publicCandidateText(CandidateKind::TcpSo, mapped));
            if (!parsed)
                continue;
            const auto found =
                resolveEndpoint(parsed->host, parsed->port, true, nullptr, 1000, "unresolved");
            if (!found.empty())
                return found.front();
        } catch (const std::exception&) {
            // the next server
        }
    }
    return std::nullopt;
}

}  // namespace

// Sends until every byte is out. It returns false on a hard error, when `stop` is set or when the
// deadline passes. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool writeAll(int fd, ByteView bytes, uint64_t deadlineMs, const std::atomic<bool>* stop) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A zero-byte send is waited on like would-block; each wait on POLLOUT lasts at most 25
        // ms.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if ((stop != nullptr && stop->load()) || remainingMs(deadlineMs) == 0)
            return false;
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, static_cast<int>(std::min<uint64_t>(remainingMs(deadlineMs), 25)));
    }
    return true;
}

// Empty envelopes and envelopes larger than kMaxFrame are rejected before anything is written. A
// 300-byte envelope becomes the header 0x01 0x2C followed by the envelope.
bool writeFrame(int fd, ByteView envelope, uint64_t deadlineMs, const std::atomic<bool>* stop) {
    if (envelope.empty() || envelope.size() > kMaxFrame)
        throwInvalidProtocolData();
    Bytes frame;
    frame.reserve(envelope.size() + 2);
    frame.push_back(static_cast<uint8_t>(envelope.size() >> 8));
    frame.push_back(static_cast<uint8_t>(envelope.size()));
    frame.insert(frame.end(), envelope.begin(), envelope.end());
    return writeAll(fd, frame, deadlineMs, stop);
}

// Closes the descriptor it holds before taking the other's; a move to itself changes nothing.
SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string candidateText(CandidateKind kind, const SocketAddress& address) {
    const char* scheme = kind == CandidateKind::Tcp   ? "tcp://"
                         : kind == CandidateKind::Udp ? "udp://"
                                                      : "tcp-so://";
    return scheme + address.text();
}

std::string publicCandidateText(CandidateKind kind, const StunAddress& mapped) {
    SocketAddress address;
    // STUN address family 1 is IPv4, with 4 address bytes. Any other value is copied as a 16-byte
    // IPv6 address.
    if (mapped.family == 1) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, mapped.address.data(), 4);
        address.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, mapped.address.data(), 16);
        address.length = sizeof(sockaddr_in6);
    }
    setPort(address, mapped.port);
    return candidateText(kind, address);
}

// Texts longer than kMaxCandidateTextChars, or with an unknown scheme, give nothing. The lengths 6
// and 9 are those of the scheme prefixes.
std::optional<CandidateText> parseCandidateText(std::string_view text) {
    if (text.size() > kMaxCandidateTextChars)
        return std::nullopt;
    CandidateText out;
    if (text.rfind("tcp://", 0) == 0) {
        out.kind = CandidateKind::Tcp;
        text.remove_prefix(6);
    } else if (text.rfind("udp://", 0) == 0) {
        out.kind = CandidateKind::Udp;
        text.remove_prefix(6);
    } else if (text.rfind("tcp-so://", 0) == 0) {
        out.kind = CandidateKind::TcpSo;
        text.remove_prefix(9);
    } else {
        return std::nullopt;
    }
    try {
        auto [host, port] = splitHostPort(text);
        out.host = std::move(host);
        out.port = port;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return out;
}

std::vector<SocketAddress> candidateAddresses(bool allowLoopback, bool forUdp) {
    std::vector<std::string> only;
    // QUILLBEAM_DIRECT_INTERFACES, a comma-separated list of interface names, limits the
    // candidates to those interfaces.
    if (const char* names = std::getenv("QUILLBEAM_DIRECT_INTERFACES")) {
        std::string_view rest(names);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            only.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    ifaddrs* list = nullptr;
    // A failure to list the interfaces fails the whole gathering.
    if (::getifaddrs(&list) != 0)
        throw NativeConnectivityFailure("Network interfaces unavailable");
    std::vector<SocketAddress> out;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // Skips interfaces with no address or that are not both up and running, families other
        // than IPv4 and IPv6, and loopback unless it is allowed.
        if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_UP) == 0 ||
            (at->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        const int family = at->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        if ((at->ifa_flags & IFF_LOOPBACK) != 0 && !allowLoopback)
            continue;
        if (!only.empty() && std::find(only.begin(), only.end(), at->ifa_name) == only.end())
            continue;
        SocketAddress address;
        if (family == AF_INET) {
            std::memcpy(&address.storage, at->ifa_addr, sizeof(sockaddr_in));
            address.length = sizeof(sockaddr_in);
            const uint32_t v4 =
                ntohl(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr.s_addr);
            if (forUdp && (v4 == 0 || v4 == 0xFFFFFFFFU || (!allowLoopback && (v4 >> 24) == 127)))
                continue;
        } else {
            std::memcpy(&address.storage, at->ifa_addr, sizeof(sockaddr_in6));
            address.length = sizeof(sockaddr_in6);
            const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_addr;
            // IPv6 link-local (fe80::/10) and multicast (ff00::/8) addresses are always skipped.
            // The scope id is cleared below, so the same address seen on two interfaces compares
            // equal.
            if ((v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80) || v6.s6_addr[0] == 0xFF)
                continue;
            if (forUdp &&
                (IN6_IS_ADDR_UNSPECIFIED(&v6) || (!allowLoopback && IN6_IS_ADDR_LOOPBACK(&v6)))) {
                continue;
            }
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_scope_id = 0;
        }
        // Port 0 lets a bind pick a free port. For UDP a repeated address is listed only once.
        setPort(address, 0);
        if (forUdp && contains(out, address))
            continue;
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

// Makes one listener per interface address, up to kMaxTcpCandidates, with a backlog of 8.
// Addresses that fail to bind or listen are skipped, and each text carries the port the kernel
// picked.
std::vector<TcpCandidate> gatherTcp(bool allowLoopback) {
    std::vector<TcpCandidate> out;
    for (const SocketAddress& address : candidateAddresses(allowLoopback, false)) {
        if (out.size() >= kMaxTcpCandidates)
            break;
        try {
            SocketFd fd = streamSocket(address.family());
            if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                       address.length) != 0 ||
                ::listen(fd.get(), 8) != 0) {
                continue;
            }
            TcpCandidate candidate;
            candidate.local = localOf(fd.get());
            candidate.text = candidateText(CandidateKind::Tcp, candidate.local);
            candidate.listener = std::move(fd);
            out.push_back(std::move(candidate));
        } catch (const NativeConnectivityFailure&) {
            // this candidate is skipped
        }
    }
    return out;
}

std::vector<std::string> udpHostTexts(const std::vector<SocketAddress>& addresses,
                                      const SocketAddress& bound) {
    // Every address of the bound socket's family is given that socket's port, so each text names
    // the same socket through a different local address.
    const int family = bound.family();
    const uint16_t port = portOf(bound);
    std::vector<std::string> texts;
    for (SocketAddress address : addresses) {
        // This uses continue rather than break, so addresses past kMaxUdpHostTexts are skipped.
        // Repeated texts are kept only once.
        if (address.family() != family || texts.size() >= kMaxUdpHostTexts)
            continue;
        setPort(address, port);
        std::string text = candidateText(CandidateKind::Udp, address);
        if (std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.push_back(std::move(text));
    }
    return texts;
}

// Makes at most one socket per family, IPv4 first, and only when some local address of that family
// exists. If the socket cannot be made, that family is dropped.
std::vector<UdpCandidate> gatherUdp(bool allowLoopback, uint8_t role, bool ordered) {
    const std::vector<SocketAddress> addresses = candidateAddresses(allowLoopback, true);
    std::vector<UdpCandidate> out;
    for (const int family : {AF_INET, AF_INET6}) {
        bool any = false;
        for (const SocketAddress& address : addresses)
            any = any || address.family() == family;
        if (!any)
            continue;
        UdpCandidate candidate;
        try {
            candidate.socket = std::make_unique<NativeUdpSocket>(family);
        } catch (const NativeConnectivityFailure&) {
            continue;
        }
        candidate.texts = udpHostTexts(addresses, candidate.socket->localAddress());
        candidate.pathNonce = newPathNonce(role, ordered);
        out.push_back(std::move(candidate));
    }
    return out;
}

// Looks only at the first eight texts and skips those with another scheme. Each server gets at
// most 3 s of the shared deadline, and the loop stops when none is left. Results are merged
// without duplicates. A resolution failure is ignored unless the search was cancelled, in which
// case the whole discovery fails.
std::vector<SocketAddress> resolveServers(const std::vector<std::string>& texts,
                                          std::string_view scheme,
                                          const std::atomic<bool>& cancel, uint64_t deadlineMs) {
    std::vector<SocketAddress> out;
    for (size_t i = 0; i < texts.size() && i < kMaxStunServers; ++i) {
        const auto endpoint = serverEndpoint(texts[i], scheme);
        if (!endpoint)
            continue;
        const uint64_t left = remainingMs(deadlineMs);
        if (left == 0)
            break;
        try {
            for (const SocketAddress& found :
                 resolveEndpoint(endpoint->first, endpoint->second, false, &cancel,
                                 std::min(kStunResolutionPerServerMs, left),
                                 "Server resolution cancelled")) {
                if (!contains(out, found))
                    out.push_back(found);
            }
        } catch (const std::runtime_error&) {
            if (cancel.load())
                throw NativeConnectivityFailure("Transport path unavailable");
        }
    }
    return out;
}

// Runs one worker thread per UDP socket and per TCP listener, and each worker writes only its own
// candidate. All workers are joined before the public texts are read. The result has
// kDetailPublicUdp or kDetailPublicTcp set when at least one public text of that kind was found.
uint32_t discoverPublic(std::vector<UdpCandidate>& udp, std::vector<TcpCandidate>& tcp,
                        const ManagedTransportConfiguration& configuration,
                        const std::atomic<bool>& cancel) {
    const uint64_t deadline = monotonicMillis() + kStunResolutionBudgetMs;
    const std::vector<SocketAddress> datagramServers =
        resolveServers(configuration.stunDatagramEndpoints, "udp://", cancel, deadline);
    const std::vector<SocketAddress> streamServers =
        resolveServers(configuration.stunStreamEndpoints, "tcp://", cancel, deadline);

    std::vector<std::thread> workers;
    if (!datagramServers.empty()) {
        for (UdpCandidate& candidate : udp) {
            workers.emplace_back([&candidate, &datagramServers, &cancel] {
                candidate.publicText = stunOverUdp(*candidate.socket, datagramServers, cancel);
            });
        }
    }
    if (!streamServers.empty()) {
        for (TcpCandidate& candidate : tcp) {
            workers.emplace_back([&candidate, &streamServers, &cancel] {
                candidate.publicAddress = stunOverTcp(candidate.local, streamServers, cancel);
                if (candidate.publicAddress)
                    candidate.publicText =
                        candidateText(CandidateKind::TcpSo, *candidate.publicAddress);
            });
        }
    }
    for (std::thread& worker : workers)
        worker.join();
    // Cancellation is checked after the joins, so no worker is still touching the candidates when
    // this throws.
    if (cancel.load())
        throw NativeConnectivityFailure("Transport path unavailable");
    uint32_t detail = 0;
    for (const UdpCandidate& candidate : udp)
        detail |= candidate.publicText ? kDetailPublicUdp : 0;
    for (const TcpCandidate& candidate : tcp)
        detail |= candidate.publicText ? kDetailPublicTcp : 0;
    return detail;
}

// Order: listener texts, then UDP host texts, then public UDP texts, then public TCP texts.
std::vector<std::string> candidateList(const std::vector<UdpCandidate>& udp,
                                       const std::vector<TcpCandidate>& tcp) {
    std::vector<std::string> out;
    for (const TcpCandidate& candidate : tcp)
        out.push_back(candidate.text);
    for (const UdpCandidate& candidate : udp)
        out.insert(out.end(), candidate.texts.begin(), candidate.texts.end());
    for (const UdpCandidate& candidate : udp) {
        if (candidate.publicText)
            out.push_back(*candidate.publicText);
    }
    for (const TcpCandidate& candidate : tcp) {
        if (candidate.publicText)
            out.push_back(*candidate.publicText);
    }
    return out;
}

// Keeps texts of one kind. Only texts of that kind count toward kMaxPeerAddresses, so matching
// texts past the cap are skipped even when earlier ones failed to resolve. Unresolvable texts are
// skipped and repeated addresses merged.
std::vector<SocketAddress> resolveCandidates(const std::vector<std::string>& texts,
                                             CandidateKind kind, const std::atomic<bool>* cancel) {
    std::vector<SocketAddress> out;
    size_t count = 0;
    for (const std::string& text : texts) {
        const std::optional<CandidateText> parsed = parseCandidateText(text);
        if (!parsed || parsed->kind != kind || ++count > kMaxPeerAddresses)
            continue;
        try {
            for (const SocketAddress& found :
                 resolveEndpoint(parsed->host, parsed->port, true, cancel, 3000, "unresolved")) {
                if (!contains(out, found))
                    out.push_back(found);
            }
        } catch (const std::runtime_error&) {
            // an unresolved text is skipped
        }
    }
    return out;
}

// --- Hellos and proofs ---------------------------------------------------------------------------

Bytes newPathNonce(uint8_t role, bool ordered) {
    // Byte 0 is the sender's role, and byte 1 starts at 0; the host sets it to 1 in its reply
    // hellos. In ordered mode, kOrderedUdpTag follows the fixed-size nonce.
    Bytes nonce = randomBytes(kPathNonceSize);
    nonce[0] = role;
    nonce[1] = 0;
    if (ordered)
        nonce.insert(nonce.end(), kOrderedUdpTag.begin(), kOrderedUdpTag.end());
    return nonce;
}

// A PathHello on channel 1 carrying the nonce, sealed on channel 1 with the probe state.
Bytes sealPathHello(EnvelopeState& probe, ByteView nonce) {
    Segment hello;
    hello.type = SegmentType::PathHello;
    hello.channel = 1;
    hello.payload = nonce;
    return sealEnvelope(probe, 1, buildSegment(hello));
}

// Accepts only a hello from the other role: 3 - localRole maps 1 to 2 and 2 to 1. In ordered mode
// the tag must follow the nonce exactly; otherwise the payload must be the nonce alone.
std::optional<Bytes> checkUdpPathHello(ByteView segment, uint8_t localRole, bool ordered) {
    const auto invalid = [] { throw std::runtime_error("Invalid UDP path hello"); };
    Segment hello;
    try {
        hello = parseSegment(segment);
    } catch (const std::runtime_error&) {
        invalid();
    }
    if (hello.type != SegmentType::PathHello || hello.channel != 1 ||
        hello.payload.size() < kPathNonceSize) {
        invalid();
    }
    const ByteView payload = hello.payload;
    // A hello that carries this side's own role fails here, for example one reflected back to its
    // sender.
    if (payload[0] != 3 - localRole)
        throwInvalidProtocolData();
    if (ordered) {
        const size_t tagAt = kPathNonceSize;
        if (payload.size() != kPathNonceSize + kOrderedUdpTag.size() ||
            asText(payload.subspan(tagAt)) != kOrderedUdpTag) {
            throw std::runtime_error("Ordered UDP capability missing");
        }
    } else if (payload.size() != kPathNonceSize) {
        invalid();
    }
    // Returns nothing when byte 1 is not what this role waits for. The host accepts 0, the
    // operator's first hellos; the operator accepts only 1, the host's reply.
    if (payload[1] != (localRole == 1 ? 0 : 1))
        return std::nullopt;
    return Bytes(payload.begin(), payload.end());
}

// A stream hello has no ordered tag. The segment must be exactly the header plus the nonce, sent
// by the other role.
Bytes checkTcpPathHello(ByteView segment, uint8_t localRole) {
    const Segment hello = parseSegment(segment);
    if (segment.size() != kSegmentHeaderSize + kPathNonceSize ||
        hello.type != SegmentType::PathHello || hello.channel != 1 ||
        hello.payload.size() != kPathNonceSize || hello.payload[0] != 3 - localRole) {
        throwInvalidProtocolData();
    }
    return Bytes(hello.payload.begin(), hello.payload.end());
}

// Base64 HMAC-SHA256 over the label, the carrier, a newline, the host nonce and then the operator
// nonce. Both sides pass the nonces in that order, so their proofs match.
std::string pathProof(ByteView pathKey, std::string_view carrier, ByteView hostNonce,
                      ByteView operatorNonce) {
    SecretBytes message;
    message.insert(message.end(), kProofLabel.begin(), kProofLabel.end());
    message.insert(message.end(), carrier.begin(), carrier.end());
    message.push_back('\n');
    message.insert(message.end(), hostNonce.begin(), hostNonce.end());
    message.insert(message.end(), operatorNonce.begin(), operatorNonce.end());
    return base64Encode(hmacSha256(pathKey, message));
}

// --- The path search -----------------------------------------------------------------------------

namespace {

// State for one search: the probe envelope state, plus references to the caller's detail and
// lastError.
struct Search {
    const PunchSettings& settings;
    ByteView pathKey;
    EnvelopeState probe;
    uint32_t& detail;
    int32_t& lastError;

    // The hello exchange over a connected stream before `deadline`; the path, or nothing when
    // this socket does not lead to the peer.
    std::optional<DirectPath> confirmTcp(SocketFd fd, uint64_t deadline) {
        // Each side writes its own hello first and then reads one frame. The peer's hello must
        // open under the probe state and come from the other role. Any failure, including a socket
        // that reaches someone else, records a timeout and gives nothing; fd is then closed as it
        // goes out of scope.
        detail |= kDetailTcpConfirmation;
        try {
            const Bytes nonce = newPathNonce(settings.role, false);
            if (!writeFrame(fd.get(), sealPathHello(probe, nonce), deadline, nullptr))
                throw std::runtime_error("Direct connection timed out");
            std::array<uint8_t, 2> length{};
            readExact(fd.get(), length, deadline);
            // The same big-endian 2-byte length that writeFrame produces.
            const size_t size = (size_t{length[0]} << 8) | length[1];
            if (size == 0 || size > kMaxFrame)
                throwInvalidProtocolData();
            Bytes envelope(size);
            readExact(fd.get(), envelope, deadline);
            const OpenedEnvelope opened = openEnvelope(probe, 1, envelope);
            const Bytes peerNonce = checkTcpPathHello(opened.segment, settings.role);
            DirectPath path;
            path.udp = false;
            // The host nonce always goes first, whichever side computes the proof.
            path.proof = settings.role == 1 ? pathProof(pathKey, "tcp", nonce, peerNonce)
                                            : pathProof(pathKey, "tcp", peerNonce, nonce);
            path.tcp = std::move(fd);
            detail |= kDetailTcpConfirmed;
            return path;
        } catch (const std::exception&) {
            lastError = kErrorTimedOut;
            return std::nullopt;
        }
    }
};

}  // namespace

std::optional<DirectPath> punchAndConfirm(const PunchSettings& settings, ByteView pathKey,
                                          std::vector<UdpCandidate>& udp,
                                          std::vector<TcpCandidate>& tcp,
                                          const std::vector<std::string>& peerCandidates,
                                          const std::atomic<bool>& cancel, uint32_t& detail,
                                          int32_t& lastError) {
    const uint64_t start = monotonicMillis();
    const uint64_t end = start + settings.budgetMs;
    // Peer texts are resolved by kind. A disabled carrier has its lists cleared, so the later
    // stages find nothing to try for it.
    std::vector<SocketAddress> peerUdp = resolveCandidates(peerCandidates, CandidateKind::Udp, &cancel);
    std::vector<SocketAddress> peerTcp = resolveCandidates(peerCandidates, CandidateKind::Tcp, &cancel);
    std::vector<SocketAddress> peerTcpSo =
        resolveCandidates(peerCandidates, CandidateKind::TcpSo, &cancel);
    if (!settings.udp)
        peerUdp.clear();
    if (!settings.tcp) {
        peerTcp.clear();
        peerTcpSo.clear();
    }
    detail |= peerUdp.empty() ? 0 : kDetailPeerUdpResolved;
    detail |= peerTcpSo.empty() ? 0 : kDetailPeerTcpSoResolved;
    detail |= udp.empty() ? 0 : kDetailUdpSockets;

    // The probe state is built with the path key in both key positions.
    Search search{settings, pathKey, EnvelopeState(pathKey, pathKey, true, settings.label), detail,
                  lastError};
    struct Pending {
        SocketFd fd;
        uint64_t deadline;
    };
    std::vector<Pending> pending;
    bool hostConnectsStarted = false;
    bool simultaneousStarted = false;
    uint64_t lastHello = 0;
    bool firstHello = true;
    std::vector<uint8_t> buffer(2048);

    // Each stage polls without blocking, and the loop sleeps 10 ms between rounds until the budget
    // ends, the search is cancelled or a path is confirmed.
    while (monotonicMillis() < end) {
        if (cancel.load())
            return std::nullopt;
        const uint64_t now = monotonicMillis();
        // 1. Hellos from every UDP socket to every peer address of its family.
        if (firstHello || now - lastHello >= kHelloIntervalMs) {
            firstHello = false;
            lastHello = now;
            for (UdpCandidate& candidate : udp) {
                for (const SocketAddress& peer : peerUdp) {
                    if (peer.family() != candidate.socket->family())
                        continue;
                    const int error = candidate.socket->sendTo(
                        peer, sealPathHello(search.probe, candidate.pathNonce));
                    if (error == 0) {
                        detail |= kDetailUdpProbeSent;
                    } else {
                        lastError = socketErrorNumber(error);
                    }
                }
            }
        }
        // 2. The operator connects to the host's listeners, once.
        if (settings.role == 2 && settings.tcp && !hostConnectsStarted) {
            hostConnectsStarted = true;
            for (const SocketAddress& peer : peerTcp) {
                int error = 0;
                if (std::optional<SocketFd> fd = startConnect(nullptr, peer, error)) {
                    // Each pending connect gets 700 ms, never past the end of the search.
                    pending.push_back({std::move(*fd), std::min(now + kConnectMs, end)});
                    detail |= kDetailTcpHostConnects | kDetailTcpConnect;
                } else {
                    lastError = socketErrorNumber(error);
                }
            }
        }
        // 3. Simultaneous open between the public TCP addresses, once, after 1600 ms.
        if (settings.tcp && !simultaneousStarted && now - start >= kSimultaneousOpenAfterMs) {
            simultaneousStarted = true;
            for (const TcpCandidate& candidate : tcp) {
                if (!candidate.publicAddress)
                    continue;
                for (const SocketAddress& peer : peerTcpSo) {
                    if (peer.family() != candidate.local.family())
                        continue;
                    int error = 0;
                    if (std::optional<SocketFd> fd = startConnect(&candidate.local, peer, error)) {
                        pending.push_back({std::move(*fd), std::min(now + kConnectMs, end)});
                        detail |= kDetailTcpConnect;
                    } else {
                        lastError = socketErrorNumber(error);
                    }
                }
            }
        }
        // 4. Pending connects.
        for (size_t i = 0; i < pending.size();) {
            // A connect still in progress before its deadline stays in the list, and i advances
            // only then. Otherwise the entry is removed: a success goes to the hello exchange,
            // while a timeout or error updates lastError.
            const int state = connectState(pending[i].fd.get());
            if (state == EINPROGRESS && monotonicMillis() < pending[i].deadline) {
                ++i;
                continue;
            }
            SocketFd fd = std::move(pending[i].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            if (state == 0) {
                // confirmTcp blocks this loop for up to 700 ms, and no other stage runs meanwhile.
                if (auto path = search.confirmTcp(std::move(fd),
                                                  std::min(monotonicMillis() + kConnectMs, end)))
                    return path;
            } else {
                lastError = state == EINPROGRESS ? kErrorTimedOut : socketErrorNumber(state);
            }
        }
        // 5. The host accepts connections on its listeners.
        if (settings.role == 1 && settings.tcp) {
            for (TcpCandidate& candidate : tcp) {
                // A non-blocking accept takes at most one connection per listener each round, and
                // that connection is confirmed within 750 ms.
                const int accepted = ::accept4(candidate.listener.get(), nullptr, nullptr,
                                               SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted < 0)
                    continue;
                SocketFd fd(accepted);
                const int on = 1;
                ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                if (auto path = search.confirmTcp(
                        std::move(fd), std::min(monotonicMillis() + kAcceptConfirmMs, end)))
                    return path;
            }
        }
        // 6. UDP datagrams: the first valid hello ends the search.
        for (UdpCandidate& candidate : udp) {
            // At most 32 datagrams per socket each round. Datagrams that do not open under the
            // probe state, or that are not an acceptable hello, are dropped.
            for (int n = 0; n < 32; ++n) {
                SocketAddress source;
                const auto size = candidate.socket->receiveFrom(buffer, source, 0);
                if (!size)
                    break;
                detail |= kDetailUdpReceived;
                const ByteView datagram(buffer.data(), *size);
                std::optional<OpenedEnvelope> opened;
                try {
                    opened = openEnvelope(search.probe, 1, datagram);
                } catch (const std::exception&) {
                    continue;
                }
                detail |= kDetailProbeOpened;
                const std::optional<Bytes> peerNonce =
                    checkUdpPathHello(opened->segment, settings.role, settings.ordered);
                if (!peerNonce)
                    continue;
                detail |= kDetailValidHello;
                const std::string_view label = settings.ordered ? "udp-ordered-bridge-v1" : "udp";
                DirectPath path;
                path.udp = true;
                path.ordered = settings.ordered;
                if (settings.role == 1) {
                    // The host sets byte 1 and answers the source with three copies 25 ms apart.
                    // The operator accepts only a hello whose byte 1 is 1, so this reply is what
                    // lets it finish.
                    candidate.pathNonce[1] = 1;
                    for (int copy = 0; copy < 3; ++copy) {
                        if (copy > 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(25));
                        candidate.socket->sendTo(source,
                                                 sealPathHello(search.probe, candidate.pathNonce));
                    }
                    path.proof = pathProof(pathKey, label, candidate.pathNonce, *peerNonce);
                } else {
                    // The operator puts the peer's (host's) nonce first, matching the host's
                    // proof.
                    path.proof = pathProof(pathKey, label, *peerNonce, candidate.pathNonce);
                }
                // The source that answered becomes the peer. Other peer addresses of its family,
                // up to kMaxPeerAddresses, become further peers for later copies.
                path.peer = source;
                for (const SocketAddress& other : peerUdp) {
                    if (other.family() == source.family() && !(other == source) &&
                        path.furtherPeers.size() < kMaxPeerAddresses) {
                        path.furtherPeers.push_back(other);
                    }
                }
                // The socket moves into the path, leaving this candidate without one.
                path.udpSocket = std::move(candidate.socket);
                return path;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns nothing once the budget runs out without a confirmed path.
    return std::nullopt;
}

}  // namespace qb

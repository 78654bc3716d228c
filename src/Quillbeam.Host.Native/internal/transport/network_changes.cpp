// Network changes for Transport: a netlink route socket subscribed to the IPv4 and IPv6 address
// groups, watched by the network-change thread.
//
// After every change the thread refreshes the peer's view of this side with a keep-alive. On a
// direct UDP path it then meets the peer again through the broker (re-rendezvous): the path
// socket's new public address (STUN through the receiving thread) and its host addresses are
// posted as this side's candidates, the peer's candidates become further peer addresses, and the
// next keep-alive goes to all of them, which opens this side's NAT towards each.
//
// The peer of a side that moved hears nothing from it until it learns the new addresses too, and
// its own network has not changed: so a direct UDP transport that has heard nothing for a while
// asks the broker for the peer's current candidates (at most once a second) and sends a keep-alive
// to all of them. That opens its NAT towards the moved side, whose keep-alives then get through.
#include "transport/network_changes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "transport/direct_carrier.h"
#include "transport/direct_path.h"
#include "transport/managed_endpoints.h"
#include "transport/transport.h"

namespace qb {
namespace {

constexpr int kPollMs = 100;
constexpr uint64_t kSettleMs = 350;
constexpr uint64_t kStunResolutionMs = 3000;
constexpr int kStunAnswerMs = 600;
// Silence after which the peer's candidates are fetched again, and how often while it lasts: soon
// when something sent waits for its acknowledgement; otherwise only after longer than the peers'
// keep-alive spacing (up to 5 s), so that a quiet session does not poll the broker.
constexpr uint64_t kSilentPeerMs = 1500;
constexpr uint64_t kQuietPeerMs = 7000;
constexpr uint64_t kPeerRefreshIntervalMs = 1000;

// The addresses of the peer's "udp://" candidates of `family`.
std::vector<SocketAddress> peerUdpOfFamily(const std::vector<std::string>& candidates, int family) {
    std::vector<SocketAddress> out;
    for (const SocketAddress& address : resolveCandidates(candidates, CandidateKind::Udp, nullptr))
        if (address.family() == family)
            out.push_back(address);
    return out;
}

// Reads every pending notification; true when there was any.
bool drain(int fd) {
    std::array<uint8_t, 8192> buffer{};
    bool changed = false;
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
        changed = true;
    return changed;
}

}  // namespace

void Transport::startNetworkChanges() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        throw std::runtime_error("Network address notifications unavailable");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("Network address notifications unavailable");
    }
    netlinkFd_ = fd;
    networkThread_ = std::thread([this] { networkChangeLoop(); });
}

void Transport::networkChangeLoop() {
    // Failures inside are ignored: the session's own keepAlive and usable checks report a lost
    // peer.
    const auto keepAliveQuietly = [this] {
        try {
            keepAlive();
        } catch (const std::exception&) {
        }
    };
    uint64_t lastPeerRefreshMs = 0;
    while (!delivery_.closing()) {
        pollfd waiting{netlinkFd_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) > 0 && drain(netlinkFd_)) {
            keepAliveQuietly();
            if (!rendezvous_)
                continue;
            // Let the change settle (an address is often replaced in several steps).
            const uint64_t settled = monotonicMillis() + kSettleMs;
            while (!delivery_.closing() && monotonicMillis() < settled)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            drain(netlinkFd_);
            try {
                reRendezvous();
            } catch (const std::exception&) {
            }
            keepAliveQuietly();
            continue;
        }
        const uint64_t silence = delivery_.silenceMs();
        if (!rendezvous_ || silence < kSilentPeerMs ||
            monotonicMillis() - lastPeerRefreshMs < kPeerRefreshIntervalMs ||
            (silence < kQuietPeerMs && !delivery_.awaitingAcknowledgement())) {
            continue;
        }
        lastPeerRefreshMs = monotonicMillis();
        try {
            refreshPeerCandidates();
        } catch (const std::exception&) {
        }
        keepAliveQuietly();
    }
}

void Transport::reRendezvous() {
    KeptRendezvous& kept = *rendezvous_;
    const int family = directUdp_->family();
    const std::atomic<bool> never{false};
    std::optional<std::string> publicText;
    for (const SocketAddress& server :
         resolveServers(kept.stunDatagramEndpoints, "udp://", never,
                        monotonicMillis() + kStunResolutionMs)) {
        if (server.family() != family || delivery_.closing())
            continue;
        if (const auto mapped = directUdp_->askPublicAddress(server, kStunAnswerMs)) {
            publicText = publicCandidateText(CandidateKind::Udp, *mapped);
            break;
        }
    }
    std::vector<std::string> candidates =
        udpHostTexts(candidateAddresses(allowLoopback_, true), directUdp_->localAddress());
    if (candidates.empty())
        return;
    if (publicText)
        candidates.push_back(*publicText);
    const Json reply = kept.broker->request(
        sessionPath(label_, "managed-direct/open"),
        directOpenBody(candidates, kept.keyText, kept.authVersion,
                       kept.handshakeJson.empty() ? nullptr : &kept.handshakeJson, nullptr));
    const DirectPeerState peer = readDirectPeer(reply, role_, kept.authVersion, unixMillisNow());
    if (peer.ready)
        directUdp_->addFurtherPeers(peerUdpOfFamily(peer.peerCandidates, family));
}

void Transport::refreshPeerCandidates() {
    KeptRendezvous& kept = *rendezvous_;
    const DirectPeerState peer =
        readDirectPeer(kept.broker->request(sessionPath(label_, "managed-direct/peer")), role_,
                       kept.authVersion, unixMillisNow());
    if (peer.ready)
        directUdp_->addFurtherPeers(peerUdpOfFamily(peer.peerCandidates, directUdp_->family()));
}

}  // namespace qb

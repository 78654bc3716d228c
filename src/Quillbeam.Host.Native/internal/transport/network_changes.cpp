// Address-change notifications for Transport: a netlink route socket subscribed to the IPv4 and
// IPv6 address groups, watched by the network-change thread, which refreshes the peer's view of
// this side with keepAlive after every change.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "transport/transport.h"

namespace qb {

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
    std::array<uint8_t, 8192> buffer{};
    while (!delivery_.closing()) {
        pollfd waiting{netlinkFd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        bool changed = false;
        while (::recv(netlinkFd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
            changed = true;
        if (!changed)
            continue;
        try {
            keepAlive();
        } catch (const std::exception&) {
            // the session's own keepAlive and usable checks report a lost peer
        }
    }
}

}  // namespace qb

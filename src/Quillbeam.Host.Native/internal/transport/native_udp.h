// Datagram sockets and name resolution for the transport's UDP carriers: a non-blocking UDP socket
// bound to the wildcard address, socket addresses with their numeric text, and a resolver with a
// deadline and a cancel flag.
//
// Threading: a NativeUdpSocket may be used for sending and receiving from different threads at
// once (the kernel serialises datagrams); the transport sends under its send lock and receives on
// its receiving thread. resolveEndpoint is thread-safe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace qb {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    // "192.0.2.1:47802" or "[2001:db8::1]:47802".
    std::string text() const;
    // Same family, address and port.
    friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};

// Splits "host:port" or "[v6]:port" (port 1 to 65535). Failure: "Invalid protocol data".
std::pair<std::string, uint16_t> splitHostPort(std::string_view text);

// Resolves a host and port to at most 8 addresses (UDP). `numericOnly` accepts only address
// literals. A lookup that has not finished within `timeoutMs`, or is cancelled, fails with
// std::runtime_error(`timeoutText`); a name that does not resolve gives an empty list.
std::vector<SocketAddress> resolveEndpoint(const std::string& host, uint16_t port, bool numericOnly,
                                           const std::atomic<bool>* cancel, uint64_t timeoutMs,
                                           const char* timeoutText);

// Reusable room for a batch of received datagrams (no allocation per datagram): each slot holds
// one datagram of up to 2048 bytes and its source.
class DatagramBatch {
public:
    static constexpr size_t kSlotBytes = 2048;

    explicit DatagramBatch(size_t capacity = 32);

    size_t size() const { return count_; }
    ByteView datagram(size_t index) const {
        return ByteView(slots_[index].data(), lengths_[index]);
    }
    const SocketAddress& source(size_t index) const { return sources_[index]; }

private:
    friend class NativeUdpSocket;
    std::vector<std::array<uint8_t, kSlotBytes>> slots_;
    std::vector<size_t> lengths_;
    std::vector<SocketAddress> sources_;
    size_t count_ = 0;
};

class NativeUdpSocket {
public:
    // A non-blocking datagram socket of `family` (AF_INET or AF_INET6, IPv6-only) bound to the
    // wildcard address with an ephemeral port and 4 MiB buffers (as far as the system allows).
    // Failure: NativeConnectivityFailure "Socket unavailable".
    explicit NativeUdpSocket(int family);
    ~NativeUdpSocket();
    NativeUdpSocket(const NativeUdpSocket&) = delete;
    NativeUdpSocket& operator=(const NativeUdpSocket&) = delete;

    int family() const { return family_; }
    // The bound wildcard address with its port.
    SocketAddress localAddress() const;
    // Sends one datagram; 0 or the errno value (EAGAIN when the socket is full).
    int sendTo(const SocketAddress& to, ByteView datagram) noexcept;
    // The next datagram within `timeoutMs`, its size and source; nothing when none arrived (or it
    // did not fit `buffer`, which drops it).
    std::optional<size_t> receiveFrom(std::span<uint8_t> buffer, SocketAddress& source,
                                      int timeoutMs) noexcept;
    // The datagrams waiting now, as many as `batch` holds, in one system call; waits up to
    // `timeoutMs` for the first. Datagrams that did not fit a slot are left out. The count.
    size_t receiveBatch(DatagramBatch& batch, int timeoutMs) noexcept;
    // Waits until the socket can take a datagram; false after `timeoutMs`.
    bool waitWritable(int timeoutMs) noexcept;

private:
    int fd_ = -1;
    int family_ = 0;
};

}  // namespace qb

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
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace qb {

class DiagnosticQueue;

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

// One datagram to send: its bytes and its destination, both borrowed.
struct OutgoingDatagram {
    ByteView bytes;
    const sockaddr_storage* to = nullptr;
    socklen_t toLength = 0;
};

// Sends `datagrams` on the non-blocking datagram socket `fd` in as few system calls as the
// kernel takes (sendmmsg): 0 once all went out, or the errno value of the first that did not
// (EAGAIN when the socket is full), `sent` counting the ones before it. While `segmenting`,
// consecutive datagrams of one size to one destination (the last of them may be shorter) go as
// one segmented send (UDP_SEGMENT; the receiver still gets each datagram on its own). When the
// kernel refuses that while the same first datagram goes out alone, `segmenting` turns false.
int sendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, size_t& sent,
                  std::atomic<bool>& segmenting) noexcept;

// Reusable room for a batch of received datagrams (no allocation per datagram): up to 16
// receptions of up to 64 KiB each, where one reception may be a run of datagrams the kernel
// coalesced (UDP_GRO), handed out again as the single datagrams of at most 2048 bytes they were,
// each with its source.
class DatagramBatch {
public:
    static constexpr size_t kSlotBytes = 2048;  // the longest datagram handed out
    static constexpr size_t kReceptions = 16;
    static constexpr size_t kReceptionBytes = 65536;
    static constexpr size_t kMaxRun = 64;  // the kernel coalesces at most 64 datagrams

    DatagramBatch();

    size_t size() const { return count_; }
    ByteView datagram(size_t index) const {
        const Entry& entry = entries_[index];
        return ByteView(room_.data() + entry.offset, entry.length);
    }
    const SocketAddress& source(size_t index) const { return sources_[entries_[index].reception]; }

private:
    friend size_t receiveDatagrams(int fd, DatagramBatch& batch, int timeoutMs) noexcept;
    struct Entry {
        size_t offset = 0;
        size_t length = 0;
        size_t reception = 0;
    };
    std::vector<uint8_t> room_;  // kReceptions * kReceptionBytes
    std::vector<SocketAddress> sources_;
    std::vector<Entry> entries_;
    size_t count_ = 0;
};

// The datagrams waiting now on the non-blocking datagram socket `fd`, as many as `batch` holds,
// in one system call (recvmmsg); waits up to `timeoutMs` for the first. Coalesced runs are split
// at their segment size; datagrams longer than 2048 bytes are left out. The count.
size_t receiveDatagrams(int fd, DatagramBatch& batch, int timeoutMs) noexcept;
// Asks the kernel to coalesce runs of datagrams for `fd` (UDP_GRO) where it can.
void enableCoalescedReceive(int fd) noexcept;

// Datagrams queued to go out together in as few system calls as the kernel allows, each with its
// destination. The room grows to the most ever queued and is reused (no allocation per datagram).
class DatagramSendBatch {
public:
    static constexpr size_t kSlotBytes = 2048;
    static constexpr size_t kCapacity = 64;

    size_t size() const { return count_; }
    bool full() const { return count_ == kCapacity; }
    // Queues a copy of `datagram` (at most kSlotBytes) for `to`; the batch must not be full.
    void add(const SocketAddress& to, ByteView datagram);
    // How many of the queued datagrams went out so far.
    size_t sent() const { return sent_; }
    void clear() {
        count_ = 0;
        sent_ = 0;
    }

private:
    friend class NativeUdpSocket;
    std::vector<std::array<uint8_t, kSlotBytes>> slots_;
    std::vector<size_t> lengths_;
    std::vector<SocketAddress> destinations_;
    size_t count_ = 0;
    size_t sent_ = 0;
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
    // Sends the batch's datagrams that have not gone out yet, as many per system call as the
    // kernel takes: 0 once all went out, or the errno value of the first that did not (EAGAIN when
    // the socket is full), the ones before it counted in batch.sent(). Consecutive datagrams of
    // one size to one destination (the last of them may be shorter) go as one segmented send
    // where the kernel offers it (UDP_SEGMENT); the receiver still gets each datagram on its own.
    // A socket whose segmented send is refused while the same datagram goes out alone sends
    // one datagram per message from then on.
    int sendBatch(DatagramSendBatch& batch) noexcept;
    // False once the kernel refused a segmented send on this socket.
    bool segmenting() const { return segmenting_.load(std::memory_order_relaxed); }
    // The socket's descriptor, for tests that set options the carrier never sets.
    int descriptorForTest() const { return fd_; }
    // The next datagram within `timeoutMs`, its size and source; nothing when none arrived (or it
    // did not fit `buffer`, which drops it).
    std::optional<size_t> receiveFrom(std::span<uint8_t> buffer, SocketAddress& source,
                                      int timeoutMs) noexcept;
    // The datagrams waiting now, as many as `batch` holds, in one system call; waits up to
    // `timeoutMs` for the first. Datagrams that did not fit a slot are left out. The count.
    size_t receiveBatch(DatagramBatch& batch, int timeoutMs) noexcept;
    // From now on the kernel may hand runs of datagrams over coalesced (see DatagramBatch): the
    // socket is then read with receiveBatch only (receiveFrom would drop a coalesced run).
    void receiveCoalesced() noexcept { enableCoalescedReceive(fd_); }
    // Waits until the socket can take a datagram; false after `timeoutMs`.
    bool waitWritable(int timeoutMs) noexcept;

private:
    int fd_ = -1;
    int family_ = 0;
    std::atomic<bool> segmenting_{true};
};

// The send rule of the datagram carriers: `attempt` (0 or an errno value) is repeated while the
// socket is full, waiting for room 25 ms at a time, for at most `budgetMs`. A would-block phase is
// reported to `diagnostics` (may be null) as "transport_failure" 5 and its end as 6 (a success);
// the rule carries the phase from one send to the next. send() returns 0, or the first error
// other than a full socket; it fails with "Datagram send cancelled" once `closing`, and with
// NativeDatagramSendError 10035 at the end of the budget. Used under the carrier's send lock.
class DatagramSendRule {
public:
    DatagramSendRule(const std::atomic<bool>& closing, DiagnosticQueue* diagnostics)
        : closing_(closing), diagnostics_(diagnostics) {}

    template <class Attempt>
    int send(NativeUdpSocket& socket, uint64_t budgetMs, Attempt attempt) {
        const uint64_t start = startSend();
        for (;;) {
            const int error = attempt();
            if (error == 0)
                sent();
            if (error != EAGAIN)
                return error;
            wait(socket, start, budgetMs);
        }
    }

private:
    uint64_t startSend() const;
    void sent();
    // The socket is full: throws when closing or at the end of the budget, else waits for room.
    void wait(NativeUdpSocket& socket, uint64_t startMs, uint64_t budgetMs);

    const std::atomic<bool>& closing_;
    DiagnosticQueue* const diagnostics_;
    bool blocked_ = false;
};

// The datagrams a carrier's receiving thread sends while it works through one received batch
// (acknowledgements, fast retransmissions), and the fragments one bulk sender sends between two
// waits: held, to go out together when the batch or the burst is done (or the room is full). A
// send from any other thread meanwhile first sends what is held, so the order on the wire stays
// the order of the sends. Guarded by the carrier's send lock.
struct HeldDatagrams {
    std::thread::id receiver;  // the receiving thread
    bool holding = false;
    std::thread::id sender;  // the one sending thread that holds its sends, if `senderHolding`
    bool senderHolding = false;
    DatagramSendBatch batch;
    bool onlyCloses = true;  // every held datagram is a channel close (the shorter budget)

    // True when a send from the calling thread is to be held.
    bool holds() const {
        const std::thread::id self = std::this_thread::get_id();
        return (holding && self == receiver) || (senderHolding && self == sender);
    }
    // The calling (sending) thread starts or stops holding its sends (see Carrier::holdSends).
    // Only one sending thread holds at a time; another one's sends go out at once. Stopping
    // sends what is held.
    void holdSender(bool on, NativeUdpSocket& socket, DatagramSendRule& rule) {
        const std::thread::id self = std::this_thread::get_id();
        if (on) {
            if (!senderHolding) {
                sender = self;
                senderHolding = true;
            }
            return;
        }
        if (!senderHolding || sender != self)
            return;
        senderHolding = false;
        flush(socket, rule);
    }
    void add(const SocketAddress& to, ByteView datagram, bool isClose) {
        batch.add(to, datagram);
        onlyCloses = onlyCloses && isClose;
    }
    // Sends what is held under `rule` (within 100 ms when only closes are held, 2 s otherwise);
    // empty afterwards, also when it throws.
    void flush(NativeUdpSocket& socket, DatagramSendRule& rule);
};

}  // namespace qb

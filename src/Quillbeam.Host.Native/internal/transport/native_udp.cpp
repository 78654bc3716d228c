/*
 * Provides the Linux UDP layer of the native transport: socket addresses and their text, host:port
 * parsing, name resolution bounded by a timeout, and a non-blocking UDP socket with single and
 * batched send and receive. Batched receive fills a DatagramBatch through recvmmsg and splits
 * kernel-coalesced (GRO) runs back into datagrams. Batched send groups same-size datagrams to one
 * destination into UDP_SEGMENT messages and falls back to one datagram per message when the kernel
 * refuses, remembering that in the socket's segmenting flag. Datagrams are queued in a
 * DatagramSendBatch whose sent_ count lets a retry resume after a would-block; DatagramSendRule
 * paces those retries against a time budget and HeldDatagrams::flush empties the batch whatever
 * the outcome.
 */
#include "transport/native_udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "transport/native_errors.h"

namespace qb {

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    std::string out;
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        out.append(host).append(":").append(std::to_string(ntohs(v4->sin_port)));
    } else if (family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        out.append("[").append(host).append("]:").append(std::to_string(ntohs(v6->sin6_port)));
    }
    return out;
}

// Compares only family, port and address bytes; IPv6 flow info and scope id are ignored, and two
// addresses of any other family are never equal, not even to themselves.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// Accepts "host:port" with exactly one colon, or "[v6]:port" for IPv6, e.g. "[::1]:443" gives
// ("::1", 443); a bare IPv6 literal such as "::1:443" has several colons and is rejected.
std::pair<std::string, uint16_t> splitHostPort(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The closing bracket must be followed directly by ':' and at least the position for a
        // port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throwInvalidProtocolData();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            throwInvalidProtocolData();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits keeps `value` under 100000, so the loop cannot overflow before the range
    // check.
    if (host.empty() || port.empty() || port.size() > 5)
        throwInvalidProtocolData();
    uint32_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9')
            throwInvalidProtocolData();
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // Port 0 and values such as 70000 are rejected, so the cast below cannot truncate.
    if (value == 0 || value > 65535)
        throwInvalidProtocolData();
    return {std::string(host), static_cast<uint16_t>(value)};
}

namespace {

// Shared by the waiting caller and the detached resolver thread through a shared_ptr, so it stays
// alive when the caller gives up first.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<SocketAddress> addresses;
};

// Returns up to 8 distinct IPv4 or IPv6 addresses in resolver order; a resolver failure gives an
// empty list rather than an error.
std::vector<SocketAddress> lookUp(const std::string& host, uint16_t port, bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> addresses;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0)
        return addresses;
    for (addrinfo* at = results; at != nullptr && addresses.size() < 8; at = at->ai_next) {
        // Skips other families and any address too long for sockaddr_storage, so the memcpy below
        // stays in bounds.
        if ((at->ai_family != AF_INET && at->ai_family != AF_INET6) ||
            at->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
        address.length = at->ai_addrlen;
        // The resolver may list one address more than once; duplicates are dropped by operator==
        // and the first occurrence keeps its place.
        bool duplicate = false;
        for (const SocketAddress& known : addresses)
            duplicate = duplicate || known == address;
        if (!duplicate)
            addresses.push_back(address);
    }
    ::freeaddrinfo(results);
    return addresses;
}

}  // namespace

// A cancelled request or a zero timeout throws `timeoutText` before any lookup. A literal address
// resolves inline; with `numericOnly` a non-literal gives an empty list; otherwise a name is
// looked up on a helper thread while this thread waits until the deadline or cancellation.
std::vector<SocketAddress> resolveEndpoint(const std::string& host, uint16_t port, bool numericOnly,
                                           const std::atomic<bool>* cancel, uint64_t timeoutMs,
                                           const char* timeoutText) {
    if ((cancel != nullptr && cancel->load()) || timeoutMs == 0)
        throw std::runtime_error(timeoutText);
    // Literals resolve at once; names go to a helper thread that may outlive an expired wait.
    std::vector<SocketAddress> literal = lookUp(host, port, true);
    if (!literal.empty() || numericOnly)
        return literal;
    auto lookup = std::make_shared<Lookup>();
    // The thread holds its own copies of host and port plus the shared Lookup, so nothing it
    // touches belongs to this stack frame after an early throw.
    std::thread([lookup, host, port] {
        std::vector<SocketAddress> found = lookUp(host, port, false);
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(found);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    const uint64_t deadline = monotonicMillis() + timeoutMs;
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        if ((cancel != nullptr && cancel->load()) || monotonicMillis() >= deadline)
            throw std::runtime_error(timeoutText);
        // Waits in 10 ms slices so that `cancel` is noticed within about 10 ms even while the
        // resolver blocks.
        lookup->done.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Copied out under the lock; an unknown name finishes with an empty list, not a throw.
    return lookup->addresses;
}

// Opens a non-blocking, close-on-exec UDP socket with 4 MiB send and receive buffers requested,
// bound to the wildcard address with port 0 so the kernel picks the port.
NativeUdpSocket::NativeUdpSocket(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0)
        throw NativeConnectivityFailure("Socket unavailable");
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_storage any{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&any);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&any);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    }
    // The descriptor is closed here because a throwing constructor never reaches the destructor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), length) != 0) {
        ::close(fd_);
        throw NativeConnectivityFailure("Socket unavailable");
    }
}

// A failed getsockname leaves length 0.
SocketAddress NativeUdpSocket::localAddress() const {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
        address.length = 0;
    return address;
}

NativeUdpSocket::~NativeUdpSocket() {
    ::close(fd_);
}

// Returns 0 when the whole datagram went out, EAGAIN for a full send buffer (EWOULDBLOCK folded
// in), EMSGSIZE for a partial send, else errno; MSG_NOSIGNAL keeps a failed send from raising
// SIGPIPE.
int NativeUdpSocket::sendTo(const SocketAddress& to, ByteView datagram) noexcept {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    if (sent < 0)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    return static_cast<size_t>(sent) == datagram.size() ? 0 : EMSGSIZE;
}

std::optional<size_t> NativeUdpSocket::receiveFrom(std::span<uint8_t> buffer, SocketAddress& source,
                                                   int timeoutMs) noexcept {
    for (;;) {
        source.length = sizeof source.storage;
        // MSG_TRUNC makes recvfrom report the datagram's full length, which is how an oversized
        // datagram is told apart from one that fits exactly.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&source.storage), &source.length);
        if (n >= 0) {
            if (static_cast<size_t>(n) > buffer.size())
                return std::nullopt;  // truncated: never a datagram of ours
            return static_cast<size_t>(n);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return std::nullopt;
        // A timeout of zero or less only drains what is already queued.
        if (timeoutMs <= 0)
            return std::nullopt;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0)
            return std::nullopt;
        // After one poll the loop tries recvfrom once more, e.g. with 50 ms: nothing queued, poll
        // waits up to 50 ms, then a second recvfrom either returns the datagram or ends the call
        // empty.
        timeoutMs = 0;  // one wait per call
    }
}

// Storage for one recvmmsg call: kReceptions buffers of kReceptionBytes each, one source per
// buffer, and room for kMaxRun entries per buffer once coalesced runs are split.
DatagramBatch::DatagramBatch()
    : room_(kReceptions * kReceptionBytes),
      sources_(kReceptions),
      entries_(kReceptions * kMaxRun) {}

// Asks the kernel to coalesce incoming datagrams; the result is not checked, and without it each
// reception holds one datagram with no segment size attached.
void enableCoalescedReceive(int fd) noexcept {
    const int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Fills `batch` with up to kReceptions receptions in one call and returns its entry count, 0 on
// nothing received or on error. Each entry points into the reception buffer by offset and length
// and names the reception whose source it came from.
size_t receiveDatagrams(int fd, DatagramBatch& batch, int timeoutMs) noexcept {
    constexpr size_t kReceptions = DatagramBatch::kReceptions;
    struct Control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<mmsghdr, kReceptions> messages{};
    std::array<iovec, kReceptions> vectors{};
    std::array<Control, kReceptions> controls{};
    // Entries are rebuilt from zero on every call, so those of the previous call are invalid
    // afterwards.
    batch.count_ = 0;
    for (;;) {
        for (size_t i = 0; i < kReceptions; ++i) {
            vectors[i] = iovec{batch.room_.data() + i * DatagramBatch::kReceptionBytes,
                               DatagramBatch::kReceptionBytes};
            msghdr& header = messages[i].msg_hdr;
            header = msghdr{};
            header.msg_name = &batch.sources_[i].storage;
            header.msg_namelen = sizeof batch.sources_[i].storage;
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = controls[i].bytes;
            header.msg_controllen = sizeof controls[i].bytes;
        }
        const int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(kReceptions),
                                 MSG_DONTWAIT, nullptr);
        if (n > 0) {
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                const msghdr& header = messages[i].msg_hdr;
                // Source lengths are recorded before the truncation check so every source slot
                // matches its reception.
                batch.sources_[i].length = header.msg_namelen;
                if ((header.msg_flags & MSG_TRUNC) != 0)
                    continue;  // never datagrams of ours
                const size_t length = messages[i].msg_len;
                // A coalesced run says its segment size; every datagram of it has that size but
                // the last, which may be shorter.
                size_t segment = length;
                for (const cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
                     item = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(item))) {
                    if (item->cmsg_level == SOL_UDP && item->cmsg_type == UDP_GRO &&
                        item->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(item), sizeof size);
                        if (size > 0)
                            segment = std::min(length, static_cast<size_t>(size));
                    }
                }
                // Splits a run into segment-sized parts, e.g. 3000 bytes with segment 1200 gives
                // parts at offsets 0, 1200 and 2400 of 1200, 1200 and 600 bytes; a zero-length
                // datagram still yields one empty entry and then stops.
                for (size_t offset = 0; offset < length || (length == 0 && offset == 0);) {
                    const size_t part = std::min(segment, length - offset);
                    // Parts larger than kSlotBytes and parts beyond the entry capacity are
                    // dropped, not split further.
                    if (part <= DatagramBatch::kSlotBytes &&
                        batch.count_ < batch.entries_.size()) {
                        batch.entries_[batch.count_++] = DatagramBatch::Entry{
                            i * DatagramBatch::kReceptionBytes + offset, part, i};
                    }
                    if (part == 0)
                        break;
                    offset += part;
                }
            }
            return batch.count_;
        }
        // Only would-block and EINTR lead to a wait; any other error ends the call with nothing.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        if (timeoutMs <= 0)
            return 0;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0)
            return 0;
        // As in receiveFrom, at most one poll wait, then one more attempt.
        timeoutMs = 0;  // one wait per call
    }
}

size_t NativeUdpSocket::receiveBatch(DatagramBatch& batch, int timeoutMs) noexcept {
    return receiveDatagrams(fd_, batch, timeoutMs);
}

// Copies the datagram into its own slot, so the caller's buffer may be reused at once; slots are
// added only as the count grows past them and are reused after a clear.
void DatagramSendBatch::add(const SocketAddress& to, ByteView datagram) {
    if (full() || datagram.size() > kSlotBytes)
        throwInvalidProtocolData();
    if (slots_.size() == count_) {
        slots_.emplace_back();
        lengths_.push_back(0);
        destinations_.emplace_back();
    }
    std::memcpy(slots_[count_].data(), datagram.data(), datagram.size());
    lengths_[count_] = datagram.size();
    destinations_[count_] = to;
    ++count_;
}

// Sends `datagrams` in rounds of at most 256, returning 0 when all went out or an errno value,
// with `sent` counting how many left before the stop. Consecutive datagrams to one destination are
// grouped into a segmented message: e.g. sizes 1200, 1200, 1200, 800, 1200 give one message of the
// first four, ending at the shorter one, then a single 1200-byte message.
int sendDatagrams(int fd, std::span<const OutgoingDatagram> datagrams, size_t& sent,
                  std::atomic<bool>& segmenting) noexcept {
    // One segmented send carries at most 64 datagrams and must stay under the 64 KiB of one UDP
    // send; one system call takes at most 64 messages and 256 datagrams here.
    constexpr size_t kMaxSegments = 64;
    constexpr size_t kMaxSegmentedBytes = 65000;
    constexpr size_t kMaxMessages = 64;
    constexpr size_t kMaxRound = 256;
    struct Control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    const auto sameDestination = [](const OutgoingDatagram& a, const OutgoingDatagram& b) {
        return a.toLength == b.toLength && std::memcmp(a.to, b.to, a.toLength) == 0;
    };
    std::array<mmsghdr, kMaxMessages> messages{};
    std::array<Control, kMaxMessages> controls{};
    std::array<size_t, kMaxMessages> datagramsOf{};  // datagrams per message
    // Indexed from the round's first datagram, so each message's iovec range is contiguous with
    // the next.
    std::array<iovec, kMaxRound> vectors{};  // from the round's first datagram
    sent = 0;
    // A hint only, so relaxed ordering is enough; once another call has cleared it, this call
    // starts without segmentation.
    bool segment = segmenting.load(std::memory_order_relaxed);
    bool refused = false;  // a segmented send was refused in this call
    while (sent < datagrams.size()) {
        const size_t first = sent;
        size_t messageCount = 0;
        const size_t end = std::min(datagrams.size(), first + kMaxRound);
        for (size_t at = first; at < end && messageCount < kMaxMessages;) {
            const OutgoingDatagram& head = datagrams[at];
            const size_t size = head.bytes.size();
            size_t n = 1;
            if (segment && size > 0) {
                size_t total = size;
                while (at + n < end && n < kMaxSegments) {
                    const OutgoingDatagram& next = datagrams[at + n];
                    const size_t nextSize = next.bytes.size();
                    // Grouping stops at an empty or larger datagram, at the 65000-byte total, or
                    // at another destination.
                    if (nextSize == 0 || nextSize > size || total + nextSize > kMaxSegmentedBytes ||
                        !sameDestination(head, next)) {
                        break;
                    }
                    total += nextSize;
                    ++n;
                    if (nextSize < size)
                        break;  // only the last datagram of a segmented send may be shorter
                }
            }
            for (size_t i = 0; i < n; ++i) {
                const ByteView bytes = datagrams[at + i].bytes;
                vectors[at - first + i] = iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
            }
            msghdr& header = messages[messageCount].msg_hdr;
            header = msghdr{};
            header.msg_name = const_cast<sockaddr_storage*>(head.to);
            header.msg_namelen = head.toLength;
            header.msg_iov = &vectors[at - first];
            header.msg_iovlen = n;
            // Only grouped messages carry a segment-size control, set to the size of the group's
            // first datagram.
            if (n > 1) {
                Control& control = controls[messageCount];
                header.msg_control = control.bytes;
                header.msg_controllen = sizeof control.bytes;
                cmsghdr* item = CMSG_FIRSTHDR(&header);
                item->cmsg_level = SOL_UDP;
                item->cmsg_type = UDP_SEGMENT;
                item->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto segmentSize = static_cast<uint16_t>(size);
                std::memcpy(CMSG_DATA(item), &segmentSize, sizeof segmentSize);
            }
            datagramsOf[messageCount++] = n;
            at += n;
        }
        const int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(messageCount),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
            // sendmmsg reports an error only when its first message fails, so checking message 0
            // tells whether a segmented send was refused; the round is rebuilt unsegmented and
            // retried.
            if (error != EAGAIN && datagramsOf[0] > 1) {
                // Refused as one segmented send: the same datagrams go again one per message,
                // which tells a kernel or path without segmentation from a bad destination.
                segment = false;
                refused = true;
                continue;
            }
            return error;
        }
        if (n == 0)
            return EAGAIN;
        // The flag is cleared only after an unsegmented retry succeeded, so a destination error
        // that also fails unsegmented leaves segmentation on for later calls.
        if (refused)
            segmenting.store(false, std::memory_order_relaxed);
        // A partial sendmmsg advances `sent` by the datagrams of the messages that went, and the
        // next round starts at the first unsent one.
        for (int i = 0; i < n; ++i)
            sent += datagramsOf[static_cast<size_t>(i)];
    }
    return 0;
}

// Builds views of the unsent slots, from sent_ to count_, and advances sent_ by what went out, so
// a call after EAGAIN resumes with the first datagram not yet sent.
int NativeUdpSocket::sendBatch(DatagramSendBatch& batch) noexcept {
    std::array<OutgoingDatagram, DatagramSendBatch::kCapacity> datagrams{};
    const size_t first = batch.sent_;
    const size_t count = batch.count_ - first;
    for (size_t i = 0; i < count; ++i) {
        const SocketAddress& to = batch.destinations_[first + i];
        datagrams[i] = OutgoingDatagram{ByteView(batch.slots_[first + i].data(),
                                                 batch.lengths_[first + i]),
                                        &to.storage, to.length};
    }
    size_t sent = 0;
    const int error =
        sendDatagrams(fd_, std::span<const OutgoingDatagram>(datagrams.data(), count), sent,
                      segmenting_);
    batch.sent_ += sent;
    return error;
}

// Throws once closing is set; otherwise returns the start time that wait measures its budget from.
uint64_t DatagramSendRule::startSend() const {
    if (closing_.load())
        throw std::runtime_error("Datagram send cancelled");
    return monotonicMillis();
}

// Posts code 6 only on leaving the blocked state, so a long run of sends posts nothing.
void DatagramSendRule::sent() {
    if (!blocked_)
        return;
    blocked_ = false;
    if (diagnostics_ != nullptr)
        diagnostics_->post("transport_failure", 6, kErrorWouldBlock);
}

// The first wait of a blocked spell posts code 5. It then throws on closing, throws
// NativeDatagramSendError(kErrorWouldBlock) once the budget is spent, or waits for writability up
// to 25 ms, e.g. budget 2000 with 1990 elapsed waits at most 10 ms, then sleeps 1 ms.
void DatagramSendRule::wait(NativeUdpSocket& socket, uint64_t startMs, uint64_t budgetMs) {
    if (!blocked_) {
        blocked_ = true;
        if (diagnostics_ != nullptr)
            diagnostics_->post("transport_failure", 5, kErrorWouldBlock);
    }
    if (closing_.load())
        throw std::runtime_error("Datagram send cancelled");
    const uint64_t elapsed = monotonicMillis() - startMs;
    if (elapsed >= budgetMs)
        throw NativeDatagramSendError(kErrorWouldBlock);
    socket.waitWritable(static_cast<int>(std::min<uint64_t>(25, budgetMs - elapsed)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sends the held batch, allowing 100 when it only closes and 2000 otherwise as the limit given to
// rule.send, and turns a returned errno into its Winsock number.
void HeldDatagrams::flush(NativeUdpSocket& socket, DatagramSendRule& rule) {
    if (batch.size() == 0)
        return;
    // Runs on every exit, throws included: the batch is emptied and onlyCloses reset to true, so
    // no datagram of a failed flush is sent again.
    struct Clear {
        HeldDatagrams& held;
        ~Clear() {
            held.batch.clear();
            held.onlyCloses = true;
        }
    } clear{*this};
    if (const int error =
            rule.send(socket, onlyCloses ? 100 : 2000, [&] { return socket.sendBatch(batch); })) {
        throw NativeDatagramSendError(socketErrorNumber(error));
    }
}

// True when poll reports any event within the timeout, error conditions included, false on timeout
// or poll failure.
bool NativeUdpSocket::waitWritable(int timeoutMs) noexcept {
    pollfd waiting{fd_, POLLOUT, 0};
    return ::poll(&waiting, 1, timeoutMs) > 0;
}

}  // namespace qb

/*
 * Client side of the link to a root-owned service over Unix sockets. Trust checks require a
 * program path to be root-owned and not group- or other-writable at every level up to /, and
 * require a socket peer to run as root from the expected executable. ServiceSocket connects,
 * writes and reads under a deadline and a cancel flag; requestSecureAttention uses it for a
 * one-byte request and answer. openBridge verifies both ends, sends an open message with a random
 * nonce and requires the service to echo it before acknowledging. DesktopBridgeClient then
 * serializes exchanges, rechecks the service process each time and matches answers by identity,
 * nonce and sequence.
 */
#include "input/prelogon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "input/input_packet.h"

namespace qb::prelogon {
namespace {

constexpr uint8_t kVersion = 1;
// The longest single poll slice, so a set cancel flag is noticed within about this many
// milliseconds.
constexpr uint64_t kPollStepMs = 20;
constexpr uint64_t kSecureAttentionConnectMs = 3000;
constexpr uint64_t kBridgeConnectMs = 2000;
constexpr uint64_t kBridgeTransferMs = 8000;
constexpr uint64_t kAcknowledgeMs = 1000;
// The error number of a step that failed without one of the platform's.
constexpr int32_t kNoPlatformError = 13;

[[noreturn]] void refuse(const char* text) {
    throw std::runtime_error(text);
}

// Owned by root with no group or other write bit; the owner's own write bit is allowed.
bool protectedEntry(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The target of a /proc link, or empty.
std::string readLink(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // Rejects errors, empty targets and a result that filled the buffer, because readlink does not
    // report whether it truncated.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// Clamped to 0 once the deadline has passed, so the unsigned subtraction cannot wrap.
uint64_t remaining(uint64_t deadlineMs) {
    const uint64_t now = monotonicMillis();
    return deadlineMs > now ? deadlineMs - now : 0;
}

// Waits until `fd` is ready for `events`; false on the deadline or the cancel flag.
bool waitReady(int fd, short events, uint64_t deadlineMs, const std::atomic<bool>& cancel) {
    while (!cancel.load()) {
        const uint64_t left = remaining(deadlineMs);
        if (left == 0)
            return false;
        pollfd p{fd, events, 0};
        // Polls in slices of at most 20 ms; with 45 ms left that is 20, 20, then 5, and cancel is
        // rechecked between slices.
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kPollStepMs)));
        if (n > 0)
            return true;
        // EINTR retries; a 0 result (the slice timed out) also loops to recheck cancel and the
        // deadline.
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

}  // namespace

// ---- Trust checks ----

void checkInstallation(const std::string& path) {
    // Requires an absolute path that does not end in a slash; an empty path, such as an unreadable
    // own executable, is refused here.
    if (path.empty() || path.front() != '/' || path.back() == '/')
        refuse(kProgramNotProtected);
    // Splits on '/' after the leading slash; an empty part (a double slash), "." or ".." is
    // refused, so the walk below sees the real ancestors.
    for (size_t start = 1; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            refuse(kProgramNotProtected);
        start = end + 1;
    }
    // Walks from the file up to /. The file must be a regular file and each ancestor a directory,
    // none of them a symlink (lstat), all protected; /usr/bin/qb checks /usr/bin/qb, /usr/bin,
    // /usr, then /.
    std::string level = path;
    bool first = true;
    while (true) {
        struct stat info {};
        if (::lstat(level.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !protectedEntry(info))
            refuse(kProgramNotProtected);
        if (first ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))
            refuse(kProgramNotProtected);
        if (level == "/")
            return;
        first = false;
        const size_t slash = level.rfind('/');
        // A slash at index 0 means the parent is the root, e.g. "/usr" becomes "/".
        level = slash == 0 ? "/" : level.substr(0, slash);
    }
}

std::string ownExecutable() {
    return readLink("/proc/self/exe");
}

std::string processProgram(pid_t pid) {
    // The kernel shows another user's /proc/PID/exe only to a process that may trace it, so an
    // ordinary user's host cannot read a root service's link; then the command line's first word
    // stands in: callers have already seen the process run as root, which is what they trust.
    const std::string base = "/proc/" + std::to_string(pid);
    // Falls back to the command line only when readlink failed with EACCES or EPERM; any other
    // failure returns the empty result.
    std::string program = readLink(base + "/exe");
    if (!program.empty() || (errno != EACCES && errno != EPERM))
        return program;
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    // Reads up to the first NUL, which in /proc/PID/cmdline is the first argument.
    std::getline(cmdline, program, '\0');
    return program;
}

void checkServerProcess(pid_t pid, const std::string& expectedExecutable) {
    struct stat info {};
    const std::string base = "/proc/" + std::to_string(pid);
    // stat of /proc/PID gives the process's owner; a missing entry, such as an exited pid, is
    // refused as the wrong program.
    if (pid <= 0 || ::stat(base.c_str(), &info) != 0)
        refuse(kServiceWrongProgram);
    if (info.st_uid != 0)
        refuse(kServiceNotRoot);
    if (processProgram(pid) != expectedExecutable)
        refuse(kServiceWrongProgram);
    // Finally, the expected executable itself must pass the installation checks.
    checkInstallation(expectedExecutable);
}

pid_t checkServerPeer(int fd, const std::string& expectedExecutable) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED yields the connected peer's pid and uid; a failed call or a short result is
    // refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        refuse(kServiceWrongProgram);
    if (peer.uid != 0)
        refuse(kServiceNotRoot);
    checkServerProcess(peer.pid, expectedExecutable);
    // The pid is returned so that the bridge client can recheck the same process before each
    // exchange.
    return peer.pid;
}

// ---- Socket I/O ----

ServiceSocket::~ServiceSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Closes any descriptor already held before taking the other's; a self-move leaves the socket
// untouched.
ServiceSocket& ServiceSocket::operator=(ServiceSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int ServiceSocket::connect(const std::string& path, uint64_t deadlineMs,
                           const std::atomic<bool>& cancel, uint64_t retryMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep a terminating NUL from the zeroed address, so a path of its full size is
    // rejected.
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.data(), path.size());
    while (true) {
        if (cancel.load())
            return ECANCELED;
        if (remaining(deadlineMs) == 0)
            return ETIMEDOUT;
        // A new socket on each attempt; one whose connect failed is closed before retrying.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errno;
        // Connect blocks; the socket is made non-blocking only afterward, so transfers rely on
        // poll readiness and EAGAIN.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            *this = ServiceSocket(fd);
            return 0;
        }
        const int error = errno;
        ::close(fd);
        // Not there yet, or its backlog is full: the service may be starting or busy.
        if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN)
            return error;
        // Sleeps for retryMs or for whatever remains of the deadline, whichever is smaller, then
        // rechecks cancel and the deadline.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(retryMs, remaining(deadlineMs))));
    }
}

// Moves `size` bytes with `step` (send or recv of the bytes from `done` on) as the socket becomes
// ready for `events`; false on a failure, the deadline or the cancel flag.
template <class Step>
bool transfer(int fd, size_t size, short events, uint64_t deadlineMs,
              const std::atomic<bool>& cancel, Step step) {
    size_t done = 0;
    while (done < size) {
        if (!waitReady(fd, events, deadlineMs, cancel))
            return false;
        const ssize_t n = step(done);
        // A spurious wakeup goes back to poll; n == 0 (a peer that closed during recv) and any
        // other error end the transfer as a failure.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ServiceSocket::writeAll(ByteView data, uint64_t deadlineMs, const std::atomic<bool>& cancel) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    return transfer(fd_, data.size(), POLLOUT, deadlineMs, cancel, [&](size_t done) {
        return ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    });
}

bool ServiceSocket::readExact(uint8_t* out, size_t size, uint64_t deadlineMs,
                              const std::atomic<bool>& cancel) {
    return transfer(fd_, size, POLLIN, deadlineMs, cancel,
                    [&](size_t done) { return ::recv(fd_, out + done, size - done, 0); });
}

// Shuts down without closing, so a transfer waiting on this descriptor wakes and fails while the
// descriptor stays valid until destruction.
void ServiceSocket::shutdown() noexcept {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// ---- Secure attention ----

uint8_t requestSecureAttention(uint8_t mode, const std::atomic<bool>& cancel, uint32_t& stage,
                               const ServiceEndpoints& endpoints, std::string* refusal) {
    // stage records the last step reached, so a caller can tell how far a request got even though
    // most failures return the same code.
    stage = kStageStarted;
    // Any failure returns 7 if cancel was set by then, otherwise 2.
    const auto failed = [&cancel] { return static_cast<uint8_t>(cancel.load() ? 7 : 2); };
    try {
        if (cancel.load())
            return 7;
        stage = kStageNotCancelled;
        // The host runs as its desktop user; the privileged part is the service's alone, so there
        // is no token of the host to check.
        stage = kStageTokenChecked;
        checkInstallation(ownExecutable());
        stage = kStageOwnProgramVerified;
        const uint64_t deadline = monotonicMillis() + kSecureAttentionConnectMs;
        ServiceSocket socket;
        if (socket.connect(endpoints.secureAttentionSocket, deadline, cancel, kPollStepMs) != 0)
            return failed();
        stage = kStageConnected;
        checkServerPeer(socket.fd(), endpoints.serviceExecutable);
        stage = kStageServerVerified;
        // Four-byte request: 'Q', 'B', protocol version, mode; the service answers with one byte.
        const uint8_t request[4] = {'Q', 'B', kVersion, mode};
        uint8_t result = 0;
        if (!socket.writeAll(ByteView(request, sizeof request), deadline, cancel) ||
            !socket.readExact(&result, 1, deadline, cancel))
            return failed();
        stage = kStageAnswered;
        // Answers outside 1..7 are reported as 6.
        return result >= 1 && result <= 7 ? result : 6;
    } catch (const std::exception& failure) {
        if (refusal != nullptr)
            *refusal = failure.what();
        return failed();
    } catch (...) {
        return failed();
    }
}

// ---- Bridge messages ----

Bytes buildBridgeMessage(BridgeHeader header, ByteView payload) {
    // Rejects kinds outside 1..12, oversized payloads and a zero identity, nonce or sequence, the
    // same rules parseBridgeHeader enforces on receipt.
    if (header.kind < 1 || header.kind > 12 || payload.size() > kMaxBridgePayload ||
        header.identity == 0 || header.nonce == 0 || header.sequence == 0)
        throwInvalidProtocolData();
    ByteWriter w(kBridgeHeaderSize + payload.size());
    // Header: magic "QBPI", version, kind, a 16-bit zero field, payload length, then identity,
    // nonce, sequence and argument as 64-bit fields.
    w.ascii("QBPI").u8(kVersion).u8(header.kind).u16(0).u32(static_cast<uint32_t>(payload.size()));
    w.u64(header.identity).u64(header.nonce).u64(header.sequence).u64(header.argument);
    w.bytes(payload);
    return w.take();
}

BridgeHeader parseBridgeHeader(ByteView bytes) {
    if (bytes.size() != kBridgeHeaderSize)
        throwInvalidProtocolData();
    ByteReader r(bytes);
    r.expectMagic("QBPI");
    if (r.u8() != kVersion)
        throwInvalidProtocolData();
    BridgeHeader h;
    h.kind = r.u8();
    const uint16_t zero = r.u16();
    h.length = r.u32();
    h.identity = r.u64();
    h.nonce = r.u64();
    h.sequence = r.u64();
    h.argument = r.u64();
    // The reserved field must be zero, and the length must be bounded before readBridgeMessage
    // allocates the payload.
    if (h.kind < 1 || h.kind > 12 || zero != 0 || h.length > kMaxBridgePayload || h.identity == 0 ||
        h.nonce == 0 || h.sequence == 0)
        throwInvalidProtocolData();
    return h;
}

BridgePicture parseCapturePayload(ByteView payload) {
    ByteReader r(payload);
    // Payload layout: pixel byte count, a 64-bit value, the pixels, then everything left over as
    // the trailer.
    const uint32_t count = r.u32();
    BridgePicture picture;
    picture.value = r.u64();
    const ByteView pixels = r.bytes(count);
    picture.pixels.assign(pixels.begin(), pixels.end());
    const ByteView trailer = r.rest();
    picture.trailer.assign(trailer.begin(), trailer.end());
    return picture;
}

Bytes buildCapturePayload(uint32_t width, uint32_t height, ByteView pixels, ByteView trailer) {
    if (pixels.size() > kMaxBridgePayload)
        throwInvalidProtocolData();
    // 12 bytes are the 4-byte count plus the 8-byte packed size.
    ByteWriter w(12 + pixels.size() + trailer.size());
    // Width goes in the high 32 bits and height in the low, so 1920 by 1080 packs as (1920 << 32)
    // | 1080.
    w.u32(static_cast<uint32_t>(pixels.size())).u64((uint64_t{width} << 32) | height);
    w.bytes(pixels).bytes(trailer);
    return w.take();
}

std::pair<uint32_t, uint32_t> parseFailureReport(ByteView payload) {
    // Exactly two 32-bit fields: the code, then the error.
    if (payload.size() != 8)
        throwInvalidProtocolData();
    ByteReader r(payload);
    const uint32_t code = r.u32();
    const uint32_t error = r.u32();
    return {code, error};
}

bool readBridgeMessage(ServiceSocket& socket, BridgeHeader& header, Bytes& payload,
                       uint64_t deadlineMs, const std::atomic<bool>& cancel) {
    uint8_t raw[kBridgeHeaderSize];
    if (!socket.readExact(raw, sizeof raw, deadlineMs, cancel))
        return false;
    header = parseBridgeHeader(ByteView(raw, sizeof raw));
    // The length was bounded by parseBridgeHeader; a zero length skips the second read.
    payload.assign(header.length, 0);
    return header.length == 0 ||
           socket.readExact(payload.data(), header.length, deadlineMs, cancel);
}

// ---- The bridge client ----

uint64_t randomBridgeValue() {
    uint8_t random[8];
    randomBytes(random);
    // The top bit is cleared, keeping the value within the signed 64-bit range; it can still be 0,
    // which openBridge refuses.
    return loadBe64(random) & 0x7FFFFFFFFFFFFFFFull;
}

DesktopBridgeClient::DesktopBridgeClient(ServiceSocket socket, pid_t servicePid,
                                         std::string serviceExecutable, uint64_t identity,
                                         uint64_t nonce)
    : socket_(std::move(socket)),
      servicePid_(servicePid),
      serviceExecutable_(std::move(serviceExecutable)),
      identity_(identity),
      nonce_(nonce) {}

DesktopBridgeClient::~DesktopBridgeClient() = default;

BridgeHeader DesktopBridgeClient::exchange(uint8_t kind, uint64_t argument, ByteView payload,
                                           Bytes& answer) {
    // One exchange at a time, since the sequence numbering and the pairing of request with answer
    // depend on it.
    std::lock_guard lock(mutex_);
    try {
        // The service pid is rechecked every time, so a process that is gone, or is now another
        // program, fails with 50 before anything is sent.
        checkServerProcess(servicePid_, serviceExecutable_);
    } catch (const std::exception&) {
        throw DesktopBridgeFailure(50, kNoPlatformError);
    }
    const uint64_t sequence = ++sequence_;
    const Bytes request =
        buildBridgeMessage({kind, 0, identity_, nonce_, sequence, argument}, payload);
    if (!socket_.writeAll(request, monotonicMillis() + kBridgeTransferMs, cancelled_))
        throw std::runtime_error(kAgentWriteFailed);
    BridgeHeader header;
    // A failed or short read gives 52, with ECANCELED when cancel() was called.
    if (!readBridgeMessage(socket_, header, answer, monotonicMillis() + kBridgeTransferMs,
                           cancelled_))
        throw DesktopBridgeFailure(52, cancelled_.load() ? ECANCELED : kNoPlatformError);
    // An answer counts only if it echoes this client's identity and nonce and this request's
    // sequence.
    const bool ours =
        header.identity == identity_ && header.nonce == nonce_ && header.sequence == sequence;
    // A matching failure report is acknowledged with one byte before its code and error are
    // thrown; a failed acknowledgment throws 31 instead.
    if (ours && header.kind == kBridgeFailure && answer.size() == 8) {
        const auto [code, error] = parseFailureReport(answer);
        const uint8_t ack = 1;
        if (!socket_.writeAll(ByteView(&ack, 1), monotonicMillis() + kAcknowledgeMs, cancelled_))
            throw DesktopBridgeFailure(31, kNoPlatformError);
        throw DesktopBridgeFailure(static_cast<int32_t>(code), static_cast<int32_t>(error));
    }
    // Capture must be answered by Captured and every other kind by Done; anything else, including
    // an answer that is not ours, is a protocol error.
    const uint8_t expected = kind == kBridgeCapture ? kBridgeCaptured : kBridgeDone;
    if (!ours || header.kind != expected)
        throwInvalidProtocolData();
    return header;
}

BridgePicture DesktopBridgeClient::capture() {
    Bytes answer;
    const BridgeHeader header = exchange(kBridgeCapture, 0, {}, answer);
    BridgePicture picture = parseCapturePayload(answer);
    picture.identity = identity_;
    picture.argument = header.argument;
    return picture;
}

void DesktopBridgeClient::submit(ByteView payload) {
    Bytes answer;
    exchange(kBridgeSubmit, 0, payload, answer);
}

void DesktopBridgeClient::sendInput(ByteView record) {
    const InputPacket packet = parseInputPacket(record);
    // Secure-attention input is refused on the bridge before anything is sent.
    if (packet.kind == InputKind::kSecureAttention)
        throwInvalidProtocolData();
    Bytes answer;
    exchange(kBridgeInput, 0, record, answer);
}

void DesktopBridgeClient::finish() {
    Bytes answer;
    exchange(kBridgeFinish, 0, {}, answer);
}

// The flag is set before the shutdown, so a transfer woken by it stops and exchange reports
// ECANCELED.
void DesktopBridgeClient::cancel() noexcept {
    cancelled_.store(true);
    socket_.shutdown();
}

std::shared_ptr<DesktopBridgeClient> openBridge(bool requireElevation, uint64_t identity,
                                                uint8_t opening, uint64_t argument,
                                                const ServiceEndpoints& endpoints,
                                                const std::atomic<bool>& cancel) {
    // The host runs as its desktop user and never holds privileges of its own: a caller that
    // requires them cannot be served.
    if (requireElevation)
        throw DesktopBridgeFailure(20, kNoPlatformError);
    checkInstallation(ownExecutable());
    struct stat info {};
    // The endpoint must exist and be a socket before any connect is tried; otherwise this fails
    // with code 23.
    if (::stat(endpoints.lockedDesktopSocket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        throw DesktopBridgeFailure(23, errno != 0 ? errno : kNoPlatformError);
    ServiceSocket socket;
    const int error = socket.connect(endpoints.lockedDesktopSocket,
                                     monotonicMillis() + kBridgeConnectMs, cancel, 10);
    if (error != 0)
        throw DesktopBridgeFailure(24, error);
    // The peer is verified right after connecting, and its pid is kept for the per-exchange
    // rechecks.
    const pid_t pid = checkServerPeer(socket.fd(), endpoints.serviceExecutable);

    const uint64_t nonce = randomBridgeValue();
    if (nonce == 0 || identity == 0)
        throwInvalidProtocolData();
    // The open payload is the one-byte opening plus the 64-bit argument, 9 bytes in all.
    ByteWriter payload(9);
    payload.u8(opening).u64(argument);
    const Bytes request =
        buildBridgeMessage({kBridgeOpen, 0, identity, nonce, 1, 0}, payload.take());
    if (!socket.writeAll(request, monotonicMillis() + kBridgeTransferMs, cancel))
        throw std::runtime_error(kAgentWriteFailed);
    BridgeHeader header;
    Bytes answer;
    if (!readBridgeMessage(socket, header, answer, monotonicMillis() + kBridgeTransferMs, cancel))
        throw std::runtime_error(kAgentReadFailed);
    // The service must echo the open payload exactly, with sequence 1, argument 0 and this fresh
    // nonce, so a reply not matching this request is refused.
    const ByteView sent = ByteView(request).subspan(kBridgeHeaderSize);
    if (header.kind != kBridgeOpened || header.identity != identity || header.nonce != nonce ||
        header.sequence != 1 || header.argument != 0 ||
        !std::equal(answer.begin(), answer.end(), sent.begin(), sent.end()))
        throwInvalidProtocolData();
    const uint8_t ack = 1;
    // A failed acknowledgment throws 31, the same code exchange uses after a failure report.
    if (!socket.writeAll(ByteView(&ack, 1), monotonicMillis() + kAcknowledgeMs, cancel))
        throw DesktopBridgeFailure(31, kNoPlatformError);
    return std::make_shared<DesktopBridgeClient>(std::move(socket), pid,
                                                 endpoints.serviceExecutable, identity, nonce);
}

}  // namespace qb::prelogon

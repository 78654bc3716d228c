// The host's side of the installed desktop service, a separate program that runs as root and
// listens on two Unix sockets: secure attention (one request byte, one result byte) and the
// locked-desktop bridge ("QBPI" messages), through which a session captures and operates the
// desktop its own user cannot reach while the session is locked.
//
// Before either client sends anything it checks whom it talks to: the socket's peer must be a
// root process (SO_PEERCRED) running the expected service program (/proc/PID/exe), and that
// program and every folder above it must be owned by root and not writable by group or others
// (the installation check, also made of the host's own program). A refused check sends nothing.
//
// Threading: the free functions keep no state. A DesktopBridgeClient serialises its requests with
// its own mutex; cancel() may be called from any thread to end pending socket I/O.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytes.h"

namespace qb::prelogon {

inline constexpr const char* kDefaultSecureAttentionSocket = "/run/quillbeam/secure-attention.v1";
inline constexpr const char* kDefaultLockedDesktopSocket = "/run/quillbeam/locked-desktop.v1";
inline constexpr const char* kDefaultServiceExecutable =
    "/usr/libexec/quillbeam/qb-desktop-service";

// Refusals of the trust checks (fixed texts; nothing was sent when one is raised).
inline constexpr const char* kServiceNotRoot = "Desktop service is not run by root";
inline constexpr const char* kServiceWrongProgram = "Desktop service is not the installed program";
inline constexpr const char* kProgramNotProtected = "Installed program is writable by others";
inline constexpr const char* kAgentWriteFailed = "Agent write failed";
inline constexpr const char* kAgentReadFailed = "Agent read failed";

// Where the service is and what it must be. The product uses the defaults; tests name a private
// socket folder and the service program they started.
struct ServiceEndpoints {
    std::string secureAttentionSocket = kDefaultSecureAttentionSocket;
    std::string lockedDesktopSocket = kDefaultLockedDesktopSocket;
    std::string serviceExecutable = kDefaultServiceExecutable;
};

// ---- Trust checks ----

// `path` (absolute, no "." or ".." parts) is a regular file, and it and every folder up to "/" is
// no link, owned by root and not writable by group or others. Throws kProgramNotProtected.
void checkInstallation(const std::string& path);
// The program of the running process (its /proc/self/exe).
std::string ownExecutable();
// The program process `pid` runs (its /proc/PID/exe, or where the kernel hides that link from
// this user, the first word of its command line); empty when unknown.
std::string processProgram(pid_t pid);
// The process `pid` runs as root and runs `expectedExecutable`, which passes the installation
// check. Throws kServiceNotRoot, kServiceWrongProgram or kProgramNotProtected.
void checkServerProcess(pid_t pid, const std::string& expectedExecutable);
// The peer process of a connected Unix socket (SO_PEERCRED), checked as above; its pid.
pid_t checkServerPeer(int fd, const std::string& expectedExecutable);

// ---- Socket I/O with a deadline and a cancel flag ----

// A connected, non-blocking Unix stream socket; closed on destruction.
class ServiceSocket {
public:
    ServiceSocket() = default;
    explicit ServiceSocket(int fd) : fd_(fd) {}
    ~ServiceSocket();
    ServiceSocket(ServiceSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ServiceSocket& operator=(ServiceSocket&& other) noexcept;
    ServiceSocket(const ServiceSocket&) = delete;
    ServiceSocket& operator=(const ServiceSocket&) = delete;

    // Connects to `path` until `deadlineMs` (monotonic): a missing or refusing socket is tried
    // again every `retryMs`. Errno-style code on failure (ETIMEDOUT when the time is up,
    // ECANCELED when cancelled); 0 on success.
    int connect(const std::string& path, uint64_t deadlineMs, const std::atomic<bool>& cancel,
                uint64_t retryMs);
    // False on a failure, the deadline or the cancel flag.
    bool writeAll(ByteView data, uint64_t deadlineMs, const std::atomic<bool>& cancel);
    bool readExact(uint8_t* out, size_t size, uint64_t deadlineMs, const std::atomic<bool>& cancel);
    // Ends pending and later I/O at once (shutdown); the descriptor stays until destruction.
    void shutdown() noexcept;
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---- Secure attention ----

// How far a call got.
enum SecureAttentionStage : uint32_t {
    kStageStarted = 0,
    kStageNotCancelled = 1,
    kStageTokenChecked = 2,
    kStageOwnProgramVerified = 3,
    kStageConnected = 4,
    kStageServerVerified = 5,
    kStageAnswered = 6,
};

// Mode 0 asks whether the service can perform the sequence, mode 1 asks it to. The result byte
// 1..7 (6 for any other byte the service answered); 2 when the service cannot be reached or is
// not trusted, 7 when cancelled. Never throws. `refusal`, when given, receives the trust check's
// text when one refused the service.
uint8_t requestSecureAttention(uint8_t mode, const std::atomic<bool>& cancel, uint32_t& stage,
                               const ServiceEndpoints& endpoints, std::string* refusal = nullptr);

// ---- The locked-desktop bridge ----

inline constexpr size_t kBridgeHeaderSize = 44;
inline constexpr uint32_t kMaxBridgePayload = 33554432;

enum BridgeKind : uint8_t {
    kBridgeOpen = 1,
    kBridgeOpened = 2,
    kBridgeCapture = 3,
    kBridgeCaptured = 4,
    kBridgeSubmit = 5,
    kBridgeInput = 6,
    kBridgeFinish = 7,
    kBridgeDone = 9,
    kBridgeFailure = 12,
};

struct BridgeHeader {
    uint8_t kind = 0;
    uint32_t length = 0;
    uint64_t identity = 0;
    uint64_t nonce = 0;
    uint64_t sequence = 0;
    uint64_t argument = 0;
};

// Header and payload; "Invalid protocol data" for a header that breaks the rules.
Bytes buildBridgeMessage(BridgeHeader header, ByteView payload);
// The 44 header bytes: magic, version 1, kind 1..12, zero, length <= 32 MiB, non-zero identity,
// nonce and sequence. Throws "Invalid protocol data".
BridgeHeader parseBridgeHeader(ByteView header);

// A capture answer's payload: u32 pixel-byte count c, u64 value, c bytes of pixels, the rest as
// trailer. This service's value is width << 32 | height, its pixels 32-bit BGRA rows.
struct BridgePicture {
    uint64_t identity = 0;
    uint64_t argument = 0;
    uint64_t value = 0;
    Bytes pixels;
    Bytes trailer;
    uint32_t width() const { return static_cast<uint32_t>(value >> 32); }
    uint32_t height() const { return static_cast<uint32_t>(value); }
};
BridgePicture parseCapturePayload(ByteView payload);
Bytes buildCapturePayload(uint32_t width, uint32_t height, ByteView pixels, ByteView trailer = {});
// A failure report's 8-byte payload: code, error. Throws "Invalid protocol data".
std::pair<uint32_t, uint32_t> parseFailureReport(ByteView payload);

// Reads one whole message (header, then its payload); false on a socket failure, the deadline or
// the cancel flag; "Invalid protocol data" for a bad header.
bool readBridgeMessage(ServiceSocket& socket, BridgeHeader& header, Bytes& payload,
                       uint64_t deadlineMs, const std::atomic<bool>& cancel);

// Eight random bytes as a big-endian value with the top bit cleared: a nonce or bridge identity
// (zero is possible, if unlikely; a caller that needs a non-zero value checks).
uint64_t randomBridgeValue();

class DesktopBridgeClient {
public:
    // Made by openBridge.
    DesktopBridgeClient(ServiceSocket socket, pid_t servicePid, std::string serviceExecutable,
                        uint64_t identity, uint64_t nonce);
    virtual ~DesktopBridgeClient();
    DesktopBridgeClient(const DesktopBridgeClient&) = delete;
    DesktopBridgeClient& operator=(const DesktopBridgeClient&) = delete;

    // The locked desktop's picture (request kind 3).
    virtual BridgePicture capture();
    // Kind 5 with a payload of the caller's choice.
    virtual void submit(ByteView payload);
    // Kind 6 with one 28-byte input record of kind 1 to 4 or 6 ("Invalid protocol data" else).
    virtual void sendInput(ByteView record);
    // Kind 7: the session is done with the bridge.
    virtual void finish();
    // Ends pending I/O and every later request; any thread.
    virtual void cancel() noexcept;

    uint64_t identity() const { return identity_; }

protected:
    DesktopBridgeClient() = default;  // for test doubles

private:
    BridgeHeader exchange(uint8_t kind, uint64_t argument, ByteView payload, Bytes& answer);

    std::mutex mutex_;  // serialises requests; guards socket_ I/O and sequence_
    ServiceSocket socket_;
    pid_t servicePid_ = 0;
    std::string serviceExecutable_;
    uint64_t identity_ = 0;
    uint64_t nonce_ = 0;
    uint64_t sequence_ = 1;
    std::atomic<bool> cancelled_{false};
};

// Opens a bridge: checks the host's own program and the service, connects within 2000 ms, sends
// the opening request (payload: the opening flag byte and the argument) and acknowledges the
// service's answer. DesktopBridgeFailure (23 no service, or the socket error; 31 acknowledgement
// not written), the trust checks' refusals, "Agent write failed", "Agent read failed", "Invalid
// protocol data".
std::shared_ptr<DesktopBridgeClient> openBridge(bool requireElevation, uint64_t identity,
                                                uint8_t opening, uint64_t argument,
                                                const ServiceEndpoints& endpoints,
                                                const std::atomic<bool>& cancel);

}  // namespace qb::prelogon

// The direct carrier's way to a path: local candidates (TCP listeners and UDP sockets on the
// usable interfaces), public candidates learnt from STUN servers, the candidate texts exchanged
// through the broker, and the search for a working path (UDP hellos in both directions, TCP
// connects, TCP simultaneous open) with the proof of the path each side found.
//
// Candidate texts: "tcp://host:port" (a listener), "udp://host:port" (a UDP socket) and
// "tcp-so://host:port" (the public address of a TCP socket, for simultaneous open); hosts are
// numeric, IPv6 in brackets; at most 512 characters.
//
// Path hellos are "path hello" segments of channel 1 sealed as version-1 envelopes under the path
// key; their payload is a nonce: 33 random bytes whose byte 0 is the sender's role and byte 1 is 0
// (set to 1 by the host once it has heard the operator over UDP), followed by "QBOUDP01" when the
// ordered UDP bridge is offered.
//
// Threading: everything here runs on the connection worker; discoverPublic uses one worker per
// local candidate and joins them before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/envelope.h"
#include "core/bytes.h"
#include "core/secret.h"
#include "transport/native_udp.h"

namespace qb {

struct ManagedTransportConfiguration;
struct StunAddress;

inline constexpr size_t kMaxCandidateTextChars = 512;
inline constexpr size_t kMaxTcpCandidates = 8;
inline constexpr size_t kMaxUdpHostTexts = 12;
inline constexpr size_t kMaxPeerAddresses = 32;
inline constexpr size_t kPathNonceSize = 33;
inline constexpr std::string_view kOrderedUdpTag = "QBOUDP01";
inline constexpr uint64_t kPunchBudgetMs = 3000;

// Bits of the path search reported as the "detail_state" of the connection phases.
inline constexpr uint32_t kDetailUdpSockets = 0x01;
inline constexpr uint32_t kDetailPeerUdpResolved = 0x02;
inline constexpr uint32_t kDetailPublicUdp = 0x04;
inline constexpr uint32_t kDetailPublicTcp = 0x08;
inline constexpr uint32_t kDetailTcpHostConnects = 0x10;
inline constexpr uint32_t kDetailPeerTcpSoResolved = 0x20;
inline constexpr uint32_t kDetailUdpProbeSent = 0x40;
inline constexpr uint32_t kDetailUdpReceived = 0x80;
inline constexpr uint32_t kDetailValidHello = 0x100;
inline constexpr uint32_t kDetailTcpConnect = 0x200;
inline constexpr uint32_t kDetailTcpConfirmation = 0x400;
inline constexpr uint32_t kDetailTcpConfirmed = 0x800;
inline constexpr uint32_t kDetailProbeOpened = 0x2000;

// An owned socket descriptor. Move-only.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd();

    int get() const { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class CandidateKind { Tcp, Udp, TcpSo };

struct CandidateText {
    CandidateKind kind = CandidateKind::Udp;
    std::string host;
    uint16_t port = 0;
};

// "udp://192.0.2.1:5000", "tcp://[2001:db8::1]:5000", "tcp-so://..." for `address`.
std::string candidateText(CandidateKind kind, const SocketAddress& address);
// The kind, host and port of a candidate text; nothing for a text of another scheme, one longer
// than 512 characters, or one whose host and port do not split.
std::optional<CandidateText> parseCandidateText(std::string_view text);

// The candidate text of a public address learnt by STUN.
std::string publicCandidateText(CandidateKind kind, const StunAddress& mapped);
// The addresses of the texts of `kind` among `texts` (numeric only, at most 32 texts; unresolved
// ones are skipped).
std::vector<SocketAddress> resolveCandidates(const std::vector<std::string>& texts,
                                             CandidateKind kind, const std::atomic<bool>* cancel);

// A TCP listener on one local address.
struct TcpCandidate {
    SocketFd listener;
    SocketAddress local;
    std::string text;
    std::optional<std::string> publicText;  // "tcp-so://..." once learnt
    std::optional<SocketAddress> publicAddress;
};

// One UDP socket of a family, bound to the wildcard address.
struct UdpCandidate {
    std::unique_ptr<NativeUdpSocket> socket;
    std::vector<std::string> texts;  // its host texts, at most 12
    Bytes pathNonce;                 // 33 bytes, 41 with the ordered tag
    std::optional<std::string> publicText;
};

// The local addresses candidates are gathered on: adapters that are up (the loopback adapter only
// with `allowLoopback`); no IPv6 link-local or multicast addresses; for UDP no unspecified or
// broadcast addresses, no duplicates, and without `allowLoopback` no loopback addresses. The
// environment variable QUILLBEAM_DIRECT_INTERFACES, when set, names the only adapters used
// (comma-separated). Failure: NativeConnectivityFailure "Network interfaces unavailable".
std::vector<SocketAddress> candidateAddresses(bool allowLoopback, bool forUdp);

// At most 8 listeners (backlog 8, non-blocking, Nagle off), one per selected address.
std::vector<TcpCandidate> gatherTcp(bool allowLoopback);
// The "udp://" texts (at most 12, no duplicates) of the `addresses` of the family of `bound` (a
// socket bound to the wildcard address), with its port.
std::vector<std::string> udpHostTexts(const std::vector<SocketAddress>& addresses,
                                      const SocketAddress& bound);
// One socket per family (IPv4, then IPv6) with at least one host text.
std::vector<UdpCandidate> gatherUdp(bool allowLoopback, uint8_t role, bool ordered);

// The addresses of the STUN server texts ("udp://host:port" or "tcp://host:port" as `scheme`
// says; the first 8) resolved before `deadlineMs` (monotonic), at most 3 s each. Cancelled:
// NativeConnectivityFailure "Transport path unavailable".
std::vector<SocketAddress> resolveServers(const std::vector<std::string>& texts,
                                          std::string_view scheme,
                                          const std::atomic<bool>& cancel, uint64_t deadlineMs);

// Learns the public addresses of the candidates from the configuration's STUN servers (within 4 s
// for resolution, 350 ms per UDP answer, twice per server). Failures leave a candidate without a
// public text. Returns the detail bits (public UDP / public TCP text found). Cancelled:
// NativeConnectivityFailure "Transport path unavailable".
uint32_t discoverPublic(std::vector<UdpCandidate>& udp, std::vector<TcpCandidate>& tcp,
                        const ManagedTransportConfiguration& configuration,
                        const std::atomic<bool>& cancel);

// The candidate list in its order: TCP host texts, UDP host texts, public UDP, public TCP.
std::vector<std::string> candidateList(const std::vector<UdpCandidate>& udp,
                                       const std::vector<TcpCandidate>& tcp);

// --- Hellos and proofs ---------------------------------------------------------------------------

// A fresh nonce for `role`: 33 random bytes, byte 0 the role, byte 1 zero, plus the ordered tag.
Bytes newPathNonce(uint8_t role, bool ordered);
// The path hello carrying `nonce`, sealed under `probe` (the path key's version-1 state) as the
// next probe envelope.
Bytes sealPathHello(EnvelopeState& probe, ByteView nonce);

// Checks an opened UDP hello for `localRole` and returns the peer's nonce. Nothing when the hello
// is valid but not meant for this side yet (byte 1 of the nonce not the expected value). Failures:
// "Invalid protocol data" for a wrong role, "Ordered UDP capability missing" when `ordered` and the
// tag is absent, "Invalid UDP path hello" otherwise.
std::optional<Bytes> checkUdpPathHello(ByteView segment, uint8_t localRole, bool ordered);
// Checks an opened TCP hello for `localRole` and returns the peer's nonce. Failure: "Invalid
// protocol data".
Bytes checkTcpPathHello(ByteView segment, uint8_t localRole);

// Base64 of HMAC-SHA256(path key, label || host nonce || operator nonce), with the label
// "Quillbeam.ManagedDirect.Path.v1\n<carrier>\n"; `carrier` is "udp", "udp-ordered-bridge-v1" or
// "tcp".
std::string pathProof(ByteView pathKey, std::string_view carrier, ByteView hostNonce,
                      ByteView operatorNonce);

// --- The path search -----------------------------------------------------------------------------

struct DirectPath {
    bool udp = false;                            // carrier "udp", else "tcp"
    bool ordered = false;                        // the ordered UDP bridge was negotiated
    std::string proof;                           // the local proof of this path
    std::unique_ptr<NativeUdpSocket> udpSocket;  // UDP: the path's socket
    SocketAddress peer;                          // UDP: the peer's address
    std::vector<SocketAddress> furtherPeers;     // UDP: other peer addresses of that family
    SocketFd tcp;                                // TCP: the connected socket

    std::string carrier() const { return udp ? "udp" : "tcp"; }
};

struct PunchSettings {
    uint8_t role = 1;
    std::string label;  // the session id
    bool tcp = true;    // the mode allows TCP
    bool udp = true;    // the mode allows UDP
    bool ordered = false;
    uint64_t budgetMs = kPunchBudgetMs;
};

// Searches a path to the peer's candidates within the budget (rounds of 10 ms; the cancel flag is
// checked in each). `detail` and `lastError` collect what was achieved and the last socket error.
// Nothing when no path was found.
std::optional<DirectPath> punchAndConfirm(const PunchSettings& settings, ByteView pathKey,
                                          std::vector<UdpCandidate>& udp,
                                          std::vector<TcpCandidate>& tcp,
                                          const std::vector<std::string>& peerCandidates,
                                          const std::atomic<bool>& cancel, uint32_t& detail,
                                          int32_t& lastError);

// Writes all of `bytes` to a non-blocking stream before `deadlineMs` (monotonic) unless `stop`
// is set first; false when it could not.
bool writeAll(int fd, ByteView bytes, uint64_t deadlineMs, const std::atomic<bool>* stop);
// The TCP stream's frames: a 2-byte big-endian length (1 to 1452) and the envelope. Writes the
// whole frame before `deadlineMs` (monotonic); false when it could not.
bool writeFrame(int fd, ByteView envelope, uint64_t deadlineMs, const std::atomic<bool>* stop);

}  // namespace qb

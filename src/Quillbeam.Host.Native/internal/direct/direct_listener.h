// NativeDirectHostListener: the password-less direct mode's TLS listener (TCP 52755). A viewer on
// the local network either discovers the host (and receives its locator, a one-time proof, the
// computer name and the version) or attaches one channel of a session the broker has set up, by
// session ID and token. Attached channels wait as NativeDirectMessageStream objects until the
// legacy channel transport takes them (takeChannel).
//
// Threading: the constructor starts the accept thread, which runs up to 16 connection threads;
// the runtime and the transport call the public operations from their own threads. mutex_ guards
// the locator, the proofs, the sessions and their slots; changed_ wakes takers when a stream is
// attached, a slot is released or the sessions change. The destructor stops the listener and joins
// every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/secret.h"
#include "direct/direct_handshake.h"
#include "direct/discovery_proofs.h"
#include "direct/firewall_lease.h"
#include "direct/tls_stream.h"
#include "transport/message_stream.h"

namespace qb {

inline constexpr const char* kDirectListenerUnavailable = "Direct listener unavailable";
inline constexpr const char* kLanAdaptersUnavailable = "LAN adapters unavailable";
inline constexpr const char* kDirectSessionBudgetExceeded = "Direct session budget exceeded";
inline constexpr const char* kDirectListenerVersion = "0.28.0.0";

struct DirectListenerConfig {
    uint16_t port = kDirectListenerPort;  // 0: any free port (tests)
    // Binds 127.0.0.1 instead of every IPv4 address, and publishes only that endpoint.
    bool loopbackOnly = false;
    std::string computerName;  // UTF-8, at most 15 characters
    std::string version = kDirectListenerVersion;
    FirewallApply firewallApply = defaultFirewallApply();
    // Borrowed; the proofs' lifetimes run on it.
    Clock* clock = &systemClock();
};

class NativeDirectHostListener final : public ConfirmedChannelSource {
public:
    static constexpr size_t kMaxProofs = DiscoveryProofs::kMaxProofs;
    static constexpr size_t kMaxSessions = 128;
    static constexpr size_t kMaxConnections = 16;
    static constexpr size_t kMaxEndpoints = 8;
    static constexpr uint64_t kProofLifetimeMs = DiscoveryProofs::kLifetimeMs;
    static constexpr uint64_t kConnectionDeadlineMs = 8000;
    static constexpr uint64_t kStepMs = 25;

    // Start: the socket ("Socket unavailable", a connectivity failure; "Direct listener
    // unavailable"), the certificate, the firewall rule (port 52755, not loopback-only; its
    // failure is ignored) and the accept thread.
    explicit NativeDirectHostListener(DirectListenerConfig config);
    // Stop.
    ~NativeDirectHostListener() override;
    NativeDirectHostListener(const NativeDirectHostListener&) = delete;
    NativeDirectHostListener& operator=(const NativeDirectHostListener&) = delete;

    uint16_t port() const { return port_; }
    // SHA-256 of the listener's certificate, 64 upper-case hex digits.
    const std::string& certificateFingerprint() const { return certificate_->fingerprint(); }
    // The rule this listener holds, if any.
    const FirewallRuleLease* firewallRule() const { return firewallRule_.get(); }

    // "tls://a.b.c.d:port/" for every private IPv4 address of an adapter that is up (no loopback
    // adapter), then 127.0.0.1; no duplicates, at most 8. Loopback-only: 127.0.0.1 alone.
    std::vector<std::string> endpoints() const;

    // Replaces the locator (at most 128 bytes, else "Invalid protocol data") and forgets every
    // outstanding proof.
    void setHostLocator(const std::string& locator);
    // True when `proof` was handed out and has not expired; a found proof is removed either way.
    // False while stopping.
    bool consumeProof(const std::string& proof);
    // Session ID 1 to 256 bytes, token 1 to 4,096, allowed channels below 32 (bit 1 channel 1,
    // 2 channel 2, 4 or 8 channel 3), else "Invalid protocol data" (also while stopping). A
    // session with the same ID is closed and replaced; beyond 128 sessions "Direct session budget
    // exceeded".
    void registerSession(const std::string& sessionId, const std::string& token,
                         uint32_t allowedChannels);
    // Closes the session's channels and forgets it.
    void unregisterSession(const std::string& sessionId);

    std::shared_ptr<NativeMessageStream> takeChannel(const std::string& sessionId, uint8_t channel,
                                                     const std::atomic<bool>& stop,
                                                     uint64_t deadlineMs) override;

    // Sets the stopping flag, closes every channel, forgets sessions and proofs, joins the
    // threads, removes the firewall rule, closes the socket and drops the certificate. Idempotent.
    void stop();

private:
    enum class SlotState { Waiting, Connecting, GivenUp, Closed };
    struct Slot {
        SlotState state = SlotState::Waiting;
        std::shared_ptr<NativeMessageStream> stream;  // attached (kept after a take, to close it)
        bool taken = false;
    };
    struct Session {
        SecretString token;
        uint32_t allowed = 0;
        Slot slots[3];
    };
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop();
    void serveConnection(SocketFd socket) noexcept;
    std::string discoveryAnswer();
    // Closes a session's streams and marks its slots closed; mutex_ held.
    static void closeSession(Session& session);

    DirectListenerConfig config_;
    SocketFd socket_;
    uint16_t port_ = 0;
    std::shared_ptr<const DirectCertificate> certificate_;
    std::unique_ptr<FirewallRuleLease> firewallRule_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string hostLocator_;
    DiscoveryProofs proofs_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;

    std::vector<Connection> connections_;  // accept thread only
    std::thread acceptThread_;
    std::once_flag stopOnce_;
};

}  // namespace qb

// The broker client: every call the host makes to the broker's REST interface. JSON in, JSON out;
// adds the view-grant and lease headers, bounds every body, maps each failure onto the host's
// failure types and recognises the structured error bodies callers act on (lease conflicts, the
// managed-direct-unavailable problem).
//
// A BrokerClient is copied by value to each session; copies share the ManagedAuthContext but not
// the HTTP connection. One copy is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker_client/broker_requests.h"
#include "channel/server_address.h"
#include "core/json.h"
#include "core/secret.h"

namespace qb {

struct ManagedAuthContext;

class BrokerClient : public BrokerRequests {
public:
    static constexpr size_t kMaxResponseBytes = 262144;
    static constexpr size_t kMaxExaminedErrorBytes = 1024;
    static constexpr long kPhaseTimeoutMs = 3000;
    static constexpr uint64_t kTrustedDeadlineMs = 12000;
    static constexpr const char* kUserAgent = "Lumenoria QuickHost/0.3";

    // Parses the base address with the private-LAN test opt-in; the path must be "/".
    BrokerClient(std::string_view brokerAddress, bool allowPrivateLanTest);
    BrokerClient(const BrokerClient& other);
    BrokerClient& operator=(const BrokerClient& other);
    BrokerClient(BrokerClient&&) noexcept;
    BrokerClient& operator=(BrokerClient&&) noexcept;
    ~BrokerClient();

    // POST with a body, GET without. `extraHeaders` are complete header lines, each ending in CRLF.
    Json request(std::string_view path, const std::optional<std::string>& body = std::nullopt,
                 std::string_view extraHeaders = {}) override;
    std::unique_ptr<BrokerRequests> copy() const override {
        return std::make_unique<BrokerClient>(*this);
    }

    void setLease(std::string leaseId, std::string leaseToken);
    void setViewGrant(std::string grant);
    bool hasLease() const { return !leaseId_.empty(); }
    // Used by a transport that bounds its broker calls: checked before every request and
    // watched while one runs. The flag must outlive the calls.
    void setCancel(const std::atomic<bool>* cancel, std::optional<uint64_t> deadlineMs) {
        cancel_ = cancel;
        deadlineMs_ = deadlineMs;
    }

    const ServerAddress& address() const override { return address_; }
    // A PEM file of trust anchors used in addition to the system's (not for pinned hosts).
    void setExtraTrustAnchors(std::string pemFile) { extraTrustFile_ = std::move(pemFile); }
    const std::string& extraTrustAnchors() const override { return extraTrustFile_; }
    // One further credential header sent with every request ("name: value"), kept in wiped
    // memory. The operator side sets its own credential this way (the viewer library knows its
    // name); a host uses setLease and setViewGrant.
    void setCredentialHeader(std::string name, std::string value) {
        credentialName_ = std::move(name);
        credentialValue_ = SecretString(std::move(value));
    }

    // The session's managed authentication context; shared by the copies of one session's client.
    std::shared_ptr<ManagedAuthContext> managedAuth;
    bool legacyManagedTrusted = false;
    const ManagedAuthContext* managedAuthContext() const override { return managedAuth.get(); }
    bool legacyManaged() const override { return legacyManagedTrusted; }

    // The base URL requests are sent to ("https://host:port").
    std::string baseUrl() const;

    // Exposed for tests: is the body a managed-direct-unavailable problem?
    static bool isManagedDirectUnavailable(std::string_view body, std::string_view contentType);
    // Exposed for tests: the conflict kind of a 409 lease body (at most 1024 bytes examined).
    static int32_t leaseConflictKind(std::string_view body);

private:
    struct Connection;

    ServerAddress address_;
    bool pinned_ = false;
    std::string leaseId_;
    SecretString leaseToken_;
    SecretString viewGrant_;
    std::string credentialName_;
    SecretString credentialValue_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::optional<uint64_t> deadlineMs_;
    std::string extraTrustFile_;
    std::unique_ptr<Connection> connection_;  // created on first use; never copied
};

}  // namespace qb

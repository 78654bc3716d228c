// BrokerRequests: the broker as a transport sees it while setting up: one request at a time,
// an independent copy for each concurrent attempt, the session's managed authentication, and the
// two settings that the transport's own connections to the relay share with the broker's.
// BrokerClient implements it; the transport depends on nothing else of the broker client.
//
// Threading: one thread uses an object at a time; copies may be used concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/server_address.h"
#include "core/json.h"

namespace qb {

struct ManagedAuthContext;

class BrokerRequests {
public:
    virtual ~BrokerRequests() = default;

    // POST with a body, GET without. `extraHeaders` are complete header lines, each ending in CRLF.
    virtual Json request(std::string_view path,
                         const std::optional<std::string>& body = std::nullopt,
                         std::string_view extraHeaders = {}) = 0;
    // A copy with its own connection and the same credentials, for another thread.
    virtual std::unique_ptr<BrokerRequests> copy() const = 0;

    // The broker's address (its private-LAN test permission applies to the relay too).
    virtual const ServerAddress& address() const = 0;
    // A PEM file of trust anchors used in addition to the system's, or "".
    virtual const std::string& extraTrustAnchors() const = 0;
    // The session's managed authentication context (may be null), and whether the broker record
    // trusts the legacy managed transport without one.
    virtual const ManagedAuthContext* managedAuthContext() const = 0;
    virtual bool legacyManaged() const = 0;

protected:
    BrokerRequests() = default;
    BrokerRequests(const BrokerRequests&) = default;
    BrokerRequests& operator=(const BrokerRequests&) = default;
};

}  // namespace qb

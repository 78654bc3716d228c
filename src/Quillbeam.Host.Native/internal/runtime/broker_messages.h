// Readers of the broker's answers that the runtime and the sessions act on. Each checks every
// member it reads (kinds, bounds, the token rule, timestamps) and throws "Invalid protocol data"
// (or the named failure) otherwise; none keeps a reference into the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/secret.h"
#include "runtime/host_session.h"

namespace qb {

struct LeaseGrant {
    std::string leaseId;
    std::string leaseToken;
    std::string hostLocator;
    int64_t expiresUnixMs = 0;
};
// The lease answer; "Host password policy missing" when its password policy does not match the
// host's mode.
LeaseGrant readLeaseGrant(const Json& reply, bool directMode);
// The lease's id and token alone, when both are well-formed: a grant whose other members are not
// must still be released at the broker, which needs these two.
std::optional<std::pair<std::string, std::string>> readLeaseCredentials(const Json& reply);

// The pending requests: an array of at most 128 entries.
void checkRequestList(const Json& reply);

struct RequestHead {
    std::string requestId;
    int64_t expiresUnixMs = 0;
};
RequestHead readRequestHead(const Json& request);

// True when the request offers `name` as true; a present, non-null member must be a boolean.
bool offered(const Json& request, const char* name);

struct SessionGrant {
    std::string sessionId;
    int64_t expiresUnixMs = 0;
    GrantedOptions options;
    // "directTransport"."sessionToken" when the answer holds it: the token the viewer attaches
    // the session's channels with at the direct listener.
    SecretString directSessionToken;
};
// The decision answer of an approved request that holds "sessionId"; its "capabilities" must
// equal what was approved. Options are read only where the request offered them.
SessionGrant readSessionGrant(const Json& reply, const Json& request,
                              uint32_t approvedCapabilities);

struct SessionStatusReply {
    std::string sessionId;
    int64_t expiresUnixMs = 0;
    int64_t capabilities = 0;
};
SessionStatusReply readSessionStatus(const Json& reply);

}  // namespace qb

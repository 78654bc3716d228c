// Pinned private trust: connections to the few pinned private service hosts do not use the
// system's certificate trust but check the server's certificate against that host's pinned trust
// anchor with exact name, usage and leaf rules. The pinned list is a build setting
// (QB_PINNED_SERVICES), empty by default, which disables the path.
//
// Thread-safe: the list is fixed after start-up (tests may replace it before any connection).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace qb {

// Does the host name one of the pinned services? One trailing "." is ignored, A-Z compare as a-z.
bool isPinnedServiceHost(std::string_view host);

// Verifies a server's certificates for a pinned host; returns or throws with a fixed message.
// Every certificate below the anchor must be shown unrevoked by a CRL fetched over HTTP from its
// distribution points (nothing cached, issuers never fetched): this blocks for up to 5 s in all,
// and a status that cannot be learnt in that time is a refusal.
void verifyPinnedService(std::string_view host, ByteView leafDer,
                         const std::vector<Bytes>& furtherDer);

namespace service_trust {

struct PinnedService {
    std::string host;  // lower case, no trailing dot
    Bytes anchorDer;   // the trust anchor certificate
};

// Replaces the pinned list (at most two entries). For tests and the build configuration.
void setPinnedServices(std::vector<PinnedService> services);

// Makes every connection of `context` verify the peer with verifyPinnedService for `host` instead
// of the default verification. `host` must outlive the context's connections.
void installPinnedVerification(SSL_CTX* context, const std::string* host);

}  // namespace service_trust
}  // namespace qb

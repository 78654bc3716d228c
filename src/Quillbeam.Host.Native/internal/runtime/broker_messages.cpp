/*
 * Turns parsed broker replies into plain structs, validating each member through the core JSON
 * accessors, which throw on a wrong kind or an overlong value. The lease's id and token can be
 * read apart from the rest of the lease answer, so a lease whose other members are malformed can
 * still be released. Session options are taken only where both the request offered them and the
 * reply grants them.
 */
#include "runtime/broker_messages.h"

#include <stdexcept>

#include "core/errors.h"
#include "crypto/crypto.h"

namespace qb {

namespace {
// Timestamps are read as text of at most 4096 characters and parsed as UTC.
int64_t readTimestamp(const Json& value) {
    return parseUtcTimestamp(text(value, 4096));
}
}  // namespace

LeaseGrant readLeaseGrant(const Json& reply, bool directMode) {
    // In direct mode the reply must say no password is required, in normal mode that one is; a
    // persistent device is refused in both. Example: directMode false with passwordRequired false
    // throws.
    if (boolean(member(reply, "passwordRequired")) != !directMode ||
        boolean(member(reply, "persistentDevice"))) {
        throw std::runtime_error("Host password policy missing");
    }
    LeaseGrant grant;
    grant.leaseId = token(member(reply, "leaseId"), 256);
    grant.leaseToken = token(member(reply, "leaseToken"), 256);
    grant.hostLocator = token(member(reply, "hostLocator"), 256);
    grant.expiresUnixMs = readTimestamp(member(reply, "expiresUtc"));
    return grant;
}

std::optional<std::pair<std::string, std::string>> readLeaseCredentials(const Json& reply) {
    // Only runtime_error from the accessors becomes an empty result; any other exception
    // propagates.
    try {
        return std::make_pair(token(member(reply, "leaseId"), 256),
                              token(member(reply, "leaseToken"), 256));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void checkRequestList(const Json& reply) {
    if (reply.kind != JsonKind::Array || reply.items.size() > 128)
        throwInvalidProtocolData();
}

RequestHead readRequestHead(const Json& request) {
    RequestHead head;
    head.requestId = token(member(request, "requestId"), 256);
    head.expiresUnixMs = readTimestamp(member(request, "expiresUtc"));
    return head;
}

bool offered(const Json& request, const char* name) {
    return has(request, name) && boolean(member(request, name));
}

SessionGrant readSessionGrant(const Json& reply, const Json& request,
                              uint32_t approvedCapabilities) {
    // Checked before any other member, so a capability mismatch fails without reading the session
    // id.
    if (integer(member(reply, "capabilities")) != approvedCapabilities)
        throwInvalidProtocolData();
    SessionGrant grant;
    grant.sessionId = token(member(reply, "sessionId"), 256);
    grant.expiresUnixMs = readTimestamp(member(reply, "expiresUtc"));
    // A reply cannot grant an option the request did not offer, and an offered option stays off
    // unless the reply also says true.
    const auto granted = [&](const char* name) {
        return offered(request, name) && has(reply, name) && boolean(member(reply, name));
    };
    GrantedOptions& options = grant.options;
    options.screenSettings = granted("screenSettings");
    options.qbs5Resize = granted("qbs5Resize");
    options.textInput = granted("textInput");
    options.secureAttention = granted("secureAttention");
    options.secureDesktopBridge = granted("secureDesktopBridge");
    options.displaySwitch = granted("displaySwitch");
    options.qbs5Video = granted("qbs5Video");
    // Without directTransport the token stays empty, which handleRequest reads as no session
    // through the direct listener.
    if (has(reply, "directTransport")) {
        grant.directSessionToken =
            SecretString(token(member(member(reply, "directTransport"), "sessionToken"), 256));
    }
    return grant;
}

SessionStatusReply readSessionStatus(const Json& reply) {
    SessionStatusReply status;
    status.sessionId = text(member(reply, "sessionId"), 4096);
    status.expiresUnixMs = readTimestamp(member(reply, "expiresUtc"));
    status.capabilities = integer(member(reply, "capabilities"));
    return status;
}

}  // namespace qb

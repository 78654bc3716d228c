/*
 * Keeps the broker's authority current: the host lease is renewed on a 30 s monotonic interval
 * after a wall-clock expiry check, and a session's status reply is checked before its expiry is
 * stored and its capabilities returned.
 */
#include "runtime/session_authority.h"

#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "runtime/broker_messages.h"

namespace qb {

void renewLeaseIfDue(LeaseRenewal& renewal, BrokerClient& broker) {
    // The wall-clock expiry is checked before the interval, so an expired lease fails even when no
    // renewal is due.
    if (unixMillisNow() >= renewal.expiryUnixMs->load())
        throw HttpError(401, 0);
    const uint64_t now = renewal.clock->nowMillis();
    // `lastRenewalMs` starts at 0, so with a monotonic clock reading 12000 nothing is sent. The
    // first renewal goes out once the clock reaches 30000.
    if (now - renewal.lastRenewalMs < LeaseRenewal::kIntervalMs)
        return;
    const Json reply = broker.request("/api/leases/renew", std::string("null"));
    renewal.expiryUnixMs->store(parseUtcTimestamp(text(member(reply, "expiresUtc"), 4096)));
    // The time is read after the request, so the next interval counts from when the reply arrived.
    renewal.lastRenewalMs = renewal.clock->nowMillis();
}

uint32_t querySessionStatus(std::atomic<int64_t>& sessionExpiryUnixMs, BrokerClient& broker,
                            const std::string& sessionId) {
    Json reply;
    try {
        reply = broker.request("/api/sessions/" + sessionId + "/status");
    } catch (const HttpError& failure) {
        // Only 404 is mapped. Every other HTTP error propagates unchanged.
        if (failure.status == 404)
            throw SessionStatusUnavailable();
        throw;
    }
    const SessionStatusReply status = readSessionStatus(reply);
    if (status.sessionId != sessionId)
        throw std::runtime_error("Session status mismatch");
    const int64_t expiry = status.expiresUnixMs;
    const int64_t capabilities = status.capabilities;
    // Capabilities 31 pass and 32 or 0 fail. The expiry is stored only after every check passes,
    // so a rejected reply leaves the previous value in place.
    if (unixMillisNow() >= expiry || capabilities < 1 || capabilities >= 32) {
        throw std::runtime_error("Session authority expired");
    }
    sessionExpiryUnixMs.store(expiry);
    return static_cast<uint32_t>(capabilities);
}

}  // namespace qb

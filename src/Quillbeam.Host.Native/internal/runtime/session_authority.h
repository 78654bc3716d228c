// The broker's authority over the host: the lease is renewed while the runtime waits, and each
// session asks for its current status (expiry and capabilities).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "broker_client/broker_client.h"
#include "core/clock.h"

namespace qb {

// Renewal bookkeeping, owned by the runtime thread.
struct LeaseRenewal {
    static constexpr uint64_t kIntervalMs = 30000;
    uint64_t lastRenewalMs = 0;                    // monotonic
    std::atomic<int64_t>* expiryUnixMs = nullptr;  // the host record's lease expiry
    Clock* clock = &systemClock();                 // what lastRenewalMs is read from
};

// Posts a renewal when 30 s have passed since the last one. An expired lease fails with
// HttpError(401) without a request.
void renewLeaseIfDue(LeaseRenewal& renewal, BrokerClient& broker);

// The capabilities the broker still grants the session; updates the session's expiry.
// 404: SessionStatusUnavailable; another session ID: "Session status mismatch"; expired or
// capabilities outside 1..31: "Session authority expired".
uint32_t querySessionStatus(std::atomic<int64_t>& sessionExpiryUnixMs, BrokerClient& broker,
                            const std::string& sessionId);

}  // namespace qb

// What keeps one client of qb-broker from locking others out: the identity of a request's source,
// per-source rate limits (token buckets) and the rate-limited log of refusals.
//
// A source is the peer's IP address; an IPv6 peer counts by its /64 prefix (one host usually owns
// a whole /64), an IPv4-mapped IPv6 address as its IPv4 address. Quotas on live objects (leases,
// requests, challenges, connections) are counted where those objects live; this file holds only
// what does not belong to one of them.
//
// Not thread-safe: RateLimiter is used under BrokerState's mutex. RefusalLog is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qb::broker {

// The quota key of a peer address text ("127.0.0.2", "2001:db8::1", "::ffff:10.0.0.1"). Text
// that is not a numeric address is returned unchanged.
std::string sourceKey(std::string_view address);

// One token bucket: `burst` tokens at most, refilled at `perMinute` tokens a minute.
struct RateSpec {
    int64_t burst = 0;
    int64_t perMinute = 0;
};

// Token buckets by key, on a monotonic millisecond time the caller passes in. Buckets that have
// refilled completely are forgotten, so the table stays bounded by the keys active within one
// refill period (and never holds more than `maxKeys`; when full, full-again buckets go first and
// then the oldest).
class RateLimiter {
public:
    explicit RateLimiter(RateSpec spec, size_t maxKeys = 65536) : spec_(spec), maxKeys_(maxKeys) {}

    // Takes one token for `key`; false (and nothing taken) when its bucket is empty.
    bool take(const std::string& key, uint64_t nowMs);
    // Whether `key` has a token left, without taking it.
    bool available(const std::string& key, uint64_t nowMs);

private:
    struct Bucket {
        int64_t milliTokens = 0;  // tokens × 1000, to refill at fractions of a token
        uint64_t updatedMs = 0;
    };
    void refill(Bucket& bucket, uint64_t nowMs) const;
    void prune(uint64_t nowMs);

    RateSpec spec_;
    size_t maxKeys_;
    std::map<std::string, Bucket> buckets_;
    uint64_t lastPruneMs_ = 0;
};

// Logs a "refused" line per reason at most once every `intervalMs`, with how many refusals of that
// reason were left out since the last line. Only the reason, the listener or route and the
// source's address are logged, never a token, key or body.
class RefusalLog {
public:
    static RefusalLog& instance();
    void refused(std::string_view reason, std::string_view source, uint64_t nowMs);

private:
    struct Entry {
        uint64_t lastMs = 0;
        uint64_t suppressed = 0;
        bool logged = false;
    };
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> entries_;
    static constexpr uint64_t kIntervalMs = 10'000;
};

}  // namespace qb::broker

/*
 * Turns a peer address into a quota key, keeps per-key token buckets in RateLimiter, and limits
 * refusal log lines per reason in RefusalLog. take and available both refill a bucket from the
 * elapsed time before reading it. take also prunes the table first, once a minute or when it
 * reaches maxKeys_. RefusalLog::refused guards its per-reason table with mu_ and writes the log
 * line after releasing it.
 */
#include "broker_quotas.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "broker_log.h"
#include "core/json_writer.h"

namespace qb::broker {

std::string sourceKey(std::string_view address) {
    const std::string text(address);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return text;
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return text;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char out[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
        inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
        return out;
    }
    // Keeps the first 8 bytes, the /64 prefix, and prints them again through inet_ntop, so every
    // host in a prefix and every spelling of one address share a key: "2001:db8::1" gives
    // "2001:db8::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return std::string(out) + "/64";
}

// ---------------------------------------------------------------------------------------------

void RateLimiter::refill(Bucket& bucket, uint64_t nowMs) const {
    if (nowMs > bucket.updatedMs) {
        // Adds elapsed × perMinute / 60 milli-tokens, capped at burst × 1000: with perMinute 60,
        // 1000 ms adds 1000 milli-tokens, one whole token.
        const int64_t elapsed = static_cast<int64_t>(nowMs - bucket.updatedMs);
        // perMinute tokens a minute = perMinute milli-tokens every 60 ms.
        bucket.milliTokens = std::min<int64_t>(spec_.burst * 1000,
                                               bucket.milliTokens + elapsed * spec_.perMinute / 60);
        bucket.updatedMs = nowMs;
    }
}

void RateLimiter::prune(uint64_t nowMs) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        refill(it->second, nowMs);
        // A full bucket is dropped because take would create it again in exactly that state.
        it = it->second.milliTokens >= spec_.burst * 1000 ? buckets_.erase(it) : std::next(it);
    }
    // Leaves room for the one insert take is about to make.
    while (buckets_.size() >= maxKeys_) {
        auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& a, auto& b) {
            return a.second.updatedMs < b.second.updatedMs;
        });
        buckets_.erase(oldest);
    }
    lastPruneMs_ = nowMs;
}

bool RateLimiter::take(const std::string& key, uint64_t nowMs) {
    // lastPruneMs_ starts at 0, so the first call at or after 60000 ms prunes.
    if (nowMs - lastPruneMs_ >= 60'000 || buckets_.size() >= maxKeys_)
        prune(nowMs);
    auto [it, inserted] = buckets_.try_emplace(key);
    Bucket& bucket = it->second;
    if (inserted) {
        bucket.milliTokens = spec_.burst * 1000;
        bucket.updatedMs = nowMs;
    }
    refill(bucket, nowMs);
    if (bucket.milliTokens < 1000)
        return false;
    bucket.milliTokens -= 1000;
    return true;
}

bool RateLimiter::available(const std::string& key, uint64_t nowMs) {
    auto it = buckets_.find(key);
    if (it == buckets_.end())
        return spec_.burst > 0;
    refill(it->second, nowMs);
    return it->second.milliTokens >= 1000;
}

// ---------------------------------------------------------------------------------------------

RefusalLog& RefusalLog::instance() {
    static RefusalLog log;
    return log;
}

void RefusalLog::refused(std::string_view reason, std::string_view source, uint64_t nowMs) {
    uint64_t suppressed = 0;
    {
        std::lock_guard lock(mu_);
        // entries_ compares with std::less<>, so the string_view reason is found without building
        // a string; only a new reason is copied in.
        auto it = entries_.find(reason);
        if (it == entries_.end())
            it = entries_.emplace(std::string(reason), Entry{}).first;
        Entry& entry = it->second;
        // The first refusal of a reason is always logged; later ones within 10 s of the last line
        // are only counted. Example: refusals at 0, 3 and 12 s log at 0 and 12 s, the second line
        // with suppressed 1.
        if (entry.logged && nowMs - entry.lastMs < kIntervalMs) {
            ++entry.suppressed;
            return;
        }
        suppressed = entry.suppressed;
        entry = Entry{nowMs, 0, true};
    }
    // The line is written after mu_ is released, so logging does not hold up other refusals.
    logEvent("refused", JsonWriter()
                            .str("reason", printableForLog(reason, 64))
                            .str("remote", printableForLog(source, 64))
                            .num("suppressed", static_cast<int64_t>(suppressed))
                            .done());
}

}  // namespace qb::broker

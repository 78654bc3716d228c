// The one-time proofs a direct listener hands out with its discovery answers: a viewer asks the
// broker with one, and the runtime accepts each proof once, within 120 s of its issue. At most
// 4,096 live proofs are kept; beyond that discovery fails until proofs are used or expire, so that
// a flood of discoveries cannot grow the host's memory.
//
// Threading: none of its own; the listener calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qb {

inline constexpr const char* kDiscoveryProofBudgetExceeded = "Discovery proof budget exceeded";

class DiscoveryProofs {
public:
    static constexpr size_t kMaxProofs = 4096;
    static constexpr uint64_t kLifetimeMs = 120000;

    DiscoveryProofs() = default;
    ~DiscoveryProofs() { clear(); }
    DiscoveryProofs(const DiscoveryProofs&) = delete;
    DiscoveryProofs& operator=(const DiscoveryProofs&) = delete;

    // Issues a new proof (24 random bytes in URL-safe Base64) that expires at nowMs + 120,000.
    // "Discovery proof budget exceeded" (nothing issued) when 4,096 proofs are kept and none of
    // them has expired at `nowMs`; the expired ones are dropped first.
    std::string issue(uint64_t nowMs);
    // True when `proof` was issued and has not expired at `nowMs`; a proof found is removed either
    // way.
    bool consume(const std::string& proof, uint64_t nowMs);
    // Forgets every proof.
    void clear() noexcept;
    // The proofs kept, expired ones included until the budget is reached.
    size_t size() const { return expiries_.size(); }

private:
    std::map<std::string, uint64_t> expiries_;  // proof -> expiry (clock ms)
};

}  // namespace qb

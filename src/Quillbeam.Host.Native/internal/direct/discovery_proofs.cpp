#include "direct/discovery_proofs.h"

#include <algorithm>
#include <stdexcept>

#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb {
namespace {

// Removes the entry at `at`, wiping the proof's text.
template <class Map>
typename Map::iterator forget(Map& map, typename Map::iterator at) {
    const auto next = std::next(at);
    auto node = map.extract(at);
    wipeString(node.key());
    return next;
}

}  // namespace

std::string DiscoveryProofs::issue(uint64_t nowMs) {
    // Expired proofs take room only until the budget is reached (consume refuses them anyway):
    // then they go, so that each issue is cheap while there is room.
    if (expiries_.size() >= kMaxProofs) {
        for (auto it = expiries_.begin(); it != expiries_.end();)
            it = it->second <= nowMs ? forget(expiries_, it) : std::next(it);
    }
    if (expiries_.size() >= kMaxProofs)
        throw std::runtime_error(kDiscoveryProofBudgetExceeded);
    std::string proof = base64Encode(randomBytes(24));
    std::replace(proof.begin(), proof.end(), '+', '-');
    std::replace(proof.begin(), proof.end(), '/', '_');
    expiries_.emplace(proof, nowMs + kLifetimeMs);
    return proof;
}

bool DiscoveryProofs::consume(const std::string& proof, uint64_t nowMs) {
    const auto found = expiries_.find(proof);
    if (found == expiries_.end())
        return false;
    const bool fresh = nowMs < found->second;
    forget(expiries_, found);
    return fresh;
}

void DiscoveryProofs::clear() noexcept {
    for (auto it = expiries_.begin(); it != expiries_.end();)
        it = forget(expiries_, it);
}

}  // namespace qb

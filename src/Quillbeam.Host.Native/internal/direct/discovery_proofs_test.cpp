// The listener's store of discovery proofs: one use each, a lifetime of 120 s, and at most 4,096
// live proofs, past which discovery fails until proofs are used or expire.
#include "direct/discovery_proofs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

constexpr uint64_t kStart = 1000000;

TEST(DiscoveryProofsTest, EachProofIsGoodOnceWithinItsLifetime) {
    DiscoveryProofs proofs;
    const std::string proof = proofs.issue(kStart);
    EXPECT_EQ(proof.size(), 32u);  // 24 bytes
    EXPECT_EQ(proof.find_first_of("+/="), std::string::npos);
    EXPECT_FALSE(proofs.consume("never-issued", kStart));
    EXPECT_TRUE(proofs.consume(proof, kStart + DiscoveryProofs::kLifetimeMs - 1));
    EXPECT_FALSE(proofs.consume(proof, kStart + 1));

    // An expired proof fails, and is gone after that attempt.
    const std::string late = proofs.issue(kStart);
    EXPECT_FALSE(proofs.consume(late, kStart + DiscoveryProofs::kLifetimeMs));
    EXPECT_EQ(proofs.size(), 0u);
}

TEST(DiscoveryProofsTest, AtMost4096LiveProofs) {
    DiscoveryProofs proofs;
    std::vector<std::string> issued;
    // Issued over a minute, so that the oldest expire first.
    for (size_t i = 0; i < DiscoveryProofs::kMaxProofs; ++i)
        issued.push_back(proofs.issue(kStart + i * 60000 / DiscoveryProofs::kMaxProofs));
    EXPECT_EQ(std::set<std::string>(issued.begin(), issued.end()).size(), issued.size());
    const uint64_t full = kStart + 60000;

    // The budget is spent: nothing more is issued, and what was issued stays good.
    EXPECT_EQ(failureOf([&] { proofs.issue(full); }), kDiscoveryProofBudgetExceeded);
    EXPECT_EQ(proofs.size(), DiscoveryProofs::kMaxProofs);
    EXPECT_TRUE(proofs.consume(issued[100], full));

    // A proof used makes room for exactly one more.
    EXPECT_NO_THROW(proofs.issue(full));
    EXPECT_EQ(failureOf([&] { proofs.issue(full); }), kDiscoveryProofBudgetExceeded);

    // Expired proofs are dropped first: once the oldest ten have expired there is room for ten.
    const uint64_t tenExpired =
        kStart + 9 * 60000 / DiscoveryProofs::kMaxProofs + DiscoveryProofs::kLifetimeMs;
    for (int i = 0; i < 10; ++i)
        EXPECT_NO_THROW(proofs.issue(tenExpired)) << i;
    EXPECT_EQ(failureOf([&] { proofs.issue(tenExpired); }), kDiscoveryProofBudgetExceeded);
    EXPECT_FALSE(proofs.consume(issued[0], tenExpired));
    EXPECT_TRUE(proofs.consume(issued[10], tenExpired));

    proofs.clear();
    EXPECT_EQ(proofs.size(), 0u);
    EXPECT_FALSE(proofs.consume(issued[11], tenExpired));
}

}  // namespace
}  // namespace qb

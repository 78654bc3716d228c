/*
 * Tests firewallSpec's name and rule fields, and the order in which FirewallRuleLease calls apply.
 * Lambdas record or count the calls in place of a real firewall, and throw on chosen removals or
 * adds. The final check uses the platform's default apply with the real executable path.
 */
#include "direct/firewall_lease.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

TEST(FirewallSpecTest, OneNamePerExecutableAndTheRuleFields) {
    const NativeFirewallSpec spec = firewallSpec("/opt/Quillbeam/bin/qb-host", 52755);
    EXPECT_EQ(spec.name.rfind("Quillbeam Native Direct LAN ", 0), 0u);
    // 28 is the length of the fixed prefix, so the rest should be exactly the hash digits.
    const std::string digits = spec.name.substr(28);
    ASSERT_EQ(digits.size(), 16u);
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(spec.applicationPath, "/opt/Quillbeam/bin/qb-host");
    EXPECT_EQ(spec.description, "Temporäre direkte Lumenoria-LAN-Verbindungen");
    EXPECT_EQ(spec.localPorts, "52755");
    EXPECT_EQ(spec.protocol, 6u);
    EXPECT_EQ(spec.profiles, 3u);
    EXPECT_EQ(spec.direction, 1u);
    EXPECT_EQ(spec.action, 1u);
    EXPECT_FALSE(spec.edgeTraversal);
    EXPECT_TRUE(spec.enabled);

    // The name follows the path, case aside.
    EXPECT_EQ(firewallSpec("/OPT/quillbeam/BIN/qb-host", 52755).name, spec.name);
    EXPECT_NE(firewallSpec("/home/ann/qb-host", 52755).name, spec.name);

    EXPECT_EQ(failureOf([] { firewallSpec("", 52755); }), "Invalid protocol data");
    // 32,768 is one byte over the limit.
    EXPECT_EQ(failureOf([] { firewallSpec(std::string(32768, 'a'), 52755); }),
              "Invalid protocol data");
    // Ports just outside 1 to 65,535 are refused, at both ends.
    EXPECT_EQ(failureOf([] { firewallSpec("/x", 0); }), "Invalid protocol data");
    EXPECT_EQ(failureOf([] { firewallSpec("/x", 65536); }), "Invalid protocol data");
}

struct Call {
    std::string name;
    bool add;
};

TEST(FirewallLeaseTest, StaleRuleRemovedFirstThenAddedAndRemovedWithTheLease) {
    std::vector<Call> calls;
    // Starts true, so create's first removal throws and the test shows create swallows it. It is
    // set to false before the lease ends.
    bool failRemove = true;  // no stale rule: its removal fails, which is fine
    FirewallApply apply = [&](const NativeFirewallSpec& spec, bool add) {
        calls.push_back({spec.name, add});
        if (!add && failRemove)
            throw std::runtime_error("no such rule");
    };
    auto lease = FirewallRuleLease::create(52755, false, apply, "/usr/bin/qb");
    ASSERT_NE(lease, nullptr);
    // Exactly one removal, then one add.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].add);
    EXPECT_TRUE(calls[1].add);
    EXPECT_EQ(calls[0].name, lease->spec().name);
    // Set to false so the destructor's removal succeeds. The test then checks the recorded call.
    failRemove = false;
    lease.reset();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].add);
    // The rule removed at the end has the same name as the one added.
    EXPECT_EQ(calls[2].name, calls[1].name);
}

TEST(FirewallLeaseTest, NoLeaseWhenNotNeededOrNotAllowed) {
    int calls = 0;
    FirewallApply counting = [&](const NativeFirewallSpec&, bool) { ++calls; };
    EXPECT_EQ(FirewallRuleLease::create(52755, true, counting, "/usr/bin/qb"), nullptr);
    EXPECT_EQ(FirewallRuleLease::create(52756, false, counting, "/usr/bin/qb"), nullptr);
    // Neither a loopback-only listener nor a port other than 52755 reaches apply.
    EXPECT_EQ(calls, 0);

    // A host without the right to change the firewall runs without the rule.
    FirewallApply refusing = [&](const NativeFirewallSpec&, bool add) {
        ++calls;
        if (add)
            throw std::runtime_error("access denied");
    };
    EXPECT_EQ(FirewallRuleLease::create(52755, false, refusing, "/usr/bin/qb"), nullptr);
    // Two calls: the stale-rule removal succeeded and the add threw, so create returned no lease.
    EXPECT_EQ(calls, 2);
    // firewallSpec rejects the empty path inside create's try block, so this gives no lease
    // either.
    EXPECT_EQ(FirewallRuleLease::create(52755, false, counting, ""), nullptr);

    // The platform's own apply changes nothing and so always "succeeds".
    EXPECT_NE(FirewallRuleLease::create(52755, false, defaultFirewallApply(), executablePath()),
              nullptr);
}

}  // namespace
}  // namespace qb

/*
 * Turns an adapter list into the networks and addresses a network search probes. Every adapter's
 * addresses are first gathered as the host's own. Each eligible adapter's private addresses are
 * then widened to their network, listed once, and walked host by host into targets. Caps on
 * adapters, networks and targets stop the walk early, and targets are deduplicated across
 * overlapping networks.
 */
#include "netsearch/search_plan.h"

#include <algorithm>
#include <unordered_set>

namespace qb::netsearch {
namespace {

bool isPrivate(uint32_t address) {
    // Tests the top 8, 12 and 16 bits; (172 << 4) | 1 is 0xAC1, the first 12 bits of 172.16.0.0.
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) ||
           (address >> 16) == ((192u << 8) | 168u);
}

}  // namespace

std::string ipv4Text(uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFFu);
        if (shift != 0)
            out += '.';
    }
    return out;
}

SearchPlan buildSearchPlan(const std::vector<AdapterEntry>& adapters) {
    std::unordered_set<uint32_t> own;
    for (const AdapterEntry& adapter : adapters) {
        for (const AdapterAddress& entry : adapter.addresses)
            own.insert(entry.address);
    }
    SearchPlan plan;
    std::unordered_set<uint32_t> taken;
    size_t eligibleSeen = 0;
    for (const AdapterEntry& adapter : adapters) {
        if (!adapter.eligible)
            continue;
        // The ninth eligible adapter ends the plan.
        if (++eligibleSeen > kMaxSearchAdapters)
            break;
        for (const AdapterAddress& entry : adapter.addresses) {
            if (plan.networks.size() >= kMaxSearchNetworks)
                return plan;
            if (!isPrivate(entry.address))
                continue;
            const uint32_t prefix = std::clamp<uint32_t>(entry.prefixLength, 24, 30);
            const uint32_t hostMask = (1u << (32 - prefix)) - 1u;
            const uint32_t network = entry.address & ~hostMask;
            std::string text = ipv4Text(network);
            text += '/';
            text += std::to_string(prefix);
            if (std::find(plan.networks.begin(), plan.networks.end(), text) != plan.networks.end())
                continue;
            plan.networks.push_back(std::move(text));
            const uint32_t broadcast = network | hostMask;
            for (uint32_t address = network + 1;
                 address < broadcast && plan.targets.size() < kMaxSearchTargets; ++address) {
                if (own.count(address) != 0 || !taken.insert(address).second)
                    continue;
                plan.targets.push_back(ipv4Text(address));
            }
        }
    }
    return plan;
}

}  // namespace qb::netsearch

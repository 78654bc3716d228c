// The network search's plan: which private IPv4 networks of the host's own adapters are scanned
// and which addresses in them are probed. A pure function over an adapter list, so that every
// rule is checked without touching a real adapter.
//
// Threading: free functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::netsearch {

// One IPv4 unicast address of an adapter, in host byte order, with its on-link prefix length.
struct AdapterAddress {
    uint32_t address = 0;
    uint8_t prefixLength = 0;
};

// One network adapter, in the order the platform lists them.
struct AdapterEntry {
    // Up, and Ethernet or IEEE 802.11 wireless.
    bool eligible = false;
    std::vector<AdapterAddress> addresses;
};

struct SearchPlan {
    // "a.b.c.d/len" texts; at most 4, no duplicates.
    std::vector<std::string> networks;
    // Dotted-decimal addresses; at most 1,024, no duplicates, never one of the host's own.
    std::vector<std::string> targets;
};

inline constexpr size_t kMaxSearchNetworks = 4;
inline constexpr size_t kMaxSearchTargets = 1024;
inline constexpr size_t kMaxSearchAdapters = 8;

// The addresses of every adapter are the host's own and never probed. The first 8 eligible
// adapters give networks from their addresses in 10/8, 172.16/12 and 192.168/16: the prefix is
// clamped to 24..30, the network listed once; its addresses between the network and the broadcast
// address become targets while fewer than 1,024 are planned. The plan ends at 4 networks.
SearchPlan buildSearchPlan(const std::vector<AdapterEntry>& adapters);

// "a.b.c.d" of an address in host byte order.
std::string ipv4Text(uint32_t address);

}  // namespace qb::netsearch

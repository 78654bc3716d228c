// The search's adapter list on Linux, from getifaddrs alone: the link entries (AF_PACKET) give each
// adapter's flags and link-layer type, the AF_INET entries its addresses and netmasks. Ethernet and
// 802.11 adapters both have the Ethernet link-layer type (ARPHRD_ETHER). Unlike /sys/class/net,
// which shows the network namespace that mounted it, this answers for the caller's own namespace.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "netsearch/network_search.h"

namespace qb::netsearch {

std::vector<AdapterEntry> enumerateSearchAdapters(
    const std::optional<std::vector<std::string>>& only) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw std::runtime_error(kAdapterEnumerationFailed);
    std::vector<std::string> names;
    std::vector<AdapterEntry> adapters;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_name == nullptr)
            continue;
        const size_t index = static_cast<size_t>(
            std::find(names.begin(), names.end(), item->ifa_name) - names.begin());
        if (index == names.size()) {
            names.emplace_back(item->ifa_name);
            adapters.emplace_back();
        }
        AdapterEntry& adapter = adapters[index];
        if (item->ifa_addr == nullptr)
            continue;
        if (item->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            const bool up = (item->ifa_flags & IFF_UP) != 0 && (item->ifa_flags & IFF_RUNNING) != 0;
            const bool named =
                !only || std::find(only->begin(), only->end(), names[index]) != only->end();
            adapter.eligible = up && named && link->sll_hatype == ARPHRD_ETHER;
            continue;
        }
        if (item->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        uint32_t mask = 0;
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
        adapter.addresses.push_back(
            {ntohl(address->sin_addr.s_addr), static_cast<uint8_t>(std::popcount(mask))});
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace qb::netsearch

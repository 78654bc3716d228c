// The search's adapter list on Linux: getifaddrs for the adapters, their flags and their IPv4
// addresses with netmasks; the interface type from /sys/class/net.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "netsearch/network_search.h"
#include "sysinfo/system_information.h"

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
        const auto known = std::find(names.begin(), names.end(), item->ifa_name);
        AdapterEntry* adapter = nullptr;
        if (known == names.end()) {
            names.emplace_back(item->ifa_name);
            adapters.emplace_back();
            adapter = &adapters.back();
            const uint32_t type = sysinfo::adapterType(names.back());
            const bool up = (item->ifa_flags & IFF_UP) != 0 && (item->ifa_flags & IFF_RUNNING) != 0;
            const bool named =
                !only || std::find(only->begin(), only->end(), names.back()) != only->end();
            adapter->eligible = up && named && (type == 6 || type == 71);
        } else {
            adapter = &adapters[static_cast<size_t>(known - names.begin())];
        }
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        uint32_t mask = 0;
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
        adapter->addresses.push_back(
            {ntohl(address->sin_addr.s_addr), static_cast<uint8_t>(std::popcount(mask))});
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace qb::netsearch

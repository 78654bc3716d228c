// The network search: on a viewer's request, the host probes every address of its private IPv4
// networks (see search_plan.h) with the direct listener's discovery exchange on TCP 52755, sorts
// the hosts that answered by computer name in the user's collation (sort_collator.h) and reports
// them as JSON (search_report.h).
//
// Threading: collectNetworkSearch blocks its caller (the data session's worker) until the search
// ends; it runs up to 32 worker threads and joins every one of them on every path. `stop` is read
// by the calling thread only, at the start, every 10 ms while the workers run, and at the end; the
// probes see it through the search's own stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "direct/direct_handshake.h"
#include "netsearch/search_plan.h"
#include "netsearch/search_report.h"

namespace qb::netsearch {

inline constexpr const char* kNetworkSearchCancelled = "Network search cancelled";
inline constexpr const char* kAdapterEnumerationFailed = "Network adapter enumeration failed";

inline constexpr size_t kMaxSearchWorkers = 32;
inline constexpr uint64_t kSearchBudgetMs = 35000;
inline constexpr uint64_t kProbeBudgetMs = 1200;

struct SearchOptions {
    // When set, only the adapters named here can be eligible; the addresses of the others still
    // count as the host's own. Unset: every adapter that is up and Ethernet or wireless.
    std::optional<std::vector<std::string>> onlyInterfaces;
    // The whole search's budget from the start of the scan.
    uint64_t budgetMs = kSearchBudgetMs;
    // The user's collation locale; empty: userSortLocale().
    std::string localeName;
};

// The report of a search of the host's networks. Failures: "Invalid protocol data" (the locale),
// "Network adapter enumeration failed", "Network search cancelled" (`stop` set, or the budget
// spent: never a partial report), the collator's failures (sort_collator.h), and a failure other
// than a runtime error captured from a worker.
std::string collectNetworkSearch(const std::atomic<bool>& stop, const SearchOptions& options = {});

// The host's adapters in the platform's order (Linux: getifaddrs). Eligible: up and running, with
// the Ethernet link-layer type (Ethernet and 802.11 adapters), and named in `only` when given.
// "Network adapter enumeration failed" when the list cannot be read.
std::vector<AdapterEntry> enumerateSearchAdapters(
    const std::optional<std::vector<std::string>>& only);

// Probes one address with the discovery exchange within `deadlineMs` (monotonic): the host, or
// nothing when nothing listens there. Failures only skip the address (see probeDirectHost).
std::optional<SearchHost> probeSearchHost(const std::string& address, const std::atomic<bool>& stop,
                                          uint64_t deadlineMs);

// The search's record of a host that answered at `address`: its locator, computer name and
// version. The discovery proof is not kept (it is wiped here).
SearchHost searchHostFrom(const std::string& address, DiscoveryRecord record);

// Sorts stably by computer name, or by the address where there is none, in the collator's order.
class SortCollator;
void sortSearchHosts(std::vector<SearchHost>& hosts, const SortCollator& collator);

}  // namespace qb::netsearch

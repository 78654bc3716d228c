// The network search's result and its JSON report, the text a SearchResponse carries:
// {"CompletedUtc":...,"AddressesChecked":N,"DurationMilliseconds":N,"ScannedNetworks":[...],
//  "Hosts":[{"Address":...,"Locator":...,"ComputerName":...|null,"Version":...|null}],
//  "Error":null|"search_failed"}.
//
// Threading: free functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::netsearch {

inline constexpr size_t kMaxSearchHosts = 256;

// One host that answered the discovery exchange.
struct SearchHost {
    std::string address;  // the probed address, dotted decimal
    std::string locator;  // at most 128 bytes
    std::optional<std::string> computerName;
    std::optional<std::string> version;
};

struct SearchResult {
    uint64_t addressesChecked = 0;  // the plan's targets, probed or not
    uint64_t durationMs = 0;
    std::vector<std::string> scannedNetworks;
    std::vector<SearchHost> hosts;  // sorted, at most 256
};

// The report, completed at `completedUnixMs` (Unix milliseconds, UTC).
std::string searchReportJson(const SearchResult& result, int64_t completedUnixMs);
// The failure form: no networks, no hosts, "Error":"search_failed".
std::string searchFailureJson(int64_t completedUnixMs);
// Both at the current time.
std::string searchReportJson(const SearchResult& result);
std::string searchFailureJson();

}  // namespace qb::netsearch

/*
 * Renders a search result as its JSON report. The failure form is the same report over an empty
 * result, so its counts are zero and its lists empty, with the error field set instead of null.
 * The overloads without a time stamp the report with the current clock.
 */
#include "netsearch/search_report.h"

#include "core/clock.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::netsearch {
namespace {

std::string report(const SearchResult& result, int64_t completedUnixMs, bool failed) {
    JsonArrayWriter hosts;
    // Each host becomes one object, with its optional name and version written as null when
    // absent.
    for (const SearchHost& host : result.hosts) {
        hosts.object(JsonWriter()
                         .str("Address", host.address)
                         .str("Locator", host.locator)
                         .strOrNull("ComputerName", host.computerName)
                         .strOrNull("Version", host.version));
    }
    JsonWriter out;
    out.str("CompletedUtc", formatUtcTimestamp(completedUnixMs))
        .num("AddressesChecked", static_cast<int64_t>(result.addressesChecked))
        .num("DurationMilliseconds", static_cast<int64_t>(result.durationMs))
        .strings("ScannedNetworks", result.scannedNetworks)
        .array("Hosts", hosts);
    // Error is written in both branches, so the field is present in every report.
    if (failed)
        out.str("Error", "search_failed");
    else
        out.null("Error");
    return out.done();
}

}  // namespace

std::string searchReportJson(const SearchResult& result, int64_t completedUnixMs) {
    return report(result, completedUnixMs, false);
}

std::string searchFailureJson(int64_t completedUnixMs) {
    return report(SearchResult{}, completedUnixMs, true);
}

std::string searchReportJson(const SearchResult& result) {
    return searchReportJson(result, unixMillisNow());
}

std::string searchFailureJson() {
    return searchFailureJson(unixMillisNow());
}

}  // namespace qb::netsearch

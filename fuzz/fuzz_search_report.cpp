// What the network search makes of its neighbours' discovery answers: each line of the input is
// one answer; the hosts that answered are sorted in the search's collation and written as the
// report. Sorting never fails; the report must parse again and list every host once, in an order
// the collator agrees with.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "netsearch/network_search.h"
#include "netsearch/sort_collator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qb::netsearch::SortCollator collator("en-US");
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    qb::netsearch::SearchResult result;
    for (uint32_t line = 0; !rest.empty() && line < 64; ++line) {
        const size_t end = rest.find('\n');
        const std::string_view answer = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string address = "10.0.0.";
        address += std::to_string(line + 1);
        try {
            result.hosts.push_back(
                qb::netsearch::searchHostFrom(address, qb::parseDiscoveryAnswer(answer)));
        } catch (const std::runtime_error&) {
        }
    }
    // Names come out of the JSON parser as well-formed UTF-8: no answer can fail the sort (and
    // with it the whole search).
    qb::netsearch::sortSearchHosts(result.hosts, collator);
    const auto key = [](const qb::netsearch::SearchHost& host) {
        return qb::utf8ToWide(host.computerName ? *host.computerName : host.address);
    };
    for (size_t i = 1; i < result.hosts.size(); ++i) {
        if (collator.less(key(result.hosts[i]), key(result.hosts[i - 1])))
            __builtin_trap();
    }
    const qb::Json report =
        qb::parseJson(qb::netsearch::searchReportJson(result, 0), {1u << 24, 8});
    const qb::Json& hosts = qb::member(report, "Hosts");
    if (hosts.items.size() != result.hosts.size())
        __builtin_trap();
    for (size_t i = 0; i < hosts.items.size(); ++i) {
        const qb::Json& name = qb::member(hosts.items[i], "ComputerName");
        const auto& expected = result.hosts[i].computerName;
        if ((name.kind == qb::JsonKind::Null) != !expected ||
            (expected && name.text != *expected) ||
            qb::member(hosts.items[i], "Locator").text != result.hosts[i].locator)
            __builtin_trap();
    }
    return 0;
}

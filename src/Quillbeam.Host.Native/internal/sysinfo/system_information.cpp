// The report's portable rules.
#include <cstdio>
#include <map>

#include "sysinfo/system_information.h"

namespace qb::sysinfo {

// Example: 90,061,500 ms is 90,061 s, which gives days 1, hours 25 % 24 = 1, minutes 1501 % 60 =
// 1, seconds 1 and fraction 500 × 10,000, so "1.01:01:01.5000000". Days are not padded, and the
// fraction never exceeds 9,990,000, which fits in seven digits.
std::string formatUptime(uint64_t milliseconds) {
    const uint64_t seconds = milliseconds / 1000;
    char out[64];
    std::snprintf(out, sizeof out, "%llu.%02llu:%02llu:%02llu.%07llu",
                  static_cast<unsigned long long>(seconds / 86400),
                  static_cast<unsigned long long>(seconds / 3600 % 24),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60),
                  static_cast<unsigned long long>(milliseconds % 1000 * 10000));
    return out;
}

// Folds case for ASCII letters only. ("ACME", "acme") gives ACME, ("A", "B") gives "A B", and two
// empty inputs give an empty string.
std::string joinValues(std::string_view first, std::string_view second) {
    const auto equalIgnoringCase = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    };
    if (!first.empty() && !second.empty() && !equalIgnoringCase(first, second))
        return std::string(first) + " " + std::string(second);
    return std::string(first.empty() ? second : first);
}

uint32_t logicalProcessorCount(uint32_t affinityCount, std::optional<int64_t> quota,
                               int64_t period) {
    uint32_t count = affinityCount;
    if (quota && *quota > 0 && period > 0) {
        // Rounds quota/period up, so a quota of 150000 over a period of 100000 gives 2. A quota
        // can only lower the affinity count, and a count of zero is raised to 1.
        const int64_t capped = (*quota + period - 1) / period;
        if (capped < count)
            count = static_cast<uint32_t>(capped);
    }
    return count == 0 ? 1 : count;
}

std::string interfaceTypeName(uint32_t type) {
    static const std::map<uint32_t, const char*> kNames = {
        {1, "Unknown"},
        {6, "Ethernet"},
        {9, "TokenRing"},
        {15, "Fddi"},
        {20, "BasicIsdn"},
        {21, "PrimaryIsdn"},
        {23, "Ppp"},
        {26, "Ethernet3Megabit"},
        {28, "Slip"},
        {37, "Atm"},
        {48, "GenericModem"},
        {62, "FastEthernetT"},
        {63, "Isdn"},
        {69, "FastEthernetFx"},
        {71, "Wireless80211"},
        {94, "AsymmetricDsl"},
        {95, "RateAdaptDsl"},
        {96, "SymmetricDsl"},
        {97, "VeryHighSpeedDsl"},
        {114, "IPOverAtm"},
        {117, "GigabitEthernet"},
        {131, "Tunnel"},
        {143, "MultiRateSymmetricDsl"},
        {144, "HighPerformanceSerialBus"},
        {237, "Wman"},
        {243, "Wwanpp"},
        {244, "Wwanpp2"},
    };
    // The table is built once, on the first call. An unlisted number such as 999 comes back as
    // "999".
    const auto found = kNames.find(type);
    return found != kNames.end() ? found->second : std::to_string(type);
}

}  // namespace qb::sysinfo

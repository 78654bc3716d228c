// The system information report the viewer can ask for on the data channel: identity, operating
// system, hardware, memory, uptime, time zone, drives, network adapters and displays, as one JSON
// object with its members in a fixed order. Collect() runs on the data channel's worker thread;
// the helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/displays.h"

namespace qb::sysinfo {

// Days "." hours ":" minutes ":" seconds "." seven fraction digits (milliseconds × 10,000).
std::string formatUptime(uint64_t milliseconds);
// Both when they differ (ignoring ASCII case), joined by a space; otherwise the non-empty one.
std::string joinValues(std::string_view first, std::string_view second);
// The processors the process may use (at least 1), capped by a CPU quota of `quota` out of every
// `period` microseconds when one is set.
uint32_t logicalProcessorCount(uint32_t affinityCount, std::optional<int64_t> quota,
                               int64_t period);
// The adapter type name of an interface type number ("Ethernet" for 6, the decimal text for
// numbers without a name).
std::string interfaceTypeName(uint32_t type);

// The platform's display list; may throw (the report then lists no displays).
using DisplayLister = std::function<std::vector<DisplayTarget>()>;

// Collects the report as JSON text without white space. Throws when the system cannot be read at
// all; missing optional values are written as empty strings or zeros.
std::string collectSystemInformation(const DisplayLister& displays);

}  // namespace qb::sysinfo

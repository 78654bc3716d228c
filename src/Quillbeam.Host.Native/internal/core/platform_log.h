// One-line entries in the platform's application log (syslog, ident "QuillbeamNativeHost"), written
// by a few components beside the diagnostic queue. The log is opened and closed for every line.
// Thread-safe; never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace qb {

struct PlatformLogValue {
    const char* name;
    uint64_t value;
};

// {"component":"native_capture","event":NAME,"fields":{"observed_unix_ms":T,"process":P,...}}
std::string platformLogLine(const char* event, std::initializer_list<PlatformLogValue> values);

// The capture worker's fixed state line.
std::string captureWorkerStateLine(uint32_t state, uint32_t error, int64_t observedUnixMs);

// Writes one line (informational) to the platform log.
void writePlatformLog(const std::string& line) noexcept;

}  // namespace qb

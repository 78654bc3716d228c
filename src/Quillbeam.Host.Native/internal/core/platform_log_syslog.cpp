/*
 * Builds the JSON lines for the platform log and writes each one to syslog, opening and closing
 * the log around every line.
 */
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "core/clock.h"
#include "core/json.h"
#include "core/platform_log.h"

namespace qb {

std::string platformLogLine(const char* event, std::initializer_list<PlatformLogValue> values) {
    std::string line = R"({"component":"native_capture","event":)";
    // Names are quoted with quoteJson; values are written as bare unsigned decimal numbers.
    line += quoteJson(event);
    line += R"(,"fields":{"observed_unix_ms":)";
    line += std::to_string(unixMillisNow());
    line += R"(,"process":)";
    line += std::to_string(static_cast<uint64_t>(getpid()));
    for (const PlatformLogValue& value : values) {
        line += ',';
        line += quoteJson(value.name);
        line += ':';
        line += std::to_string(value.value);
    }
    line += "}}";
    return line;
}

std::string captureWorkerStateLine(uint32_t state, uint32_t error, int64_t observedUnixMs) {
    char buffer[192];
    std::snprintf(buffer, sizeof buffer,
                  "{\"event\":\"capture_worker_state\",\"component\":\"native_capture\","
                  "\"fields\":{\"state\":%u,\"error\":%u,\"observed_unix_ms\":%lld}}",
                  state, error, static_cast<long long>(observedUnixMs));
    return buffer;
}

void writePlatformLog(const std::string& line) noexcept {
    // The ident must outlive closelog(); a string literal does.
    openlog("QuillbeamNativeHost", LOG_PID | LOG_NDELAY, LOG_USER);
    // The line goes through "%s", so a percent sign in it is printed rather than read as a format
    // directive.
    syslog(LOG_INFO, "%s", line.c_str());
    closelog();
}

}  // namespace qb

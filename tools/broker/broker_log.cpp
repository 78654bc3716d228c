/*
 * Writes structured log events as single JSON lines to stderr, and a mutex keeps concurrent lines
 * whole. The quiet flag is an atomic that other code reads through logQuiet. printableForLog
 * replaces non-printable bytes with "?" and truncates.
 */
#include "broker_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "core/json.h"

namespace qb::broker {
namespace {

std::atomic<bool> gQuiet{false};
std::mutex gLogLock;

}  // namespace

void setLogQuiet(bool quiet) {
    gQuiet = quiet;
}
bool logQuiet() {
    return gQuiet;
}

void logEvent(std::string_view event, std::string_view members) {
    std::string line =
        "{\"unixMs\":" + std::to_string(unixMillisNow()) + ",\"event\":" + quoteJson(event);
    // "{}" adds nothing. Otherwise the outer braces are stripped, e.g. {"a":1} appends "a":1 after
    // a comma.
    if (members.size() > 2) {
        line += ',';
        line.append(members.substr(1, members.size() - 2));
    }
    line += "}\n";
    std::lock_guard lock(gLogLock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string printableForLog(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (char c : text.substr(0, maxBytes)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

}  // namespace qb::broker

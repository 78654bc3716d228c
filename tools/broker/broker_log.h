// Structured log lines of qb-broker: one JSON object per line on stderr, each with "unixMs" and
// "event". Callers pass members composed with JsonWriter; no secret (token, key, proof, body) is
// ever passed here. Thread-safe: one line is written at a time.
#pragma once

#include <string>
#include <string_view>

namespace qb::broker {

// Suppresses per-request lines ("http"); start, stop and failures are always written.
void setLogQuiet(bool quiet);
bool logQuiet();

// Writes {"unixMs":...,"event":event,<members>} and a line feed. `members` is either empty or a
// JSON object text whose members are appended ("{...}" as JsonWriter::done returns it).
void logEvent(std::string_view event, std::string_view members = {});

// Printable ASCII only, at most maxBytes: peer-controlled texts (paths, addresses) pass through
// this before they are logged.
std::string printableForLog(std::string_view text, size_t maxBytes = 256);

}  // namespace qb::broker

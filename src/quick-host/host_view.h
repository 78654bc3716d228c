// What the window shows for a host status: the status line (German; translate() makes it English),
// which buttons are visible, and the failure text composed from the host's diagnostic events.
// Pure functions over the control interface's records, so every state can be checked without a
// running host.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillbeam/host.h"

namespace qb::quick {

// The fields of one diagnostic event line that the window uses.
struct HostEvent {
    QString name;
    uint32_t state = 0;
    uint32_t error = 0;
};

// Reads one event line of nextHostEvent. Nothing for "null", malformed JSON, or a line whose
// "event" is not a text or whose "fields" lack "state" and "error" as unsigned 32-bit integers.
std::optional<HostEvent> parseHostEvent(std::string_view line);

// The failure text for a failed run: the stage the run failed in, its HTTP status (0 when the
// failure was not an HTTP failure) and the conflict kind the broker reported (0 none, 1 the ID
// is already online, 2 it belongs to another device identity).
QString failureText(uint32_t stage, uint32_t httpStatus, uint32_t conflictKind);

// Follows the event stream of one host and keeps the failure text of its last failed run:
// "starting" forgets it, "host_failed_conflict" notes the conflict kind for the stage event that
// follows it, "host_failed_stage" composes the text.
class FailureReport {
public:
    void take(const HostEvent& event);
    // German; empty when no failure was reported since the last start.
    const QString& text() const { return text_; }

private:
    QString text_;
    uint32_t conflictKind_ = 0;
};

// The consent question for the requested capabilities.
QString consentPrompt(uint32_t requestedCapabilities);

// The status line; `failure` is the FailureReport's text (used in state 7).
QString statusLine(const HostStatus& status, const QString& failure);

struct ControlsShown {
    bool start = false;        // sharing is not active
    bool stop = false;         // sharing is active
    bool decision = false;     // allow and deny: a viewer awaits consent
    bool stopControl = false;  // connected, control not stopped, no request pending
};
ControlsShown controlsFor(const HostStatus& status);

}  // namespace qb::quick

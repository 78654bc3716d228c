// qb-desktop-service: the reference desktop service for Linux. It runs as root, listens on the
// secure-attention and locked-desktop sockets and serves the protocols' service side: secure
// attention becomes an action of the login manager (locking the sessions, or a program of the
// administrator's choice), and the locked-desktop bridge captures and operates the greeter's X
// display with the host's own X11 capture and input backends.
//
// Only the programs the administrator names may connect (checked through SO_PEERCRED and
// /proc/PID/exe); any other peer is closed before a byte is read.
//
// Threading: one accepting thread per socket and one thread per connection (at most
// kMaxConnections at once); stop() may be called from any thread (a signal handler sets the flag
// through requestStop()).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qb::desktop_service {

struct ServiceOptions {
    std::string socketDir = "/run/quillbeam";
    // The greeter's X display (DISPLAY syntax); empty: the bridge refuses to open.
    std::string display;
    std::string xauthority;
    // The programs allowed to connect (absolute paths); none: nobody may.
    std::vector<std::string> clientPrograms;
    // "lock": `loginctl lock-sessions`; "none": secure attention is not available; an absolute
    // path: that program, run without arguments.
    std::string secureAttention = "lock";
};

// The options from the command line; throws std::invalid_argument with the reason.
ServiceOptions parseOptions(int argc, char** argv);

// Serves until the stop flag is set. Returns the process exit code (0 after a stop, 1 when the
// sockets could not be set up).
int runService(const ServiceOptions& options, const std::atomic<bool>& stop);

}  // namespace qb::desktop_service

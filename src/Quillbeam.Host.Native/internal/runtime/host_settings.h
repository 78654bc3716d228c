// Host settings that the configuration record does not carry. Read once when a host is created,
// from QUILLBEAM_* environment variables; every one is safe when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/prelogon.h"

namespace qb {

struct HostSettings {
    uint32_t transportMode = 0;   // QUILLBEAM_TRANSPORT_MODE (0-11)
    uint32_t captureQuality = 1;  // QUILLBEAM_CAPTURE_QUALITY (1-4)
    std::string displayName;      // QUILLBEAM_MONITOR: RandR monitor shown first
    // QUILLBEAM_ALLOW_LOOPBACK=1: loopback addresses as direct-path candidates. Handed to the
    // transport, which has no direct path to offer them on yet.
    bool allowLoopback = false;
    bool syntheticDisplays = false;  // QUILLBEAM_SYNTHETIC_DISPLAYS=1
    bool syntheticNoise = false;     // QUILLBEAM_SYNTHETIC_NOISE=1
    // QUILLBEAM_NO_LOCAL_CLIPBOARD=1: sessions never read nor write the local clipboard.
    bool noLocalClipboard = false;
    // QUILLBEAM_BROKER_CA_FILE: a PEM file of further trust anchors for the broker and relay
    // (the bundled local broker's self-made certificate); the system's anchors stay trusted.
    std::string brokerCaFile;
    // QUILLBEAM_TUNNELS_WITHOUT_ASKING=1: a tunnel's port is allowed without asking the user.
    bool tunnelsWithoutAsking = false;
    // QUILLBEAM_DIRECT_LOOPBACK_ONLY=1: the direct LAN listener binds 127.0.0.1 only (tests and
    // trials on one machine).
    bool directLoopbackOnly = false;
    // QUILLBEAM_DIRECT_PORT: the direct LAN listener's port, 0 for any free one (tests).
    uint32_t directPort = 52755;
    // QUILLBEAM_SEARCH_INTERFACES: the only adapters (comma-separated names; empty: none) the
    // network search may scan (tests, which name their own namespaces' adapters). Unset: every
    // adapter that is up and Ethernet or wireless.
    std::optional<std::vector<std::string>> searchInterfaces;
    // The desktop service: QUILLBEAM_SERVICE_SOCKET_DIR names the folder of its two sockets
    // (default /run/quillbeam), QUILLBEAM_SERVICE_PROGRAM the program the service must run.
    prelogon::ServiceEndpoints service;
    // QUILLBEAM_SESSION_STATE_FILE: the login manager's state file of the desktop session, whose
    // ACTIVE=0 says another session (the greeter) has the screen; default
    // /run/systemd/sessions/$XDG_SESSION_ID; empty: the desktop is never locked.
    std::string sessionStateFile;

    static HostSettings fromEnvironment();
};

}  // namespace qb

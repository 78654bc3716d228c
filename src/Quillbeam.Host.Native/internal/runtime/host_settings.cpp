/*
 * Builds HostSettings from QUILLBEAM_* variables and XDG_SESSION_ID. It starts from the struct's
 * defaults and overrides a field only when its variable is set. Flags go through flag(), numbers
 * through bounded(), and strings are copied as given, so a malformed number falls back to the
 * default instead of failing.
 */
#include "runtime/host_settings.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qb {

namespace {
bool flag(const char* name) {
    const char* value = std::getenv(name);
    // Only the exact text "1" turns a flag on; "true", "yes", "01" or an unset variable leave it
    // off.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A decimal value within [low, high]; anything else keeps `fallback` rather than failing host
// creation.
uint32_t bounded(const char* name, uint32_t low, uint32_t high, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    // A leading minus makes strtoul wrap to a huge value, which the upper bound then rejects.
    const unsigned long value = std::strtoul(text, &end, 10);
    // end == text catches empty or digit-less text and *end != '\0' catches trailing text such as
    // "80x". For example, QUILLBEAM_DIRECT_PORT=70000 exceeds 65535 and keeps 52755.
    if (end == text || *end != '\0' || value < low || value > high)
        return fallback;
    // The value is at most high, itself a uint32_t, so the cast cannot truncate.
    return static_cast<uint32_t>(value);
}
}  // namespace

HostSettings HostSettings::fromEnvironment() {
    HostSettings settings;
    settings.transportMode = bounded("QUILLBEAM_TRANSPORT_MODE", 0, 11, settings.transportMode);
    settings.captureQuality = bounded("QUILLBEAM_CAPTURE_QUALITY", 1, 4, settings.captureQuality);
    if (const char* name = std::getenv("QUILLBEAM_MONITOR"))
        settings.displayName = name;
    settings.allowLoopback = flag("QUILLBEAM_ALLOW_LOOPBACK");
    settings.noLocalClipboard = flag("QUILLBEAM_NO_LOCAL_CLIPBOARD");
    settings.syntheticDisplays = flag("QUILLBEAM_SYNTHETIC_DISPLAYS");
    settings.syntheticNoise = flag("QUILLBEAM_SYNTHETIC_NOISE");
    settings.tunnelsWithoutAsking = flag("QUILLBEAM_TUNNELS_WITHOUT_ASKING");
    settings.directLoopbackOnly = flag("QUILLBEAM_DIRECT_LOOPBACK_ONLY");
    settings.directPort = bounded("QUILLBEAM_DIRECT_PORT", 0, 65535, settings.directPort);
    if (const char* names = std::getenv("QUILLBEAM_SEARCH_INTERFACES")) {
        // The list is engaged even when the variable is empty, so "" means no adapters while unset
        // means the default set.
        settings.searchInterfaces.emplace();
        std::string_view rest(names);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            // Empty items are skipped. "eth0,,wlan0," gives eth0 (comma at 4), skips the empty
            // item (comma at 0), then wlan0 (comma at 5), then ends with rest empty.
            if (comma != 0)
                settings.searchInterfaces->emplace_back(rest.substr(0, comma));
            // With no comma left, rest is emptied explicitly, because npos + 1 wraps to 0 and
            // would restart on the same text.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (const char* file = std::getenv("QUILLBEAM_BROKER_CA_FILE"))
        settings.brokerCaFile = file;
    if (const char* folder = std::getenv("QUILLBEAM_SERVICE_SOCKET_DIR")) {
        std::string base = folder;
        // The slash is added even if the folder already ends in one; both socket paths change
        // together or neither does.
        base += "/";
        settings.service.secureAttentionSocket = base + "secure-attention.v1";
        settings.service.lockedDesktopSocket = base + "locked-desktop.v1";
    }
    if (const char* program = std::getenv("QUILLBEAM_SERVICE_PROGRAM"))
        settings.service.serviceExecutable = program;
    // An explicit file wins even when empty, which disables the lock check. Without it, the path
    // is built from the session ID, and with neither it stays empty.
    if (const char* file = std::getenv("QUILLBEAM_SESSION_STATE_FILE")) {
        settings.sessionStateFile = file;
    } else if (const char* id = std::getenv("XDG_SESSION_ID")) {
        settings.sessionStateFile = "/run/systemd/sessions/";
        settings.sessionStateFile += id;
    }
    return settings;
}

}  // namespace qb

#include "runtime/host_settings.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace qb {

namespace {
bool flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}
}  // namespace

HostSettings HostSettings::fromEnvironment() {
    HostSettings settings;
    if (const char* mode = std::getenv("QUILLBEAM_TRANSPORT_MODE")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(mode, &end, 10);
        // An unusable value keeps the default rather than failing host creation.
        if (end != mode && *end == '\0' && value <= 11)
            settings.transportMode = static_cast<uint32_t>(value);
    }
    settings.allowLoopback = flag("QUILLBEAM_ALLOW_LOOPBACK");
    settings.syntheticDisplays = flag("QUILLBEAM_SYNTHETIC_DISPLAYS");
    settings.syntheticNoise = flag("QUILLBEAM_SYNTHETIC_NOISE");
    settings.noLocalClipboard = flag("QUILLBEAM_NO_LOCAL_CLIPBOARD");
    settings.tunnelsWithoutAsking = flag("QUILLBEAM_TUNNELS_WITHOUT_ASKING");
    if (const char* file = std::getenv("QUILLBEAM_BROKER_CA_FILE")) settings.brokerCaFile = file;
    return settings;
}

}  // namespace qb

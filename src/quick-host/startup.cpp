/*
 * Fills the host's configuration record and creates the host, and maps the command line to a
 * broker address and a Startup result. createHostFromArguments checks the argument shape first,
 * then calls createWindowHost, so a bad shape shows the usage text and a rejected address the
 * invalid-address text, both with exit code 2.
 */
#include "startup.h"

#include <cstring>

#include "quillbeam/host.h"
#include "texts.h"
#include "translation.h"

namespace qb::quick {

uint64_t createWindowHost(const std::string& brokerAddress) {
    HostConfig config;
    // Zeroing first leaves every unset field zero and guarantees the URL's terminating NUL.
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities =
        QB_CAPABILITY_VIEW | QB_CAPABILITY_CONTROL | QB_CAPABILITY_CLIPBOARD | QB_CAPABILITY_FILES;
    config.options = QB_OPTION_ADAPTIVE_STREAM;
    // The record holds at most 2047 bytes and a NUL; an address with a NUL of its own would be cut.
    if (brokerAddress.size() >= sizeof config.brokerUrl ||
        brokerAddress.find('\0') != std::string::npos) {
        return 0;
    }
    std::memcpy(config.brokerUrl, brokerAddress.data(), brokerAddress.size());
    uint64_t handle = 0;
    // Any status other than OK gives 0, which callers treat as an unusable address.
    return createHost(&config, &handle) == QB_STATUS_OK ? handle : 0;
}

Startup createHostFromArguments(const std::vector<std::string>& arguments,
                                const ShowMessage& showMessage) {
    const QString caption = translate(text::kProductName);
    Startup startup;
    if (arguments.empty()) {
        startup.brokerAddress = kDefaultBrokerAddress;
    } else if (arguments.size() == 2 && arguments[0] == "--broker") {
        startup.brokerAddress = arguments[1];
    } else {
        showMessage(caption, translate(text::kUsage));
        startup.exitCode = kBadCommandLineExitCode;
        return startup;
    }
    startup.handle = createWindowHost(startup.brokerAddress);
    if (startup.handle == 0) {
        showMessage(caption, translate(text::kInvalidBroker));
        startup.exitCode = kBadCommandLineExitCode;
    }
    return startup;
}

}  // namespace qb::quick

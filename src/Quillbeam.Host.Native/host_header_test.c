/* Compiled as C: the control interface header must be usable from C embedders. */
#include "quillbeam/host.h"

#include <string.h>

uint32_t qbHeaderCheckCreate(const char* url, uint64_t* handle) {
    HostConfig config;
    memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = QB_CAPABILITY_VIEW | QB_CAPABILITY_CONTROL;
    config.options = QB_OPTION_ADAPTIVE_STREAM;
    strncpy(config.brokerUrl, url, sizeof config.brokerUrl - 1);
    return createHost(&config, handle);
}

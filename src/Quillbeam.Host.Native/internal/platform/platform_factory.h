// Picks the host's platform once, when the host is created. Built into the X11 target: the
// portable libraries only ever see the Platform interface.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace qb {

struct PlatformChoice {
    bool syntheticDisplays = false;  // the synthetic platform instead of X11
    bool syntheticNoise = false;     // its pictures are noise
};

std::unique_ptr<Platform> createPlatform(const PlatformChoice& choice);

}  // namespace qb

/*
 * Returns the synthetic platform, passing its noise flag on, when synthetic displays are chosen,
 * and the X11 platform otherwise.
 */
#include "platform/platform_factory.h"

#include "platform/synthetic_platform.h"
#include "platform/x11_platform.h"

namespace qb {

std::unique_ptr<Platform> createPlatform(const PlatformChoice& choice) {
    if (choice.syntheticDisplays)
        return std::make_unique<SyntheticPlatform>(choice.syntheticNoise);
    return std::make_unique<X11Platform>();
}

}  // namespace qb

// Test helpers around the capture worker, shared by the screen and platform tests.
#pragma once

#include <chrono>

#include "screen/capture_producer.h"

namespace qb {

// Takes the next frame from `producer`, waiting up to `limit`; false when none came.
inline bool takeWithin(NativeCaptureProducer& producer, CapturedFrame& frame,
                       std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (producer.take(frame, 50))
            return true;
    }
    return false;
}

}  // namespace qb

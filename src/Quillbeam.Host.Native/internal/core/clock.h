// The host's three clocks: a monotonic millisecond tick for timeouts and intervals, a monotonic
// microsecond clock for measurements, and wall-clock Unix milliseconds for events and wire times.
#pragma once

#include <cstdint>

namespace qb {

// Milliseconds of CLOCK_MONOTONIC; never goes backwards.
uint64_t monotonicMillis() noexcept;
// Microseconds of CLOCK_MONOTONIC.
uint64_t monotonicMicros() noexcept;
// Current UTC wall-clock time in Unix milliseconds.
int64_t unixMillisNow() noexcept;

}  // namespace qb

#include "core/clock.h"

#include <time.h>

namespace qb {

namespace {
struct timespec readClock(clockid_t id) noexcept {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return ts;
}
}  // namespace

uint64_t monotonicMillis() noexcept {
    const auto ts = readClock(CLOCK_MONOTONIC);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t monotonicMicros() noexcept {
    const auto ts = readClock(CLOCK_MONOTONIC);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t unixMillisNow() noexcept {
    const auto ts = readClock(CLOCK_REALTIME);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace qb

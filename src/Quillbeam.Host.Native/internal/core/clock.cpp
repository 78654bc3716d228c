/*
 * Reads CLOCK_MONOTONIC and CLOCK_REALTIME through clock_gettime and implements two Clock
 * variants. The system clock sleeps and waits in real time. ManualClock's waits poll its stored
 * time once per real millisecond, so advance() ends them without notifying anyone. ManualClock
 * counts its active sleepers and waiters with a scoped guard, so a test can tell when a caller is
 * blocked.
 */
#include "core/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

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
    // Sub-millisecond nanoseconds are truncated: 12 s and 345,678,901 ns give 12,345 ms.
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

namespace {

class SystemClock final : public Clock {
public:
    uint64_t nowMicros() const noexcept override { return monotonicMicros(); }
    void sleepUntilMicros(uint64_t deadlineUs) override {
        const uint64_t now = monotonicMicros();
        // A deadline that has already passed returns at once, and the check keeps the unsigned
        // difference from wrapping.
        if (deadlineUs > now)
            std::this_thread::sleep_for(std::chrono::microseconds(deadlineUs - now));
    }
    bool waitUntilMicros(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         uint64_t deadlineUs, const std::function<bool()>& done) override {
        // done() is checked before the deadline, so a condition that already holds returns true
        // even past the deadline; spurious wakeups just loop again.
        for (;;) {
            if (done())
                return true;
            const uint64_t now = monotonicMicros();
            if (now >= deadlineUs)
                return false;
            changed.wait_for(lock, std::chrono::microseconds(deadlineUs - now));
        }
    }
};

// How often a manual clock's waiters look at it again.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

struct CountWaiter {
    // The count rises for the whole scope of the call and falls on any exit, including by
    // exception.
    explicit CountWaiter(std::atomic<int>& count) : count_(count) { ++count_; }
    ~CountWaiter() { --count_; }
    CountWaiter(const CountWaiter&) = delete;
    CountWaiter& operator=(const CountWaiter&) = delete;
    std::atomic<int>& count_;
};

}  // namespace

Clock& systemClock() {
    // One shared instance, created on the first call.
    static SystemClock clock;
    return clock;
}

void ManualClock::sleepUntilMicros(uint64_t deadlineUs) {
    const CountWaiter counted(waiters_);
    while (nowUs_.load() < deadlineUs)
        std::this_thread::sleep_for(kManualPoll);
}

bool ManualClock::waitUntilMicros(std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& changed, uint64_t deadlineUs,
                                  const std::function<bool()>& done) {
    const CountWaiter counted(waiters_);
    for (;;) {
        if (done())
            return true;
        if (nowUs_.load() >= deadlineUs)
            return false;
        // The wait is bounded to one poll, so a move by advance() is seen on the next pass even
        // though nothing notifies changed.
        changed.wait_for(lock, kManualPoll);
    }
}

}  // namespace qb

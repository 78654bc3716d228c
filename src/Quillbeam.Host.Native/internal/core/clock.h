// The host's clocks: a monotonic millisecond tick for timeouts and intervals, a monotonic
// microsecond clock for measurements, and wall-clock Unix milliseconds for events and wire times.
//
// Code whose behaviour depends on time passing (delivery timers, the session loop, the runtime's
// cadence) reads and waits through a Clock it is given: the system's in the product, a
// ManualClock in tests that need long intervals to pass without waiting for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qb {

// Milliseconds of CLOCK_MONOTONIC; never goes backwards.
uint64_t monotonicMillis() noexcept;
// Microseconds of CLOCK_MONOTONIC.
uint64_t monotonicMicros() noexcept;
// Current UTC wall-clock time in Unix milliseconds.
int64_t unixMillisNow() noexcept;

// A monotonic clock to read and to wait on. Thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    virtual uint64_t nowMicros() const noexcept = 0;
    uint64_t nowMillis() const noexcept { return nowMicros() / 1000; }

    // Returns once the clock reads at least `deadlineUs`.
    virtual void sleepUntilMicros(uint64_t deadlineUs) = 0;
    void sleepForMicros(uint64_t us) { sleepUntilMicros(nowMicros() + us); }
    void sleepFor(uint64_t ms) { sleepForMicros(ms * 1000); }

    // With `lock` held on the mutex that guards `done` and that `changed` is notified under:
    // waits until done() holds or the clock reaches `deadlineUs`, and returns done(). Like a
    // condition variable's wait, it releases the lock while waiting.
    virtual bool waitUntilMicros(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& changed, uint64_t deadlineUs,
                                 const std::function<bool()>& done) = 0;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint64_t ms,
                 const std::function<bool()>& done) {
        return waitUntilMicros(lock, changed, nowMicros() + ms * 1000, done);
    }
};

// CLOCK_MONOTONIC, with the waits of the standard library.
Clock& systemClock();

// A clock that stands still until advance() moves it. Waiters notice a move within about a
// millisecond of real time; a waiter whose condition changes is woken by its condition variable
// as usual.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t startMs = 1000000) : nowUs_(startMs * 1000) {}

    uint64_t nowMicros() const noexcept override { return nowUs_.load(); }
    void sleepUntilMicros(uint64_t deadlineUs) override;
    bool waitUntilMicros(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         uint64_t deadlineUs, const std::function<bool()>& done) override;

    void advance(uint64_t ms) { nowUs_ += ms * 1000; }
    // Number of callers waiting or sleeping on this clock now.
    int waiters() const noexcept { return waiters_.load(); }

private:
    std::atomic<uint64_t> nowUs_;
    std::atomic<int> waiters_{0};
};

}  // namespace qb

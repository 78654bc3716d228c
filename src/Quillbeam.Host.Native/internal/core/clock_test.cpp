#include "core/clock.h"

#include <gtest/gtest.h>

#include <future>

namespace qb {
namespace {

using namespace std::chrono_literals;

// Waits (in real time) until `clock` has `count` callers waiting on it.
void awaitWaiters(const ManualClock& clock, int count) {
    const uint64_t end = monotonicMillis() + 10000;
    while (clock.waiters() < count && monotonicMillis() < end)
        std::this_thread::yield();
    ASSERT_EQ(clock.waiters(), count);
}

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
    ManualClock clock(5000);
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    // A 30 s wait ends as soon as the clock is moved past its deadline, not before.
    auto timedOut = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.waitFor(lock, changed, 30000, [&] { return done; });
    });
    awaitWaiters(clock, 1);
    clock.advance(29999);
    EXPECT_EQ(timedOut.wait_for(50ms), std::future_status::timeout);
    clock.advance(1);
    EXPECT_FALSE(timedOut.get());
    EXPECT_EQ(clock.nowMillis(), 35000u);

    // The condition ends a wait without any time passing.
    auto signalled = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.waitFor(lock, changed, 1000, [&] { return done; });
    });
    awaitWaiters(clock, 1);
    {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    EXPECT_TRUE(signalled.get());
    EXPECT_EQ(clock.nowMillis(), 35000u);

    auto sleeper = std::async(std::launch::async, [&] { clock.sleepFor(100); });
    awaitWaiters(clock, 1);
    EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
    clock.advance(100);
    sleeper.get();
    EXPECT_EQ(clock.waiters(), 0);
}

TEST(SystemClock, WaitsEndAtTheirDeadlineOrCondition) {
    Clock& clock = systemClock();
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    const uint64_t start = clock.nowMillis();
    EXPECT_FALSE(clock.waitFor(lock, changed, 20, [] { return false; }));
    EXPECT_GE(clock.nowMillis() - start, 20u);
    EXPECT_TRUE(clock.waitFor(lock, changed, 60000, [] { return true; }));
}

}  // namespace
}  // namespace qb

/*
 * Tests the "QBA1" record rules and the tracker's behaviour against a scripted service.
 * FakeService hands the tracker a service call that replays a list of results and counts probes
 * and performs under its own mutex, because the worker thread calls it. drainUntil polls the
 * tracker from the test thread until enough records have been queued. The tracker tests follow one
 * request through acceptance, refusal and completion, then the follow-up probes of an unavailable
 * service, then a perform that throws.
 */
#include "input/secure_attention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qb {
namespace {

using Record = SecureAttentionRecord;

TEST(SecureAttentionRecord, KindRulesOnBuildAndParse) {
    struct Case {
        Record record;
        bool valid;
    };
    // Each case is a record and whether it obeys its kind's rules. A valid record must come back
    // unchanged from a build and a parse.
    const Case cases[] = {
        {{1, 0, 0}, true},
        {{2, 7, 0}, true},
        {{4, 7, 0}, true},
        {{5, 7, 9}, true},
        {{7, 0, 0}, true},
        {{0, 0, 0}, false},
        {{8, 0, 0}, false},
        {{4, 0, 0}, false},
        {{5, 0, 9}, false},
        {{5, 7, 0}, false},
        {{2, 7, 1}, false},
        {{3, 0x80000000u, 0}, false},
        {{5, 1, 0x8000000000000000ull}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.record.kind) << "/" << c.record.value << "/" << c.record.detail);
        if (!c.valid) {
            EXPECT_THROW(buildSecureAttentionRecord(c.record), std::runtime_error);
            continue;
        }
        const Bytes bytes = buildSecureAttentionRecord(c.record);
        ASSERT_EQ(bytes.size(), kSecureAttentionRecordSize);
        EXPECT_EQ(parseSecureAttentionRecord(bytes), c.record);
    }
    Bytes bytes = buildSecureAttentionRecord({4, 7, 0});
    // The byte offsets are magic 0..3, version 4, kind 5 and the zero field 6..7.
    bytes[6] = 1;  // the zero field
    EXPECT_THROW(parseSecureAttentionRecord(bytes), std::runtime_error);
    bytes = buildSecureAttentionRecord({4, 7, 0});
    bytes[4] = 2;  // version
    EXPECT_THROW(parseSecureAttentionRecord(bytes), std::runtime_error);
}

// A scripted service: each call takes the next result (or repeats the last one).
class FakeService {
public:
    explicit FakeService(std::deque<int> results) : results_(std::move(results)) {}
    NativeHostSecureAttention::ServiceCall call() {
        return [this](uint8_t mode, const std::atomic<bool>&) -> uint8_t {
            std::lock_guard lock(mutex_);
            (mode == 0 ? probes_ : performs_) += 1;
            // The last result is never removed, so {2} answers 2 on every call. A negative entry
            // makes the call throw.
            const int result = results_.size() > 1 ? results_.front() : results_.back();
            if (results_.size() > 1)
                results_.pop_front();
            if (result < 0)
                throw std::runtime_error("service gone");
            return static_cast<uint8_t>(result);
        };
    }
    int probes() {
        std::lock_guard lock(mutex_);
        return probes_;
    }
    int performs() {
        std::lock_guard lock(mutex_);
        return performs_;
    }

private:
    std::mutex mutex_;
    std::deque<int> results_;
    int probes_ = 0;
    int performs_ = 0;
};

// Drains `tracker` until `count` records have come (or two seconds passed).
std::vector<Record> drainUntil(NativeHostSecureAttention& tracker, std::vector<Record>& seen,
                               size_t count) {
    // The two-second limit means a record that never comes fails the comparison instead of hanging
    // the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (seen.size() < count && std::chrono::steady_clock::now() < until) {
        for (const Record& r : tracker.drain())
            seen.push_back(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen;
}

TEST(NativeHostSecureAttention, AcceptedRequestCompletesOnceProgressMoved) {
    FakeService service({1, 4});
    std::atomic<uint64_t> counter{10};
    NativeHostSecureAttention tracker(
        service.call(), [&] { return counter.load(); }, true);
    std::vector<Record> seen;
    // The start probe answers 1, which is queued as (1, 0, 0).
    drainUntil(tracker, seen, 1);
    ASSERT_EQ(seen, (std::vector<Record>{{1, 0, 0}}));

    // The perform answers 4, and the worker stores the counter's value, 10, as the acceptance
    // point.
    tracker.request(3);
    drainUntil(tracker, seen, 2);
    ASSERT_EQ(seen.back(), (Record{4, 3, 0}));
    EXPECT_TRUE(tracker.isAwaitingCompletion());
    // While pending, another request is refused with its own number.
    tracker.request(5);
    drainUntil(tracker, seen, 3);
    EXPECT_EQ(seen.back(), (Record{2, 5, 0}));

    tracker.progress(true, 10, 99, false);   // counter not past acceptance
    tracker.progress(false, 11, 99, false);  // neither flag
    EXPECT_TRUE(tracker.drain().empty());
    // The counter 11 is above 10 and the last flag is set, so request 3 completes with detail 42.
    tracker.progress(false, 11, 42, true);
    EXPECT_EQ(tracker.drain(), (std::vector<Record>{{5, 3, 42}}));
    EXPECT_FALSE(tracker.isAwaiting());

    // A number not above the highest seen is refused; a higher one is performed.
    tracker.request(3);
    // 3 is not above the highest number seen, which is also 3, so it is refused at once without a
    // service call.
    EXPECT_EQ(tracker.drain(), (std::vector<Record>{{2, 3, 0}}));
    // 0 lies outside the accepted range.
    EXPECT_THROW(tracker.request(0), std::runtime_error);
    tracker.close();
    EXPECT_EQ(tracker.drain(), (std::vector<Record>{{7, 0, 0}}));
    // Only request 3 reached the service.
    EXPECT_EQ(service.performs(), 1);
}

TEST(NativeHostSecureAttention, UnavailableServiceIsProbedTwiceMoreAndRefusesAtOnce) {
    FakeService service({2});
    // A 5 ms retry delay lets the two follow-up probes finish quickly.
    NativeHostSecureAttention tracker(
        service.call(), [] { return uint64_t{1}; }, true, 5);
    std::vector<Record> seen;
    drainUntil(tracker, seen, 3);
    // The start probe and both follow-up probes answered 2.
    EXPECT_EQ(seen, (std::vector<Record>{{2, 0, 0}, {2, 0, 0}, {2, 0, 0}}));
    tracker.request(1);
    drainUntil(tracker, seen, 4);
    // The service is not available, so the request is refused at once as (2, 1, 0).
    EXPECT_EQ(seen.back(), (Record{2, 1, 0}));
    // Waiting six retry delays shows that no further probe follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(service.probes(), 3);
    EXPECT_EQ(service.performs(), 0);
}

TEST(NativeHostSecureAttention, FailedPerformClearsThePendingRequest) {
    // The probe says available; performing throws: reported as 2 and the next request may go.
    FakeService service({1, -1, 4});
    // The results are replayed in order: 1 for the probe, a throw for the first perform, then 4.
    NativeHostSecureAttention tracker(
        service.call(), [] { return uint64_t{1}; }, true);
    std::vector<Record> seen;
    drainUntil(tracker, seen, 1);
    tracker.request(1);
    drainUntil(tracker, seen, 2);
    // The thrown call counts as 2 and is queued with the request's number.
    EXPECT_EQ(seen.back(), (Record{2, 1, 0}));
    EXPECT_FALSE(tracker.isAwaiting());
    tracker.request(2);
    drainUntil(tracker, seen, 3);
    // 2 is above the highest number seen, 1, so it is performed and accepted.
    EXPECT_EQ(seen.back(), (Record{4, 2, 0}));
}

}  // namespace
}  // namespace qb

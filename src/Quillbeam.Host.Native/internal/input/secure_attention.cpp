/*
 * Encodes and checks the 20-byte "QBA1" progress records, and runs the tracker that turns a
 * viewer's numbered requests into calls of the desktop service. The session thread's request marks
 * a request pending and wakes the worker thread. The worker makes the service call outside the
 * mutex and, on acceptance, stores the progress counter's value; progress later compares the
 * counter with it to report completion. Every outcome is queued as a record under the mutex and
 * handed out by drain. close sets the flag that also serves as the service call's cancel flag, and
 * it queues the closing record only once.
 */
#include "input/secure_attention.h"

#include <chrono>
#include <limits>

#include "core/errors.h"

namespace qb {
namespace {

constexpr uint8_t kVersion = 1;

// The kind must be 1..7, and value and detail must fit the signed 32- and 64-bit ranges. A
// completion needs a non-zero request number and a non-zero detail, every other kind needs a zero
// detail, and an acceptance needs a non-zero number. So {5,7,0} and {2,7,1} fail, while {5,7,9}
// and {2,7,0} pass.
bool validRecord(const SecureAttentionRecord& r) {
    if (r.kind < 1 || r.kind > 7 || r.value > static_cast<uint32_t>(INT32_MAX) ||
        r.detail > static_cast<uint64_t>(INT64_MAX))
        return false;
    if (r.kind == kSecureAttentionCompleted)
        return r.value != 0 && r.detail != 0;
    if (r.detail != 0)
        return false;
    return r.kind != kSecureAttentionAccepted || r.value != 0;
}

}  // namespace

Bytes buildSecureAttentionRecord(const SecureAttentionRecord& record) {
    if (!validRecord(record))
        throwInvalidProtocolData();
    ByteWriter w(kSecureAttentionRecordSize);
    // 4 magic bytes, the version, the kind, a zero u16, the u32 value and the u64 detail:
    // 4+1+1+2+4+8 = 20 bytes.
    w.ascii("QBA1").u8(kVersion).u8(record.kind).u16(0).u32(record.value).u64(record.detail);
    return w.take();
}

SecureAttentionRecord parseSecureAttentionRecord(ByteView message) {
    if (message.size() != kSecureAttentionRecordSize)
        throwInvalidProtocolData();
    ByteReader r(message);
    r.expectMagic("QBA1");
    if (r.u8() != kVersion)
        throwInvalidProtocolData();
    SecureAttentionRecord record;
    record.kind = r.u8();
    // The two reserved bytes must be zero, as the builder writes them.
    if (r.u16() != 0)
        throwInvalidProtocolData();
    record.value = r.u32();
    record.detail = r.u64();
    if (!validRecord(record))
        throwInvalidProtocolData();
    return record;
}

NativeHostSecureAttention::NativeHostSecureAttention(ServiceCall call, ProgressCounter counter,
                                                     bool probeAtStart, uint64_t retryDelayMs)
    : call_(std::move(call)),
      counter_(std::move(counter)),
      probeAtStart_(probeAtStart),
      retryDelayMs_(retryDelayMs) {
    // The worker starts in the body, after every member is initialised, because run reads those
    // members at once.
    thread_ = std::thread([this] { run(); });
}

NativeHostSecureAttention::~NativeHostSecureAttention() {
    // close wakes a worker waiting on wake_. A service call in progress holds closed_ as its
    // cancel flag.
    close();
    thread_.join();
}

void NativeHostSecureAttention::queue(uint8_t kind, uint32_t value, uint64_t detail) {
    queue_.push_back({kind, value, detail});
}

uint8_t NativeHostSecureAttention::call(uint8_t mode) {
    try {
        // closed_ is passed as the cancel flag, so close can end a call in progress. An exception
        // becomes 7 after close and 2 (not available) otherwise.
        return call_(mode, closed_);
    } catch (...) {
        return closed_.load() ? 7 : 2;
    }
}

void NativeHostSecureAttention::request(int64_t number) {
    if (number <= 0 || number > INT32_MAX)
        throwInvalidProtocolData();
    const auto n = static_cast<int32_t>(number);
    std::lock_guard lock(mutex_);
    // highest_ is raised only for a request that goes ahead, so a refused number may be sent again
    // later.
    if (!available_.load() || closed_.load() || pending_.load() || n <= highest_) {
        queue(kSecureAttentionRefused, static_cast<uint32_t>(n), 0);
        return;
    }
    highest_ = n;
    pending_.store(true);
    wakeRequest_.store(true);
    // Reset so that progress cannot complete this request until the worker records the counter at
    // acceptance.
    acceptedAt_ = 0;
    wake_.notify_all();
}

void NativeHostSecureAttention::progress(bool a, uint64_t counter, uint64_t detail, bool b) {
    std::lock_guard lock(mutex_);
    // acceptedAt_ of 0 means the request is not yet accepted, or the counter read 0; either way
    // nothing completes.
    if (!available_.load() || closed_.load() || !pending_.load() || acceptedAt_ == 0)
        return;
    if (!a && !b)
        return;
    // The test is strictly greater: for a request accepted at 10, a counter of 10 does nothing and
    // 11 completes it.
    if (acceptedAt_ < counter) {
        pending_.store(false);
        queue(kSecureAttentionCompleted, static_cast<uint32_t>(highest_), detail);
    }
}

bool NativeHostSecureAttention::isAwaiting() const {
    return available_.load() && !closed_.load() && pending_.load();
}

bool NativeHostSecureAttention::isAwaitingCompletion() const {
    if (!isAwaiting())
        return false;
    std::lock_guard lock(mutex_);
    return acceptedAt_ != 0;
}

std::vector<SecureAttentionRecord> NativeHostSecureAttention::drain() {
    std::lock_guard lock(mutex_);
    std::vector<SecureAttentionRecord> records(queue_.begin(), queue_.end());
    queue_.clear();
    return records;
}

void NativeHostSecureAttention::close() {
    std::lock_guard lock(mutex_);
    // exchange makes a second close a no-op, so exactly one closing record is queued.
    if (closed_.exchange(true))
        return;
    available_.store(false);
    pending_.store(false);
    queue(kSecureAttentionClosed, 0, 0);
    wake_.notify_all();
}

void NativeHostSecureAttention::run() {
    // Without the start probe the result is 2: the service counts as unavailable and no follow-up
    // probes run.
    const uint8_t first = probeAtStart_ ? call(0) : 2;
    {
        std::lock_guard lock(mutex_);
        available_.store(first == 1 && !closed_.load());
        started_.store(true);
        // close has already queued the closing record, so the first result is not queued after it.
        if (closed_.load()) {
            wake_.notify_all();
        } else {
            queue(first, 0, 0);
        }
    }
    // Two follow-up probes run, and only after a start probe that answered 2. With retryDelayMs 5,
    // the probes come at about 0, 5 and 10 ms.
    int retries = probeAtStart_ && first == 2 ? 2 : 0;
    std::unique_lock lock(mutex_);
    while (!closed_.load()) {
        if (retries > 0) {
            wake_.wait_for(lock, std::chrono::milliseconds(retryDelayMs_),
                           [this] { return closed_.load(); });
            if (closed_.load())
                break;
            lock.unlock();
            const uint8_t result = call(0);
            lock.lock();
            if (closed_.load())
                break;
            available_.store(result == 1);
            queue(result, 0, 0);
            // Another 2 uses up one retry; any other answer ends the probing.
            retries = result == 2 ? retries - 1 : 0;
            continue;
        }
        // request sets wakeRequest_ under the mutex, so a request made before this wait is not
        // lost.
        wake_.wait(lock, [this] { return closed_.load() || wakeRequest_.load(); });
        if (closed_.load())
            break;
        wakeRequest_.store(false);
        // The number is read under the lock. request refuses new numbers while one is pending, so
        // m stays the number this call performs.
        const int32_t m = highest_;
        lock.unlock();
        const uint8_t result = call(1);
        lock.lock();
        // After close the closing record is already queued, so this result is dropped.
        if (!available_.load() || closed_.load())
            continue;
        if (result == kSecureAttentionAccepted) {
            // Without a counter, acceptedAt_ stays 0 and progress never reports completion, so the
            // request stays pending.
            acceptedAt_ = counter_ ? counter_() : 0;
        } else {
            // Any result other than acceptance clears pending, so the next request can go ahead.
            pending_.store(false);
        }
        queue(result, static_cast<uint32_t>(m), 0);
    }
}

}  // namespace qb

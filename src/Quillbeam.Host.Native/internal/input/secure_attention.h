// Secure attention (Ctrl+Alt+Del) for a session: the "QBA1" record that reports its progress to
// the viewer on the screen channel, and NativeHostSecureAttention, the tracker that turns the
// viewer's requests (input kind 5) into calls of the installed desktop service and queues the
// records that tell the viewer how each call went.
//
// Threading: the tracker's worker thread is the only caller of the service call, which runs
// outside the tracker's mutex. The session thread calls request, progress, isAwaiting*, drain and
// close; the capture worker may call isAwaiting. mutex_ guards the queue, highest_ and
// acceptedAt_; the flags are atomic so that the predicates read them without the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace qb {

inline constexpr size_t kSecureAttentionRecordSize = 20;

// Kinds of a "QBA1" record.
enum SecureAttentionKind : uint8_t {
    kSecureAttentionAvailable = 1,  // the service can perform requests
    kSecureAttentionRefused = 2,    // not available, or the request (value) was refused
    kSecureAttentionOther3 = 3,     // a service result passed through
    kSecureAttentionAccepted = 4,   // the request (value) was accepted and the sequence sent
    kSecureAttentionCompleted = 5,  // the request (value) was seen to complete (detail)
    kSecureAttentionOther6 = 6,     // a service result passed through
    kSecureAttentionClosed = 7,     // the tracker is closed
};

struct SecureAttentionRecord {
    uint8_t kind = 0;
    uint32_t value = 0;
    uint64_t detail = 0;
    friend bool operator==(const SecureAttentionRecord&, const SecureAttentionRecord&) = default;
};

// The record's 20 bytes; "Invalid protocol data" for a record that breaks the kind's rules.
Bytes buildSecureAttentionRecord(const SecureAttentionRecord& record);
// Reads and checks a record (the viewer's side); "Invalid protocol data".
SecureAttentionRecord parseSecureAttentionRecord(ByteView message);

class NativeHostSecureAttention {
public:
    // (mode 0 probe / 1 perform, cancel flag) -> result byte 1..7. May throw: a failure counts as
    // 2 (7 once the tracker is closed).
    using ServiceCall = std::function<uint8_t(uint8_t mode, const std::atomic<bool>& cancel)>;
    // The session's progress counter; its value at acceptance must be non-zero for completion to
    // be reported.
    using ProgressCounter = std::function<uint64_t()>;

    // Starts the worker. Without `probeAtStart` the service counts as not available (2).
    // `retryDelayMs`: the wait between the follow-up probes after a first "not available".
    NativeHostSecureAttention(ServiceCall call, ProgressCounter counter, bool probeAtStart,
                              uint64_t retryDelayMs = 1000);
    ~NativeHostSecureAttention();
    NativeHostSecureAttention(const NativeHostSecureAttention&) = delete;
    NativeHostSecureAttention& operator=(const NativeHostSecureAttention&) = delete;

    // A viewer's request number (> 0, else "Invalid protocol data"). Refused with (2, n) when the
    // service is not available, a request is pending or n is not above the highest seen.
    void request(int64_t number);
    // Called on every pass of the session loop: once the counter has moved past its value at
    // acceptance while either flag is set, the pending request is reported complete with
    // `detail`.
    void progress(bool a, uint64_t counter, uint64_t detail, bool b);
    bool isAwaiting() const;
    bool isAwaitingCompletion() const;
    // The queued records, oldest first.
    std::vector<SecureAttentionRecord> drain();
    // Ends the tracker: queues (7, 0, 0) and wakes the worker. Idempotent.
    void close();
    bool available() const { return available_.load(); }
    bool started() const { return started_.load(); }

private:
    void run();
    uint8_t call(uint8_t mode);
    void queue(uint8_t kind, uint32_t value, uint64_t detail);  // mutex_ held

    ServiceCall call_;
    ProgressCounter counter_;
    const bool probeAtStart_;
    const uint64_t retryDelayMs_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SecureAttentionRecord> queue_;  // guarded by mutex_
    int32_t highest_ = 0;                      // guarded by mutex_
    uint64_t acceptedAt_ = 0;                  // guarded by mutex_
    std::atomic<bool> available_{false};
    std::atomic<bool> pending_{false};
    std::atomic<bool> wakeRequest_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

}  // namespace qb

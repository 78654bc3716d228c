// File snapshots and ranges: a snapshot request freezes one file (kept open and hashed) so that
// the viewer can then read byte ranges of it; at most one snapshot is held, for 300 s from its
// creation. Answers are always sent, failures in their failure form with a code.
//
// Threads: every call from any thread; mutex_ serialises them (the data channel's worker answers
// the requests and expires the snapshot).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "files/file_guard.h"

namespace qb::transfers {

inline constexpr uint64_t kSnapshotLifetimeMs = 300000;
inline constexpr uint64_t kMaxSnapshotBytes = 2147483648ull;
inline constexpr uint64_t kMaxRangeBytes = 65536;

class SnapshotStore {
public:
    // `clock` (borrowed, outlives the store) times the snapshot's life.
    explicit SnapshotStore(Clock& clock = systemClock()) : clock_(clock) {}

    // The SnapshotResponse payload for a SnapshotRequest payload; `stopping` ends the hashing.
    std::string snapshot(std::string_view json, const std::atomic<bool>& stopping);
    // The RangeResponse payload for a RangeRequest payload.
    std::string range(std::string_view json, const std::atomic<bool>& stopping);
    // Drops the snapshot once its time has passed.
    void expire();
    void clear();

private:
    struct Held {
        files::OpenFile file;
        std::string hash;  // 64 upper-case hex digits
        std::string fileName;
        std::string id;
        uint64_t expiresMs = 0;
    };

    Clock& clock_;
    std::mutex mutex_;
    std::optional<Held> held_;  // mutex_
};

}  // namespace qb::transfers

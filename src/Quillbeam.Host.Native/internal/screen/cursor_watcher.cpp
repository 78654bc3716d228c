/*
 * Runs a pointer-reading loop on its own thread. Each turn opens a reader if needed, reads once,
 * and publishes the reading under mutex_. It calls changed_ when the reading differs from the
 * previous one, then sleeps on the reader's change handle, a timeout or the stop signal. A failed
 * open or read drops both the reader and the published reading.
 */
#include "screen/cursor_watcher.h"
#include "core/thread_name.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace qb {
namespace {

// A reader that failed is opened again after this long.
constexpr uint64_t kReopenMs = 30;

}  // namespace

CursorWatcher::CursorWatcher(Open open, std::function<void()> changed)
    : open_(std::move(open)), changed_(std::move(changed)) {
    // The thread starts in the body, after every member that run() touches has been constructed.
    thread_ = std::thread([this] { run(); });
}

CursorWatcher::~CursorWatcher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopSignal_.signal();
    if (thread_.joinable())
        thread_.join();
}

std::optional<CursorState> CursorWatcher::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void CursorWatcher::run() {
    nameThisThread("qb-cursor");
    std::unique_ptr<CursorReader> reader;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
        }
        std::optional<CursorState> reading;
        try {
            if (!reader)
                reader = open_();
            if (!reader)
                throw std::runtime_error("No pointer reader");
            reading = reader->read();
        } catch (const std::exception&) {
            // reading stays empty, so latest() reports none until a read succeeds again.
            reader.reset();  // no pointer now: opened again next turn
        }
        bool differs = false;
        {
            std::lock_guard lock(mutex_);
            // The first successful reading always differs from the initial empty latest_, so
            // changed_ fires once at start-up.
            differs = reading.has_value() != latest_.has_value() ||
                      (reading && (reading->x != latest_->x || reading->y != latest_->y ||
                                   reading->showing != latest_->showing));
            latest_ = reading;
        }
        // Called outside the lock, so the callback may call latest() without deadlocking on the
        // non-recursive mutex.
        if (differs && changed_)
            changed_();
        const int handle = reader ? reader->changeHandle() : -1;
        const uint64_t waitMs = reader ? reader->readAgainMs() : kReopenMs;
        // Without a reader this waits only on the stop signal for kReopenMs; any wait is capped at
        // one minute.
        stopSignal_.waitWith(handle, static_cast<int>(std::min<uint64_t>(waitMs, 60'000)));
    }
}

}  // namespace qb

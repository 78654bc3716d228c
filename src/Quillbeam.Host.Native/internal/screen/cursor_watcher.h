// CursorWatcher: follows the system pointer on a thread of its own. It reads when the reader's
// handle reports news (at the latest after the reader's readAgainMs, or that often when it has
// no handle), and calls `changed` when position or visibility differ from the last reading. A
// pointer at rest therefore costs no turn of the session.
//
// Threading: the reader is opened, read and closed on the watcher's thread only; latest() and the
// destructor may be called from any other thread. `changed` runs on the watcher's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/wake_signal.h"
#include "screen/cursor.h"

namespace qb {

class CursorWatcher {
public:
    using Open = std::function<std::unique_ptr<CursorReader>()>;

    // Starts the thread; its first reading follows at once.
    CursorWatcher(Open open, std::function<void()> changed);
    ~CursorWatcher();  // stops and joins the thread
    CursorWatcher(const CursorWatcher&) = delete;
    CursorWatcher& operator=(const CursorWatcher&) = delete;

    // The last reading; none before the first one and while the pointer cannot be read (the
    // reader failed; it is opened again at the next turn).
    std::optional<CursorState> latest() const;

private:
    void run();

    Open open_;
    std::function<void()> changed_;
    WakeSignal stopSignal_;
    mutable std::mutex mutex_;
    bool stop_ = false;                  // mutex_
    std::optional<CursorState> latest_;  // mutex_
    std::thread thread_;
};

}  // namespace qb

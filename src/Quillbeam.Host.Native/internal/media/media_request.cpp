/*
 * Passes one media request at a time from the data channel's worker to the session thread. await()
 * files a numbered request and blocks on changed_ until serve() stores a path for it, stop() is
 * called, the caller's flag is set or the timeout passes. handleMediaCommand() then hands the path
 * to the MediaWriter. The request number lets serve() discard an answer for a request that gave up
 * while supply ran outside the lock.
 */
#include "media/media_request.h"

#include <algorithm>
#include <stdexcept>

#include "media/media_errors.h"
#include "media/media_writer.h"

namespace qb::media {

std::string MediaRequestSlot::await(MediaKind kind, const std::atomic<bool>& dataStopping) {
    std::unique_lock lock(mutex_);
    // A second caller gets an exception instead of queueing behind the first.
    if (number_ != 0)
        throw std::runtime_error(kMediaRequestAlreadyPending);
    // Numbers start at 1, so 0 can mean "none pending".
    number_ = ++counter_;
    kind_ = kind;
    served_ = false;
    path_.clear();
    const uint64_t deadlineUs = clock_.nowMicros() + kServeTimeoutMs * 1000;
    // The data channel's flag has no condition of its own: it is polled.
    while (!served_ && !stopping_ && !dataStopping.load() && clock_.nowMicros() < deadlineUs) {
        // Each wait ends within kPollMs so that dataStopping is rechecked: with 45 s left, the
        // waits still end every 25 ms.
        clock_.waitUntilMicros(lock, changed_,
                               std::min(deadlineUs, clock_.nowMicros() + kPollMs * 1000),
                               [this] { return served_ || stopping_; });
    }
    // The slot is cleared on every outcome, so the next await() can file a request.
    std::string path = served_ ? std::move(path_) : std::string();
    number_ = 0;
    served_ = false;
    path_.clear();
    return path;
}

void MediaRequestSlot::serve(const std::function<std::string(MediaKind, uint64_t)>& supply) {
    uint64_t number = 0;
    MediaKind kind = MediaKind::kScreenshot;
    {
        std::lock_guard lock(mutex_);
        // Returns when nothing is pending or the pending request is already answered.
        if (number_ == 0 || served_)
            return;
        number = number_;
        kind = kind_;
    }
    std::string path;
    // supply runs without the mutex, so await() and stop() are not held up by it. An exception
    // becomes an empty path, which await() returns just like an unserved request.
    try {
        path = supply(kind, number);
    } catch (const std::exception&) {
        path.clear();
    }
    std::lock_guard lock(mutex_);
    // A different number means the waiting await() ended, and maybe a newer request was filed; the
    // stale path must not answer it.
    if (number_ != number)
        return;  // given up meanwhile
    path_ = std::move(path);
    served_ = true;
    changed_.notify_all();
}

void MediaRequestSlot::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

bool MediaRequestSlot::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void handleMediaCommand(int command, const std::atomic<bool>& dataStopping,
                        MediaRequestSlot& requests, MediaWriter& writer) {
    // Stopping a recording needs no request; numbers other than 1 to 3 are ignored.
    if (command == 3) {
        writer.stopRecording();
        return;
    }
    if (command != 1 && command != 2)
        return;
    const MediaKind kind = command == 1 ? MediaKind::kScreenshot : MediaKind::kRecording;
    const std::string path = requests.await(kind, dataStopping);
    // Without a path, or once the channel is stopping, nothing reaches the writer; exceptions from
    // the writer pass on to the caller.
    if (path.empty() || dataStopping.load())
        return;
    if (kind == MediaKind::kScreenshot)
        writer.requestScreenshot(path);
    else
        writer.startRecording(path);
}

}  // namespace qb::media

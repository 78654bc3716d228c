// The session's side of the viewer's media commands: the one pending screenshot or recording
// request, which the data channel's worker files and waits on, and which the session thread
// serves by supplying the path of the file to write; and the command handler that ties it to the
// session's MediaWriter.
//
// Threads: the data channel's worker calls handleMediaCommand() (and so await()); the session
// thread calls serve() once per loop turn and stop() when the session ends. mutex_ guards the
// request fields.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace qb::media {

class MediaWriter;

enum class MediaKind : int { kScreenshot = 1, kRecording = 2 };

class MediaRequestSlot {
public:
    static constexpr uint64_t kPollMs = 25;
    static constexpr uint64_t kServeTimeoutMs = 45'000;

    explicit MediaRequestSlot(Clock& clock = systemClock()) : clock_(clock) {}

    // Files a request of `kind` and waits until the session served it, the session stops,
    // `dataStopping` is set or 45 s have passed. The supplied path, or "" when not served.
    // kMediaRequestAlreadyPending while another request waits. The request is cleared in every
    // case.
    std::string await(MediaKind kind, const std::atomic<bool>& dataStopping);
    // Session thread: serves the waiting request, if any, with supply(kind, request number).
    // A failure of `supply` is the request's answer: the path stays empty.
    void serve(const std::function<std::string(MediaKind, uint64_t)>& supply);
    // The session ends: a waiting request is let go, later ones are not waited for.
    void stop();
    bool stopping() const;

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t counter_ = 0;  // the last request number given
    uint64_t number_ = 0;   // the pending request; 0 when none
    MediaKind kind_ = MediaKind::kScreenshot;
    bool served_ = false;
    bool stopping_ = false;
    std::string path_;
};

// The data channel's media command handler (1 screenshot, 2 recording start, 3 recording stop)
// for a session that shows its screen. Failures are thrown to the data channel, which answers
// the viewer with them.
void handleMediaCommand(int command, const std::atomic<bool>& dataStopping,
                        MediaRequestSlot& requests, MediaWriter& writer);

}  // namespace qb::media

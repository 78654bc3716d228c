// The host's clipboard for one data session: keeps the local clipboard and the viewer's in step.
// Text goes both ways; file lists go both ways as offers whose bytes move on demand; a withdrawn
// offer is announced. Content on the clipboard before the session is never sent, the host's own
// writes are never sent back, and a received text or offer is applied only if the local clipboard
// has not changed since it arrived (the local change wins).
//
// Threads: the clipboard thread (started by the constructor) opens the local clipboard, captures
// local changes (polled at most every 100 ms) and runs the queued tasks (at most 32 wait) that
// apply what the viewer sent; only it touches the backend and `lastSequence_`. The data channel's
// worker calls textReceived, offerReceived, clearReceived and rangeRequested. `sequence_` mirrors
// `lastSequence_` (the last change the host sent or made) for the worker, which takes it as the
// arrival sequence of what the viewer sent; queueMutex_ guards the task queue and ready_.
//
// Lifetime: created by the data session when it starts, for a session with the clipboard bit;
// destroyed by it (the destructor stops the state and joins the thread) before the session goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/clipboard_backend.h"
#include "clipboard/clipboard_state.h"
#include "core/clock.h"
#include "core/json.h"

namespace qb::clipboard {

inline constexpr size_t kMaxClipboardTasks = 32;
inline constexpr size_t kMaxClipboardTextBytes = 1048576;

struct ClipboardOptions {
    // The host never reads nor writes its own clipboard (it still answers the protocol).
    bool noLocalClipboard = false;
    // Opens the local clipboard, on the clipboard thread. Empty, or a null result: there is no
    // local clipboard (as with noLocalClipboard). A throw: the clipboard stops.
    std::function<std::unique_ptr<ClipboardBackend>()> openBackend;
    // The session's private folder, where a pasted offer of the viewer's is fetched to; "" when
    // there is none (pasting then fails).
    std::function<std::string()> sessionFolder;
    // Borrowed: what fetch waits are measured on.
    Clock* clock = &systemClock();
};

class Clipboard {
public:
    // Starts the thread and returns once it has opened the local clipboard and noted its counter,
    // so that whatever is on the clipboard before the call returns is never sent.
    Clipboard(std::shared_ptr<ClipboardState> state, ClipboardOptions options);
    // Stops the state (wakes a fetch), joins the thread; the backend closes on that thread.
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // A ClipboardText that is not a media command. "Invalid protocol data" for an empty, oversized
    // or ill-formed text.
    void textReceived(std::string_view utf8);
    // A ClipboardOffer (ignored until the viewer accepts clipboard files). "Invalid protocol
    // data" for an offer that breaks the rules or whose Id is not the message ID.
    void offerReceived(std::string_view messageId, const Json& payload);
    // A ClipboardClear: withdraws the viewer's offer with that Id, if it is the current one.
    void clearReceived(std::string_view messageId);
    // A ClipboardRangeRequest for the host's own offer.
    void rangeRequested(std::string_view messageId, const Json& payload);

private:
    using Task = std::function<void()>;

    void run();
    void enqueue(Task task);
    void runTasks();
    void capture();
    void markReady();
    void noteSequence(uint64_t sequence);
    void write(const std::string& text, uint64_t arrival);
    void publish(const std::shared_ptr<const ClipOffer>& offer, uint64_t arrival);
    void withdrawPublished();
    std::vector<std::string> render(const std::shared_ptr<const ClipOffer>& offer);

    const std::shared_ptr<ClipboardState> state_;
    const ClipboardOptions options_;
    std::atomic<uint64_t> sequence_{0};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Task> tasks_;  // queueMutex_
    bool ready_ = false;      // queueMutex_: the thread has opened its backend (or found none)

    // Clipboard thread only.
    ClipboardBackend* backend_ = nullptr;
    uint64_t lastSequence_ = 0;

    std::thread thread_;
};

}  // namespace qb::clipboard

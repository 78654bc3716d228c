/*
 * Runs the clipboard thread that bridges the local clipboard backend and the data session. The
 * constructor starts run() and waits for markReady. run then loops: it runs the tasks that
 * textReceived, offerReceived and clearReceived queue from the worker, captures local changes and
 * sends them as text or offers, and pumps the backend. Sequence numbers link the two sides:
 * noteSequence records each change the thread sees or makes, and a queued write or publish applies
 * only while the backend's sequence still equals the one read when the message arrived. Published
 * offers are fetched into a per-offer folder only when render is called.
 */
#include "clipboard/clipboard.h"

#include <stdexcept>

#include "clipboard/clip_ranges.h"
#include "clipboard/clipboard_lock.h"
#include "core/errors.h"
#include "core/guid.h"
#include "files/file_guard.h"

namespace qb::clipboard {
namespace {

constexpr int kPollMs = 100;

}  // namespace

Clipboard::Clipboard(std::shared_ptr<ClipboardState> state, ClipboardOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
    // The thread starts only after every other member is initialised, because run uses them all.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(queueMutex_);
    // Returns only once run has noted the starting sequence, so content already on the clipboard
    // is never captured.
    queueChanged_.wait(lock, [this] { return ready_; });
}

Clipboard::~Clipboard() {
    // Stopping the state wakes a waiting fetch. The queue notify then wakes a thread waiting
    // without a backend.
    state_->stop();
    {
        std::lock_guard lock(queueMutex_);
        queueChanged_.notify_all();
    }
    thread_.join();
    std::lock_guard lock(queueMutex_);
    // Tasks that never ran are discarded.
    tasks_.clear();
}

void Clipboard::run() {
    std::unique_ptr<ClipboardBackend> backend;
    // With noLocalClipboard set or no opener, backend stays null. The loop still runs, and tasks
    // then return early because backend_ is null.
    if (!options_.noLocalClipboard && options_.openBackend) {
        try {
            backend = options_.openBackend();
        } catch (const std::exception&) {
            // Without its clipboard the thread cannot serve: the clipboard stays inactive.
            state_->stop();
            // Ready must be marked even on failure, or the constructor would wait forever.
            markReady();
            return;
        }
    }
    backend_ = backend.get();
    // What is on the clipboard now is never sent: only later changes are.
    if (backend_)
        noteSequence(backend_->sequence());
    markReady();
    while (true) {
        if (state_->stopping.load()) {
            // Published files are withdrawn before the thread exits.
            if (backend_)
                withdrawPublished();
            break;
        }
        runTasks();
        if (backend_) {
            try {
                capture();
            } catch (const std::exception&) {
                // Tried again on the next round: lastSequence_ was not advanced.
            }
            try {
                // pump waits up to kPollMs. If the backend fails there, the session's clipboard
                // stops.
                backend_->pump(kPollMs);
            } catch (const std::exception&) {
                state_->stop();
            }
        } else {
            // Without a backend, the loop sleeps up to 100 ms, or until a task is queued or
            // stopping is set.
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                   [this] { return !tasks_.empty() || state_->stopping.load(); });
        }
    }
    // backend_ is cleared before the owning unique_ptr destroys the backend at the end of run, on
    // this thread.
    backend_ = nullptr;
}

void Clipboard::markReady() {
    std::lock_guard lock(queueMutex_);
    ready_ = true;
    queueChanged_.notify_all();
}

void Clipboard::noteSequence(uint64_t sequence) {
    lastSequence_ = sequence;
    // sequence_ is the copy the worker thread reads.
    sequence_.store(sequence);
}

void Clipboard::enqueue(Task task) {
    std::lock_guard lock(queueMutex_);
    // When stopping or when 32 tasks are already waiting, the task is dropped silently.
    if (state_->stopping.load() || tasks_.size() >= kMaxClipboardTasks)
        return;
    tasks_.push_back(std::move(task));
    queueChanged_.notify_all();
}

void Clipboard::runTasks() {
    std::deque<Task> tasks;
    {
        std::lock_guard lock(queueMutex_);
        // Swapping out the queue lets tasks run without holding queueMutex_, so the worker can
        // keep enqueueing meanwhile.
        tasks.swap(tasks_);
    }
    for (Task& task : tasks) {
        try {
            task();
        } catch (const std::exception&) {
            // The received content is simply not applied.
        }
    }
}

void Clipboard::capture() {
    const uint64_t sequence = backend_->sequence();
    if (sequence == lastSequence_)
        return;
    LocalContent content;
    {
        // The clipboard lock is held only around the read.
        ClipboardLock lock;
        try {
            content = backend_->read();
        } catch (const ContentRefused&) {
            // Passed over for good (reading it again would give the same), but it still replaces
            // what was on the clipboard: the offers below are withdrawn all the same.
            content = {};
        }
    }
    noteSequence(sequence);
    // Content the host itself wrote is not sent back.
    if (content.own)
        return;
    // Another program owns the clipboard now: the viewer's offer is no longer on it (and the
    // backend has forgotten it).
    {
        std::lock_guard lock(state_->mutex);
        state_->remoteOffer.reset();
        state_->clearRangeLocked();
        state_->changed.notify_all();
    }
    state_->withdrawLocalOffer();
    if (content.files) {
        // Without file acceptance, the offers above are still withdrawn, but nothing is sent.
        if (!state_->peerAcceptsFiles.load())
            return;
        auto offer = std::make_shared<ClipOffer>(buildOffer(*content.files, state_->stopping));
        validateOffer(*offer);
        const std::string json = serializeOffer(*offer);
        // pump(0) handles pending events before the sequence is checked again.
        backend_->pump(0);
        if (backend_->sequence() != sequence)
            return;  // changed again meanwhile: the next capture sends the newer content
        {
            std::lock_guard lock(state_->mutex);
            // localOffer is set before the offer is sent, so a range request that follows it can
            // be served.
            state_->localOffer = offer;
        }
        state_->send(data::DataType::kClipboardOffer, offer->id, asBytes(json));
        return;
    }
    if (content.text.empty())
        return;
    // Oversized or invalid text throws to run, which drops it. The sequence has already been
    // noted, so it is not retried.
    if (content.text.size() > kMaxClipboardTextBytes || !isValidUtf8(content.text))
        throwInvalidProtocolData();
    state_->send(data::DataType::kClipboardText, newGuidText(), asBytes(content.text));
}

void Clipboard::textReceived(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > kMaxClipboardTextBytes || !isValidUtf8(utf8))
        throwInvalidProtocolData();
    // The arrival sequence is read here and later compared in write. Any local change after this
    // point wins.
    const uint64_t arrival = sequence_.load();
    if (state_->stopping.load())
        return;
    state_->withdrawLocalOffer();
    {
        std::lock_guard lock(state_->mutex);
        // Checked again under the mutex, since stop may have happened in between.
        if (state_->stopping.load())
            return;
        state_->remoteOffer.reset();
        state_->clearRangeLocked();
        state_->changed.notify_all();
    }
    enqueue([this, text = std::string(utf8), arrival] { write(text, arrival); });
}

void Clipboard::write(const std::string& text, uint64_t arrival) {
    // The text is written only if the clipboard is unchanged since arrival and the thread is not
    // stopping.
    if (!backend_ || state_->stopping.load() || backend_->sequence() != arrival)
        return;
    ClipboardLock lock;
    // The sequence of the host's own write is noted, so capture does not send it back.
    noteSequence(backend_->writeText(text));
}

void Clipboard::offerReceived(std::string_view messageId, const Json& payload) {
    if (!state_->peerAcceptsFiles.load())
        return;
    auto offer = std::make_shared<const ClipOffer>(parseOffer(payload));
    const uint64_t arrival = sequence_.load();
    // The offer's Id must equal the message ID.
    if (offer->id != messageId)
        throwInvalidProtocolData();
    if (state_->stopping.load())
        return;
    state_->withdrawLocalOffer();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping.load())
            return;
        state_->clearRangeLocked();
        // remoteOffer is set before publish runs, so that readRemoteRange and isCurrentRemoteOffer
        // see it as current.
        state_->remoteOffer = offer;
        state_->changed.notify_all();
    }
    enqueue([this, offer, arrival] { publish(offer, arrival); });
}

void Clipboard::publish(const std::shared_ptr<const ClipOffer>& offer, uint64_t arrival) {
    if (!backend_ || !state_->isCurrentRemoteOffer(offer->id) || backend_->sequence() != arrival)
        return;
    ClipboardLock lock;
    // The backend is given render as a callback instead of the files themselves.
    noteSequence(backend_->publishFiles([this, offer] { return render(offer); }));
}

std::vector<std::string> Clipboard::render(const std::shared_ptr<const ClipOffer>& offer) {
    const std::string folder = options_.sessionFolder ? options_.sessionFolder() : std::string();
    if (folder.empty())
        throw std::runtime_error(files::kFileAccessFailed);
    // The folder "clipboard-<Id>" is deleted and recreated first, so files left from an earlier
    // render do not remain.
    std::string target = files::joinPath(folder, "clipboard-");
    target += offer->id;
    files::deleteTree(target);
    files::createFolders(target);
    return fetchOffer(*state_, *offer, target, *options_.clock);
}

void Clipboard::clearReceived(std::string_view messageId) {
    {
        std::lock_guard lock(state_->mutex);
        // Only a clear for the current remote offer's Id has any effect.
        if (!state_->remoteOffer || state_->remoteOffer->id != messageId)
            return;
        state_->remoteOffer.reset();
        state_->clearRangeLocked();
        state_->changed.notify_all();
    }
    enqueue([this] { withdrawPublished(); });
}

void Clipboard::withdrawPublished() {
    if (!backend_ || !backend_->holdsPublishedFiles())
        return;
    // The withdrawal's sequence is noted so it is not captured as a local change.
    noteSequence(backend_->withdrawFiles());
}

void Clipboard::rangeRequested(std::string_view messageId, const Json& payload) {
    // Runs on the data channel's worker, not the clipboard thread.
    serveRangeRequest(*state_, messageId, payload);
}

}  // namespace qb::clipboard

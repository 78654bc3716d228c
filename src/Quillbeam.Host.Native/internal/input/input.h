// Remote input: applies the viewer's input packets (input_packet.h) to the desktop in the order
// the viewer numbered them, mapped onto the display being shown, and remembers which keys and
// buttons it holds down so that release() can let them all go when control ends. Without an
// injector (the synthetic platform) nothing is injected and the events are only counted.
//
// With an injector, every injection runs on the NativeInputWorker thread, which owns the injector
// and first follows the input desktop; callers block until their job is done, so events keep
// their order and a failure on the worker is rethrown to the caller.
//
// Threading: applyConfirmed, acceptBarrier, setDisplay and release may be called from any thread
// (the transport's delivery thread, the session thread, the authority monitor); mutex_ guards
// every field except the atomics. mutex_ is held while a job runs on the worker, which never takes
// it: the jobs touch keys_ and buttons_ under the lock their poster holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "input/input_packet.h"
#include "screen/displays.h"

namespace qb {

class InputInjector;
class NativeDesktopApi;

// The thread that injects. Owns the injector and the desktop follower; jobs run one at a time in
// the order they were posted. Destruction finishes the queued jobs and joins the thread.
class NativeInputWorker {
public:
    // `desktopApi` may be null (nothing to follow).
    NativeInputWorker(std::unique_ptr<InputInjector> injector,
                      std::unique_ptr<NativeDesktopApi> desktopApi);
    ~NativeInputWorker();
    NativeInputWorker(const NativeInputWorker&) = delete;
    NativeInputWorker& operator=(const NativeInputWorker&) = delete;

    // Runs `job` with the injector on the worker thread and waits for it; rethrows its failure.
    void run(const std::function<void(InputInjector&)>& job);

private:
    struct Work {
        std::function<void(InputInjector&)> job;
        std::promise<void> done;
    };
    void loop();

    std::unique_ptr<InputInjector> injector_;       // worker thread only
    std::unique_ptr<NativeDesktopApi> desktopApi_;  // worker thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Work>> queue_;  // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    std::thread thread_;
};

class Input {
public:
    // Synthetic: counts events, starts on the primary synthetic display.
    Input();
    // Injects through `injector` on a worker thread; the display is empty until setDisplay.
    Input(std::unique_ptr<InputInjector> injector, std::unique_ptr<NativeDesktopApi> desktopApi);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Validates and applies one packet of kind 1, 2, 3, 4 or 6 ("Invalid protocol data"
    // otherwise). True when it was injected (or counted); false when its sequence was not above
    // the highest applied, or input is not enabled (its sequence still counts). Throws
    // NativeInputBlocked when the shown display is gone or the desktop refused the events.
    bool applyConfirmed(ByteView message);
    bool applyConfirmed(const InputPacket& packet);
    // For a kind-5 packet: true when its sequence was above the highest, which it then becomes.
    bool acceptBarrier(ByteView message);
    // release(), then the shown display becomes `target` and input numbered up to `sequence`
    // (the switch request's tag) is ignored from now on.
    void setDisplay(const DisplayTarget& target, int64_t sequence);
    // Disables input and lets go of every held button and key, once. Never throws.
    void release() noexcept;
    void enable() { enabled_.store(true); }
    bool enabled() const { return enabled_.load(); }

    bool synthetic() const { return !worker_; }
    int64_t highestSequence() const;
    uint64_t syntheticEvents() const;
    // Packets injected (or counted) so far.
    uint64_t applied() const { return applied_.load(); }
    DisplayTarget display() const;
    size_t heldKeys() const;
    size_t heldButtons() const;

private:
    void inject(InputInjector& injector, const InputPacket& packet, const DisplayTarget& shown);
    void count(const InputPacket& packet);
    void letGo(InputInjector& injector);

    std::unique_ptr<NativeInputWorker> worker_;  // null: synthetic
    std::atomic<bool> enabled_{false};
    std::atomic<uint64_t> applied_{0};
    mutable std::mutex mutex_;
    int64_t highest_ = 0;                       // guarded by mutex_
    DisplayTarget display_;                     // guarded by mutex_
    uint64_t syntheticEvents_ = 0;              // guarded by mutex_
    std::set<std::pair<uint32_t, bool>> keys_;  // (virtual key, extended); guarded by mutex_
    std::set<uint32_t> buttons_;                // guarded by mutex_
};

}  // namespace qb

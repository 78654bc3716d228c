// The capture worker: one thread per shown display that (re)creates the frame source, follows the
// input desktop and the display's geometry, captures at the session's pace into a pool of three
// buffers and hands the newest frame to the session through a one-slot mailbox. The platform's
// CaptureServices supply sources, display lookups and the pointer.
//
// Threading: the constructor starts the worker; take() and stop() are called by the session thread
// only. The mailbox mutex guards the slot, the stop/finished flags, the dropped count, the refresh
// carry and the stored failure. Pool buffers are shared by reference count; the worker writes only
// into a buffer nobody else holds. Every other member below the mailbox belongs to the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/wake_signal.h"
#include "input/native_desktop_api.h"
#include "screen/capture_services.h"
#include "screen/captured_frame.h"
#include "screen/displays.h"
#include "screen/frame_source.h"

namespace qb {

class DiagnosticQueue;
class FramePipelineSampler;
class NativePipelineMetrics;

// The steps of one worker turn, in order; the low byte of a "capture_worker_state" report.
enum class CaptureStep : uint32_t {
    kStart = 1,
    kDesktop = 2,  // follow the input desktop
    kDisplay = 3,  // look the display up (before and after the copy)
    kRebuild = 4,  // (re)create the source and the pool for a new geometry
    kCapture = 5,
    kDesktopCheck = 6,  // the desktop must not have changed during the copy
    kCursor = 7,        // read the pointer and hand the frame over
    kPublish = 8,       // backend report, metrics, pacing
};

// What a "capture_worker_state" report says; the step is or-ed into the low byte.
enum class CaptureReport : uint32_t {
    kSurvived = 0x100,            // a failure the worker lived through (error: its code)
    kSourceBuilt = 0x300,         // a source was (re)created
    kFirstFrame = 0x400,          // the first frame was handed over
    kSwitchedForBlack = 0x500,    // the source switched to its fallback: black pictures
    kSwitchedForPointer = 0x600,  // the source switched to its fallback: the pointer probe
};

struct CaptureOptions {
    DisplayTarget target;
    // Required; owned by the producer and used by its worker only.
    std::unique_ptr<CaptureServices> services;
    std::function<bool()> stopRequested;
    NativePipelineMetrics* metrics = nullptr;  // borrowed, outlives the producer
    std::function<unsigned()> frameInterval;   // ms; 33 when empty; clamped to 15..1000
    // ms: the longest a still screen goes without a capture (the encoders' refresh rules). With
    // it, and a source that reports damage, the worker captures only when the display changed
    // (never sooner than the frame interval allows). Empty or 0: a capture every interval.
    std::function<unsigned()> stillLimit;
    std::function<bool()> securePredicate;
    // Borrowed; the follower's primitives. None: the worker does not follow the input desktop
    // (a platform without desktops, such as the synthetic one).
    NativeDesktopApi* desktopApi = nullptr;
    DiagnosticQueue* diagnostics = nullptr;  // borrowed
    // Called by the worker after it put a frame into the slot, and once when it ended (outside
    // the mailbox lock); may be empty.
    std::function<void()> frameReady;
};

class NativeCaptureProducer {
public:
    explicit NativeCaptureProducer(CaptureOptions options);
    ~NativeCaptureProducer();  // stop()
    NativeCaptureProducer(const NativeCaptureProducer&) = delete;
    NativeCaptureProducer& operator=(const NativeCaptureProducer&) = delete;

    // Waits up to timeoutMs for a frame. True with the frame moved out (needs refresh folded in
    // from overwritten frames). Rethrows the worker's failure once it ended with one.
    bool take(CapturedFrame& out, unsigned timeoutMs = 100);
    // Waits up to `timeout` until a frame waits in the slot or the worker has ended.
    void waitForFrame(std::chrono::milliseconds timeout);
    // Sets stop, wakes and joins the worker; a stored failure is dropped.
    void stop();
    // Any thread: a worker waiting for the display's next change reads its limits again (the
    // still limit became shorter).
    void wake() { wakeSignal_.signal(); }

    uint64_t dropped() const;
    bool finished() const;
    uint64_t captures() const { return captures_.load(); }  // pictures copied so far

    // Pacing interval from the callback's answer (33 without one), clamped to 15..1000 ms.
    static unsigned paceInterval(const std::function<unsigned()>& frameInterval);

private:
    using Buffer = std::shared_ptr<std::vector<uint32_t>>;
    enum class TurnEnd { kNext, kStop };

    void run();
    void loop();
    // One turn of the loop: the steps in order. kStop when a stop arrived in between.
    TurnEnd turn(FramePipelineSampler& sampler);
    // The steps.
    void followDesktop();
    DisplayTarget lookUpDisplay();
    void rebuildSource(const DisplayTarget& display);
    Buffer freeBuffer();  // null when stopping
    bool captureInto(std::vector<uint32_t>& buffer);
    void checkDesktopUnchanged();
    void handOver(uint64_t startUs);
    void publish(uint64_t startUs, FramePipelineSampler& sampler);
    void pace(uint64_t startUs);
    // Waits for the display's next change, up to the still limit since `startUs`. Returns early
    // when the display moved, so the next turn rebuilds at once.
    void awaitChange(uint64_t startUs);
    // After a failure the worker survives: drop the source, refresh the next frame, report.
    void recover(uint32_t error);
    bool displayMovedDuringCapture();
    void dropSource();

    void report(CaptureReport what, CaptureStep step, uint32_t error = 0);
    void reportSurvived(uint32_t error);
    bool stopping();
    void waitMs(uint64_t ms);
    void deliver(CapturedFrame frame);
    void publishBackend(const BackendDescription& description);

    CaptureOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Readable once stop() or wake() was called: ends the worker's wait for the display.
    WakeSignal wakeSignal_;
    bool stop_ = false;                  // guarded by mutex_
    bool finished_ = false;              // guarded by mutex_
    std::exception_ptr failure_;         // guarded by mutex_
    std::optional<CapturedFrame> slot_;  // guarded by mutex_
    uint64_t dropped_ = 0;               // guarded by mutex_
    bool refreshCarry_ = false;          // guarded by mutex_

    // Worker-thread state.
    std::optional<NativeDesktopApi> follower_;
    bool forceFallback_ = false;
    DisplayTarget current_;
    DisplayRect rectAtStart_;
    CaptureStep step_ = CaptureStep::kStart;
    std::unique_ptr<FrameSource> source_;
    std::vector<Buffer> pool_;
    Buffer latest_;
    bool secure_ = false;
    uint64_t secureSinceUs_ = 0;
    bool needsRefresh_ = false;
    uint64_t frameNumber_ = 0;
    bool reportedSwitch_ = false;
    uint32_t survivedReports_ = 0;
    uint32_t lastSurvivedState_ = 0;
    uint32_t lastSurvivedError_ = 0;
    bool firstFrameReported_ = false;
    uint64_t sourceGeneration_ = 0;
    std::optional<BackendDescription> lastBackend_;
    uint32_t backendReports_ = 0;
    std::atomic<uint64_t> captures_{0};
    std::thread thread_;
};

}  // namespace qb

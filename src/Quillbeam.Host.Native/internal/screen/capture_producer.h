// The capture worker: one thread per shown display that (re)creates the frame source, follows the
// input desktop and the display's geometry, captures at the session's pace into a pool of three
// buffers and hands the newest frame to the session through a one-slot mailbox. Also the session
// side of one capture run: the captured-frame holder with the tile encoder inside it.
//
// Threading: the constructor starts the worker; take() and stop() are called by the session thread
// only. The mailbox mutex guards the slot, the stop/finished flags, the dropped count, the refresh
// carry and the stored failure. Pool buffers are shared by reference count; the worker writes only
// into a buffer nobody else holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "screen/cursor.h"
#include "screen/displays.h"
#include "screen/frame_source.h"
#include "screen/tile_encoder.h"

namespace qb {

class DiagnosticQueue;
class NativeDesktopApi;
class NativePipelineMetrics;

struct CapturedFrame {
    std::shared_ptr<const std::vector<uint32_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t cursorX = 0;  // relative to the display's left and top
    int32_t cursorY = 0;
    bool cursorVisible = false;
    bool hasDamage = false;
    bool needsRefresh = false;
    uint64_t frameNumber = 0;
    DisplayRect displayRect;
    bool secureDesktop = false;
    uint64_t secureTimestampUs = 0;
    uint64_t captureStartUs = 0;
    uint64_t captureEndUs = 0;
};

// The platform services the worker uses; the defaults reach X11 (or the synthetic source), tests
// hand in fakes.
struct CaptureEnvironment {
    // A source for the display: synthetic, on the secure desktop, or with the testing switch.
    std::function<std::unique_ptr<FrameSource>(const DisplayTarget&, bool secureDesktop,
                                               bool forceFallback)>
        makeSource;
    std::function<DisplayTarget(const DisplayTarget&)> refind;
    std::function<CursorState()> readCursor;
    std::function<bool(int64_t nowUnixMs)> fallbackTestSwitch;
};

CaptureEnvironment systemCaptureEnvironment(bool synthetic, bool syntheticNoise);

struct CaptureOptions {
    DisplayTarget target;
    bool synthetic = false;
    bool syntheticNoise = false;
    std::function<bool()> stopRequested;
    NativePipelineMetrics* metrics = nullptr;  // borrowed, outlives the producer
    std::function<unsigned()> frameInterval;   // ms; 33 when empty; clamped to 15..1000
    std::function<DisplayTarget(const DisplayTarget&)> displaySource;  // may be empty
    std::function<bool()> securePredicate;
    NativeDesktopApi* desktopApi = nullptr;         // borrowed; the follower's delegate
    DiagnosticQueue* diagnostics = nullptr;         // borrowed
    std::optional<CaptureEnvironment> environment;  // default: systemCaptureEnvironment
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
    // Sets stop, wakes and joins the worker; a stored failure is dropped.
    void stop();

    uint64_t dropped() const;
    bool finished() const;

    // Pacing interval from the callback's answer (33 without one), clamped to 15..1000 ms.
    static unsigned paceInterval(const std::function<unsigned()>& frameInterval);

private:
    void run();
    void loop();
    void report(uint32_t state, uint32_t error);
    void reportSurvived(uint32_t step, uint32_t error);
    bool stopping();
    void deliver(CapturedFrame frame);
    void publishBackend(const BackendDescription& description);

    CaptureOptions options_;
    CaptureEnvironment env_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;                  // guarded by mutex_
    bool finished_ = false;              // guarded by mutex_
    std::exception_ptr failure_;         // guarded by mutex_
    std::optional<CapturedFrame> slot_;  // guarded by mutex_
    uint64_t dropped_ = 0;               // guarded by mutex_
    bool refreshCarry_ = false;          // guarded by mutex_

    // Worker-thread state.
    uint32_t survivedReports_ = 0;
    uint32_t lastSurvivedState_ = 0;
    uint32_t lastSurvivedError_ = 0;
    bool firstFrameReported_ = false;
    uint64_t sourceGeneration_ = 0;
    std::optional<BackendDescription> lastBackend_;
    uint32_t backendReports_ = 0;
    std::thread thread_;
};

// Point-sampled scaling to at most `cap` rows (0 = no cap), cursor scaled the same way.
void scaleToHeight(CapturedFrame& frame, uint32_t cap);

// The session side of one capture run: the leased frame and the generation-4 encoder.
class CapturedFrameHolder {
public:
    // `displayCursor` reads the pointer relative to the shown display for cursor packets before the
    // first lease; without one (synthetic sessions) the pointer counts as hidden.
    CapturedFrameHolder(uint32_t width, uint32_t height, uint64_t sequence,
                        std::function<CursorState()> displayCursor = {});

    // "Invalid captured frame lease" when the frame's pixel count differs from the holder's size.
    void lease(const CapturedFrame& frame);
    // "Capture pixels unavailable" before the first lease.
    Bytes encodeTiles(bool force, int quality, bool relayMode, int relayJpegQuality);
    // The cursor packet when position or visibility changed since the last one; else empty.
    Bytes cursorPacket(uint64_t unixMs);
    void resize(uint32_t width, uint32_t height);

    uint64_t sequence() const { return sequence_; }
    TileFrameEncoder& encoder() { return encoder_; }

private:
    uint32_t width_;
    uint32_t height_;
    uint64_t sequence_;
    std::function<CursorState()> displayCursor_;
    std::shared_ptr<const std::vector<uint32_t>> pixels_;
    int32_t cursorX_ = 0;
    int32_t cursorY_ = 0;
    bool cursorVisible_ = false;
    bool leased_ = false;
    int32_t sentX_ = INT32_MIN;
    int32_t sentY_ = INT32_MIN;
    bool sentVisible_ = false;
    TileFrameEncoder encoder_;
};

}  // namespace qb

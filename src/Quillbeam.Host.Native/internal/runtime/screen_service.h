// The screen side of a host session: the display list, the capture producer of the shown display,
// the captured-frame holder with the tile encoder, and the viewer's screen-settings and
// display-switch requests.
//
// Threading: receive() runs on the transport's delivery thread and touches only the request slot
// and the switch queue (under requestMutex_). Everything else runs on the session thread: start(),
// pass() and stop(). The capture worker reads the frame interval through atomics and `relay_`,
// which is fixed before the first worker starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/metrics.h"
#include "screen/capture_producer.h"
#include "screen/captured_frame_holder.h"
#include "screen/cursor.h"
#include "screen/cursor_watcher.h"
#include "screen/displays.h"
#include "screen/screen_control.h"
#include "screen/tile_encoder.h"
#include "screen/video_stream.h"

namespace qb {

class DiagnosticQueue;
class NativeDesktopApi;
class Platform;

inline constexpr const char* kInvalidCaptureQuality = "Invalid capture quality";
inline constexpr const char* kScreenSettingsNotNegotiated = "Screen settings not negotiated";
inline constexpr const char* kExpectedScreenSettingsRequest = "Expected screen settings request";
inline constexpr const char* kScreenSettingsFlood = "Screen settings request flood";
inline constexpr const char* kDisplaySwitchNotNegotiated = "Display switch not negotiated";
inline constexpr const char* kDisplayRequestFlood = "Display request flood";

struct ScreenServiceOptions {
    // Borrowed: the host's platform, which outlives the session and so this service.
    Platform* platform = nullptr;
    std::string wantedDisplay;  // empty: the primary display
    uint32_t qualityLevel = 1;  // the configured level, 1..4
    bool screenSettingsGranted = false;
    bool displaySwitchGranted = false;
    bool adaptiveStreamGranted = false;  // the generation-5 stream may be offered
    bool adaptiveResizeGranted = false;  // it may follow a new height cap without a fallback
    // True once the session must stop capturing (ended, transport unusable, expiry reached).
    std::function<bool()> stopRequested;
    DiagnosticQueue* events = nullptr;  // borrowed
    // Session thread: the shown display changed to `target` at the viewer's switch request, whose
    // tag is the viewer's input sequence at the time of the request.
    std::function<void(const DisplayTarget& target, uint64_t tag)> displaySwitched;
    // Called (from the capture worker or the delivery thread) when a frame or a viewer's request
    // waits for the next pass; may be empty.
    std::function<void()> wake;
    // Session thread: every frame taken from the capture worker, as captured (before the height
    // cap); may be empty.
    std::function<void(const CapturedFrame& frame)> frameTaken;
    // Capture worker: true while frames are wanted at a steady pace even from a still screen (a
    // recording, a screenshot waiting for its frame); may be empty.
    std::function<bool()> framesWanted;
    // Composes the capture services of each capture run over the platform's (the locked desktop
    // wraps them); may be empty.
    std::function<std::unique_ptr<CaptureServices>(std::unique_ptr<CaptureServices>)>
        composeCapture;
};

class ScreenService {
public:
    // Sends one message on the screen channel and returns once the viewer acknowledged it: true,
    // or false when the transport gave the message up (a frame whose fragments outlived their
    // lifetime), so the viewer may not have it.
    using Send = std::function<bool(ByteView)>;

    ScreenService(ScreenServiceOptions options, Send send);
    ~ScreenService();
    ScreenService(const ScreenService&) = delete;
    ScreenService& operator=(const ScreenService&) = delete;

    // Delivery thread: a viewer packet on the screen channel. Throws the refusal's message; a
    // refused packet changes nothing.
    void receive(ByteView message);

    // Session thread, once the transport is up. Sends the display list and the settings statement
    // and starts capture. `relay`: the transport goes through the broker's relay (false for a
    // direct one); it chooses the capture pace and the tile quality rules.
    void start(bool relay);
    // One pass of the session loop: display switches, capture restart, the waiting settings
    // request, the newest frame (frame packet, then the cursor packet).
    void pass();
    void stop();
    // Session thread: starts a new capture run of the shown display (what it shows changed).
    void restartCapture() { startCapture(); }
    // Waits up to `timeout` until a captured frame waits for the next pass (or the worker ended).
    void waitForFrame(std::chrono::milliseconds timeout);
    // Nothing was captured or sent for a while: the session may pass less often.
    bool idle() const;
    // Milliseconds until a pass has work without being woken (a held-back picture's retry, an
    // abandoned area or a full frame to send); UINT64_MAX when only a wake brings work.
    uint64_t msUntilDue() const;

    uint64_t sequence() const { return sequence_; }
    uint32_t qualityLevel() const { return level_.load(); }
    uint32_t heightCap() const { return heightCap_; }
    const DisplayList& displays() const { return list_; }
    // The display being shown.
    const DisplayTarget& shown() const { return list_.displays.at(list_.selected); }
    bool relay() const { return relay_; }
    // The capture pace now, in milliseconds.
    unsigned captureInterval() const;
    uint64_t framesSent() const { return framesSent_; }
    const VideoStreamController& video() const { return video_; }
    // Stage timings, frame rates and the counters of the streams (the video encoder's decisions
    // and the figures of its frames). Any thread.
    const NativePipelineMetrics& metrics() const { return metrics_; }
    // Captures the worker overwrote before a pass took them, in the current capture run.
    uint64_t droppedFrames() const { return producer_ ? producer_->dropped() : 0; }

    // The capture pace: by quality level on a direct transport, by congestion level through the
    // relay.
    static unsigned frameInterval(bool relay, uint32_t qualityLevel, int congestionLevel);

private:
    void startCapture();
    // Posts the counters as "screen_stream_counters" events (16 a line) when the session ends.
    void postCounters();
    void serveSwitchRequests();
    void serveSettingsRequest();
    void serveFrame();
    // The generation-5 stream's part of a frame; false unless it carries the screen.
    bool serveVideo(const CapturedFrame* frame);
    // Sends the cursor packet when the pointer moved, showed or hid since the last one: a still
    // screen has no frames to carry it.
    void serveCursor();
    // Encodes the leased frame (force: a full frame) and sends the packet and the cursor packet.
    void encodeAndSend(bool force);
    // When a held-back picture is encoded again if no capture came meanwhile.
    uint64_t heldRetryDueMs() const;
    // False when the transport gave the packet up.
    bool sendTimed(ByteView packet);
    // A frame packet the transport gave up: the area it covered is sent again from the held
    // picture.
    void repairAbandoned(ByteView packet);

    ScreenServiceOptions options_;
    Send send_;

    std::mutex requestMutex_;
    std::optional<ScreenSettings> waitingSettings_;  // guarded by requestMutex_
    std::deque<DisplayPacket> switchRequests_;       // guarded by requestMutex_

    DisplayList list_;
    bool relay_ = true;
    std::atomic<uint32_t> level_;
    std::atomic<int> congestionLevel_{0};
    uint32_t heightCap_ = 0;
    uint32_t lastSettingsRequest_ = 0;
    bool forceFull_ = true;
    VideoStreamController video_;
    std::atomic<bool> refreshRequested_{false};  // the viewer or the stream asked for a full frame
    bool capChanged_ = false;                    // the next size change comes from a new cap
    bool repairPending_ = false;  // an abandoned packet's area waits to be sent again
    // The last frame was held back (pacing, a candidate, a relay hold): with no new capture
    // coming for a still screen, the held picture is encoded again (heldRetryDueMs).
    bool heldBack_ = false;
    uint64_t lastEncodeMs_ = 0;
    uint64_t lastActivityMs_ = 0;  // a frame taken or a packet sent
    uint64_t sequence_ = 0;
    uint64_t framesSent_ = 0;
    double lastSendMs_ = 0;
    NativePipelineMetrics metrics_;
    bool countersPosted_ = false;
    CongestionScore congestion_;
    std::unique_ptr<NativeDesktopApi> desktopApi_;
    std::unique_ptr<NativeCaptureProducer> producer_;
    std::unique_ptr<CapturedFrameHolder> holder_;
    // Follows the pointer from start() to stop(); wakes the session when it changed.
    std::unique_ptr<CursorWatcher> cursorWatcher_;
    bool framesWanted_ = false;  // as the last pass saw it
    DisplayRect frameRect_;      // the display's rectangle as of the leased frame
    uint32_t holderWidth_ = 0;
    uint32_t holderHeight_ = 0;
};

}  // namespace qb

// The generation-5 screen stream of one session beside the tile stream: the offer, the viewer's
// acceptance, both streams until the viewer acknowledges that it shows the new one, pacing by a
// frame rate and bit rate that follow the viewer's feedback, frames cut into "QBV1" chunks with a
// send deadline, and the fallback to the tile stream for the rest of the session.
//
// Threading: onControlPacket runs on the transport's delivery thread; everything else on the
// session thread. The flags shared between the two are atomics; the fallback is one exchange on
// `fallenBack_`. Target rates are guarded by mutex_. The encoder belongs to the session thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/bytes.h"
#include "core/metrics.h"
#include "screen/adaptive_encoder.h"

namespace qb {

inline constexpr const char* kUnexpectedVideoFeedback = "Unexpected video feedback before offer";
inline constexpr const char* kVideoFeedbackStaleEpoch = "Video feedback targets stale epoch";
inline constexpr const char* kInvalidVideoAcceptance = "Invalid video acceptance";
inline constexpr const char* kInvalidRecoveryAck = "Invalid recovery acknowledgement";
inline constexpr const char* kVideoProgressDeadline = "Video progress deadline";

// Fallback reasons the host gives.
inline constexpr uint8_t kFallbackStreamFailed = 3;
inline constexpr uint8_t kFallbackCaptureRestart = 5;

class VideoStreamController {
public:
    // Sends one message on the screen channel: false when the transport gave it up on the way.
    using Send = std::function<bool(ByteView)>;
    using Clock = std::function<uint64_t()>;  // monotonic microseconds

    // `metrics`: the session's metrics sink (borrowed, may be null), which receives the encoder's
    // statistics and the figures of every frame sent.
    explicit VideoStreamController(bool enabled, Clock clock = {},
                                   NativePipelineMetrics* metrics = nullptr);

    // The offer for a width x height stream (once, at session start). A failure ends the stream
    // (reason 3), not the session.
    void offer(const Send& send, uint32_t width, uint32_t height);
    // A viewer's "QBVC" packet; `refresh` is set when the tile stream must send a full frame.
    // Throws the refusal's message (the session ends with it).
    void onControlPacket(ByteView packet, std::atomic<bool>& refresh);
    // Follows a new capture size without leaving the stream; false when it cannot.
    bool resize(uint32_t width, uint32_t height);
    // One captured frame: true when a generation-5 frame was sent. Sends a pending fallback notice
    // first (setting `refresh`).
    bool sendFrame(const Send& send, std::span<const uint32_t> pixels, bool force,
                   std::atomic<bool>& refresh);
    void fallback(uint8_t reason);
    // The viewer shows the generation-5 stream: the tile stream stops.
    bool isCarryingScreen() const;
    void setQualityLevel(int level);

    bool enabled() const { return enabled_; }
    bool accepted() const { return accepted_.load(); }
    bool fallenBack() const { return fallenBack_.load(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    int targetFrameRate() const;
    int64_t targetBitRate() const;
    uint64_t pacingSuppressed() const { return pacingSuppressed_; }
    uint64_t abandonedFrames() const { return abandoned_; }
    // A key frame waits for the next frame sent.
    bool keyPending() const { return keyRequested_.load(); }
    // The last frame was held back by pacing or by the encoder: the picture still has to go out.
    bool frameWaiting() const {
        return lastSuppressed_ ||
               (encoder_ && (encoder_->holdsCandidate() || encoder_->afterMotion()));
    }
    const AdaptiveScreenEncoder* encoder() const { return encoder_.get(); }

private:
    bool fallBack(uint8_t reason);  // true when this call made the fallback
    void sendFallbackNotice(const Send& send, std::atomic<bool>& refresh);
    uint64_t now() const;
    // Copies the encoder's statistics (with the pacing counter) to the metrics sink.
    void publishStatistics();
    // The wire bytes, encoding time, class and tiles of a frame sent.
    void publishFrame(ByteView frame, size_t chunks, uint64_t encodeUs);

    const bool enabled_;
    const Clock clock_;
    NativePipelineMetrics* const metrics_;
    mutable std::mutex mutex_;
    int targetFrameRate_ = 30;           // mutex_
    int64_t targetBitRate_ = 1'500'000;  // mutex_
    std::unique_ptr<AdaptiveScreenEncoder> encoder_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> recoveryAcknowledged_{false};
    std::atomic<bool> fallenBack_{false};
    std::atomic<bool> keyRequested_{true};
    std::atomic<bool> offerSent_{false};
    std::atomic<uint64_t> lastSequence_{0};
    std::atomic<int> fallbackReason_{0};
    std::atomic<uint32_t> widthShared_{0};  // for feedback on the delivery thread
    std::atomic<uint32_t> heightShared_{0};
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t lastSendUs_ = 0;
    uint64_t lastFrameBytes_ = 0;
    uint64_t pacingSuppressed_ = 0;
    bool lastSuppressed_ = false;
    uint64_t abandoned_ = 0;
    int quality_ = 1;
};

}  // namespace qb

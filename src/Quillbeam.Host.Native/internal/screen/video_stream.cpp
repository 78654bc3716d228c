/*
 * Carries one session's generation-5 screen stream from offer to fallback. offer builds the
 * encoder and the starting bit rate; onControlPacket, on the delivery thread, checks each viewer
 * packet against the negotiation state and turns feedback into new target rates under mutex_.
 * sendFrame, on the session thread, first sends any pending fallback notice, then paces, encodes
 * and hands the frame to Send in chunks under a deadline. Any exception while offering or sending
 * becomes fallback reason 3; fallBack wins once through an exchange, and sendFallbackNotice sends
 * the notice once by exchanging the stored reason for 0.
 */
#include "screen/video_stream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "screen/screen_control.h"

namespace qb {
namespace {

// Counted from nowUs, taken before encoding, so encoding time also counts against the 1,499,000
// µs.
constexpr uint64_t kSendDeadlineUs = 1'499'000;
// Caps byte-based pacing at 100 ms, however large the last frame was.
constexpr uint64_t kPacingCapUs = 100'000;
// Ceiling for a bit rate derived from the viewer's throughput estimate, 200,000,000 bit/s.
constexpr int64_t kMaxBitRate = 200'000'000;

// Expects lo <= hi.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) {
    return std::min(std::max(v, lo), hi);
}

}  // namespace

// An empty clock makes now() read monotonicMillis instead.
VideoStreamController::VideoStreamController(bool enabled, Clock clock,
                                             NativePipelineMetrics* metrics)
    : enabled_(enabled), clock_(std::move(clock)), metrics_(metrics) {}

void VideoStreamController::publishStatistics() {
    if (!metrics_ || !encoder_)
        return;
    const AdaptiveScreenEncoder::Statistics& s = encoder_->statistics();
    // Running totals from the encoder and the controller, so they are set rather than added;
    // adaptiveInputFrames comes first, which the metrics test checks.
    const NativePipelineMetrics::Counter counters[] = {
        {"adaptiveInputFrames", s.adaptiveInputFrames},
        {"pacingSuppressedFrames", pacingSuppressed_},
        {"candidateStarts", s.candidateStarts},
        {"candidateHeldFrames", s.candidateHeldFrames},
        {"candidateSettledSharp", s.candidateSettledSharp},
        {"candidateRejectedActivity", s.candidateRejectedActivity},
        {"motionEntries", s.motionEntries},
        {"smallChangeSharpDecisions", s.smallChangeSharpDecisions},
        {"lowActivityStarts", s.lowActivityStarts},
        {"lowActivityFrames", s.lowActivityFrames},
        {"lowActivityResets", s.lowActivityResets},
        {"lowActivityMotionEntries", s.lowActivityMotionEntries},
        {"observedSamples", s.observedSamples},
        {"observedChangedSamples", s.observedChangedSamples},
        {"peakChangedPartsPerMillion", s.peakChangedPartsPerMillion},
        {"averageChangedPartsPerMillion", s.averageChangedPartsPerMillion()},
    };
    metrics_->setCounters(counters);
}

void VideoStreamController::publishFrame(ByteView frame, size_t chunks, uint64_t encodeUs) {
    if (!metrics_)
        return;
    // Byte 5 holds the frame kind and byte 6 a class in which 2 and 3 count as motion; a key frame
    // counts only as recovery.
    const bool key = frame[5] == static_cast<uint8_t>(Qbs5FrameKind::kKey);
    const bool motion = frame[6] == 2 || frame[6] == 3;
    const NativePipelineMetrics::Counter counters[] = {
        {"videoFrames", 1},
        {"videoWireBytes", frame.size() + 128 * chunks},
        {"videoEncodeMicros", encodeUs},
        {"videoRecoveryFrames", key ? 1u : 0u},
        {"videoMotionFrames", !key && motion ? 1u : 0u},
        {"videoSharpFrames", !key && !motion ? 1u : 0u},
        {"videoTiles", loadBe16(frame.data() + 42)},
    };
    // Added per frame, so videoFrames grows by one for each frame sent.
    metrics_->addCounters(counters);
}

uint64_t VideoStreamController::now() const {
    // Milliseconds times 1000, the same microseconds the Clock gives.
    return clock_ ? clock_() : monotonicMillis() * 1000;
}

int VideoStreamController::targetFrameRate() const {
    std::lock_guard lock(mutex_);
    return targetFrameRate_;
}

int64_t VideoStreamController::targetBitRate() const {
    std::lock_guard lock(mutex_);
    return targetBitRate_;
}

bool VideoStreamController::fallBack(uint8_t reason) {
    // Only the first call wins, even when both threads fall back at once; later calls change
    // nothing and return false.
    if (fallenBack_.exchange(true))
        return false;
    // With accepted_ cleared sendFrame sends no more frames, and with recoveryAcknowledged_
    // cleared isCarryingScreen is false, so the tile stream carries the screen again.
    accepted_ = false;
    recoveryAcknowledged_ = false;
    // Picked up by sendFallbackNotice on the session thread.
    fallbackReason_ = reason;
    return true;
}

void VideoStreamController::fallback(uint8_t reason) {
    if (enabled_)
        fallBack(reason);
}

bool VideoStreamController::isCarryingScreen() const {
    return enabled_ && !fallenBack_.load() && recoveryAcknowledged_.load();
}

void VideoStreamController::setQualityLevel(int level) {
    if (level == quality_)
        return;
    quality_ = level;
    // Before the offer the level is only stored, and offer builds the encoder with it; a change
    // afterwards also asks for a key frame.
    if (encoder_) {
        encoder_->setMode(level);
        keyRequested_ = true;
    }
}

void VideoStreamController::offer(const Send& send, uint32_t width, uint32_t height) {
    // Runs at most once, and not after a fallback.
    if (!enabled_ || offerSent_.load() || fallenBack_.load())
        return;
    try {
        width_ = width;
        height_ = height;
        widthShared_ = width;
        heightShared_ = height;
        {
            std::lock_guard lock(mutex_);
            // Four bits per pixel, clamped: 640 x 360 gives 921,600, raised to 1,500,000; 1920 x
            // 1080 gives 8,294,400, inside the range.
            targetBitRate_ = clamp64(int64_t{width} * height * 4, 1'500'000, 12'000'000);
        }
        encoder_ = std::make_unique<AdaptiveScreenEncoder>(width, height, quality_);
        // Set only once the encoder exists; feedback that arrives before this is refused with
        // kUnexpectedVideoFeedback.
        offerSent_ = true;
        VideoControl offer;
        offer.kind = kVideoControlOffer;
        offer.epoch = kVideoStreamEpoch;
        offer.protocol = std::string(kVideoProtocolQbs5);
        offer.profile = std::string(kVideoProfileAdaptive);
        send(buildVideoControl(offer));
    } catch (const std::exception&) {
        // Any failure here, including one from send, ends this stream with reason 3 while the
        // session carries on.
        fallBack(kFallbackStreamFailed);
    }
}

void VideoStreamController::onControlPacket(ByteView packet, std::atomic<bool>& refresh) {
    const VideoControl c = readViewerVideoControl(packet);
    // Only kinds numbered from acceptance to recovery acknowledgement are known.
    if (c.kind < kVideoControlAccept || c.kind > kVideoControlRecoveryAck)
        throwInvalidProtocolData();
    // A QBS4 request is the viewer asking for the tile stream: its reason is echoed through
    // fallBack and the tile stream is asked for a full frame; a disabled host only refreshes.
    if (c.kind == kVideoControlRequest && c.protocol == kVideoProtocolQbs4) {
        if (enabled_)
            fallBack(c.reason);
        refresh = true;
        return;
    }
    if (!enabled_) {
        // A disabled host ignores QBS4 packets other than acceptance and refuses everything else.
        if (c.protocol != kVideoProtocolQbs4 || c.kind == kVideoControlAccept)
            throwInvalidProtocolData();
        return;
    }
    // After a fallback every packet is ignored, late feedback included.
    if (fallenBack_.load())
        return;
    if (!offerSent_.load())
        throw std::runtime_error(kUnexpectedVideoFeedback);
    if (c.epoch != kVideoStreamEpoch)
        throw std::runtime_error(kVideoFeedbackStaleEpoch);
    if (c.protocol != kVideoProtocolQbs5 && c.protocol != kVideoProtocolQbs4)
        throwInvalidProtocolData();
    switch (c.kind) {
        case kVideoControlAccept:
            // A second acceptance fails the exchange and is refused.
            if (c.protocol != kVideoProtocolQbs5 || c.profile != kVideoProfileAdaptive ||
                accepted_.exchange(true))
                throw std::runtime_error(kInvalidVideoAcceptance);
            return;
        case kVideoControlRequest:
            // A QBS5 request asks for a key frame, honoured on the next sendFrame.
            keyRequested_ = true;
            return;
        case kVideoControlRecoveryAck:
            // Needs an acceptance, value 1, at least one frame sent (lastSequence_ is nonzero) and
            // no earlier acknowledgement; after it isCarryingScreen turns true.
            if (!accepted_.load() || c.value != 1 || lastSequence_.load() == 0 ||
                recoveryAcknowledged_.exchange(true))
                throw std::runtime_error(kInvalidRecoveryAck);
            return;
        default:
            break;
    }
    // Feedback.
    const int64_t pixels = int64_t{widthShared_.load()} * heightShared_.load();
    std::lock_guard lock(mutex_);
    // 1.5 bits per pixel, clamped to 512,000..8,000,000: 1920 x 1080 gives 3,110,400.
    const int64_t floor = clamp64(pixels * 3 / 2, 512'000, 8'000'000);
    // Severe from 100,000 ppm or 300,000 µs, moderate from 30,000 ppm or 150,000 µs; severe is
    // tested first.
    const bool severe = c.impairmentPpm > 99'999 || c.delayUs > 299'999;
    const bool moderate = c.impairmentPpm > 29'999 || c.delayUs > 149'999;
    // The estimate plus 30 %, truncated and capped (10,000,000 gives 13,000,000); with no estimate
    // the current target stays.
    double rate = c.throughputBps > 0
                      ? std::min(std::trunc(static_cast<double>(c.throughputBps) * 1.3),
                                 static_cast<double>(kMaxBitRate))
                      : static_cast<double>(targetBitRate_);
    // Impairment never raises the rate: moderate with no estimate takes 8,294,400 to 6,635,520;
    // severe with a 1,000,000 estimate takes 1,300,000 to 780,000, which the floor lifts to
    // 3,110,400.
    if (severe)
        rate = std::min(rate, static_cast<double>(targetBitRate_)) * 0.6;
    else if (moderate)
        rate = std::min(rate, static_cast<double>(targetBitRate_)) * 0.8;
    targetBitRate_ = rate > static_cast<double>(kMaxBitRate)
                         ? kMaxBitRate
                         : std::max(static_cast<int64_t>(rate), floor);
    const int fps = targetFrameRate_;
    // Severe halves the rate, at least 5; moderate takes three quarters, at least 10 (30 gives
    // 22); calm adds 2, up to 30.
    targetFrameRate_ = severe     ? std::max(fps / 2, 5)
                       : moderate ? std::max(fps * 3 / 4, 10)
                                  : std::min(fps + 2, 30);
}

bool VideoStreamController::resize(uint32_t width, uint32_t height) {
    if (!encoder_ || fallenBack_.load())
        return false;
    try {
        // On failure the old size stays and the caller gets false.
        encoder_->reset(width, height);
    } catch (const std::exception&) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
    }
    widthShared_ = width;
    heightShared_ = height;
    // The next frame sent is a key frame at the new size.
    keyRequested_ = true;
    return true;
}

void VideoStreamController::sendFallbackNotice(const Send& send, std::atomic<bool>& refresh) {
    // The exchange sends the notice at most once; 0 means none is pending.
    const int reason = fallbackReason_.exchange(0);
    if (reason == 0)
        return;
    // The tile stream is asked for a full frame, and dropping the encoder makes every later
    // sendFrame return false.
    refresh = true;
    encoder_.reset();
    VideoControl notice;
    notice.kind = kVideoControlFallback;
    notice.epoch = kVideoFallbackEpoch;
    notice.protocol = std::string(kVideoProtocolQbs4);
    notice.reason = static_cast<uint8_t>(reason);
    send(buildVideoControl(notice));
}

bool VideoStreamController::sendFrame(const Send& send, std::span<const uint32_t> pixels,
                                      bool force, std::atomic<bool>& refresh) {
    if (!enabled_)
        return false;
    // Sends a fallback made on the delivery thread before this frame is looked at.
    sendFallbackNotice(send, refresh);
    if (!accepted_.load() || fallenBack_.load() || !encoder_)
        return false;
    // Consuming the request is harmless here: force then skips pacing, so the key frame is encoded
    // on this call.
    force = keyRequested_.exchange(false) || force;
    const uint64_t nowUs = now();
    int64_t bitRate = 0;
    int frameRate = 0;
    {
        std::lock_guard lock(mutex_);
        bitRate = targetBitRate_;
        frameRate = targetFrameRate_;
    }
    // The frame rate never drops below 5; at 30 the interval is 33,333 µs.
    uint64_t interval = 1'000'000 / static_cast<uint64_t>(frameRate);
    if (lastFrameBytes_ != 0) {
        // The time the last frame needs at the target bit rate: 100,000 bytes at 1,500,000 bit/s
        // need 533,334 µs, capped to 100,000.
        const auto needed = static_cast<uint64_t>(
            std::ceil(static_cast<double>(lastFrameBytes_) * 8'000'000.0 / double(bitRate)));
        interval = std::max(interval, std::min(needed, kPacingCapUs));
    }
    // lastSendUs_ of 0 means nothing was sent yet, so the first frame is never paced; force skips
    // pacing too.
    lastSuppressed_ = !force && lastSendUs_ != 0 && nowUs - lastSendUs_ < interval;
    if (lastSuppressed_) {
        ++pacingSuppressed_;
        publishStatistics();
        return false;
    }
    bool sent = false;
    try {
        const uint64_t encodeStartUs = now();
        const Bytes frame = encoder_->encode(pixels, nowUs, force);
        const uint64_t encodeUs = now() - encodeStartUs;
        publishStatistics();
        // The encoder had nothing to send this time.
        if (frame.empty())
            return false;
        const size_t chunks = (frame.size() + kQbv1ChunkData - 1) / kQbv1ChunkData;
        // At least 32 bytes so byte 5 and the 8-byte sequence at offset 24 can be read; the throw
        // ends the stream through the catch below.
        if (chunks > kQbv1MaxChunks || frame.size() < 32)
            throwInvalidProtocolData();
        const bool key = frame[5] == static_cast<uint8_t>(Qbs5FrameKind::kKey);
        const uint64_t sequence = loadBe64(frame.data() + 24);
        // Recorded before sending so a recovery acknowledgement can be checked against it.
        lastSequence_ = sequence;
        for (size_t i = 0; i < chunks; ++i) {
            if (now() - nowUs > kSendDeadlineUs)
                throw std::runtime_error(kVideoProgressDeadline);
            // A fallback from the delivery thread stops the frame between chunks.
            if (fallenBack_.load())
                break;
            // Set before the send, so a frame the transport abandons still counts as sent.
            sent = true;
            if (!send(buildQbv1Chunk(frame, static_cast<uint16_t>(i), key, sequence, nowUs))) {
                // The transport gave the frame up: the viewer cannot build on it, so the next
                // frame is a key frame (the viewer drops the incomplete one when it arrives).
                ++abandoned_;
                keyRequested_ = true;
                break;
            }
        }
        // Pacing uses this frame's size even when it was abandoned.
        lastSendUs_ = nowUs;
        lastFrameBytes_ = frame.size();
        if (!fallenBack_.load())
            publishFrame(frame, chunks, encodeUs);
        // Covers the time the last chunk took.
        if (now() - nowUs > kSendDeadlineUs)
            throw std::runtime_error(kVideoProgressDeadline);
    } catch (const std::exception&) {
        fallBack(kFallbackStreamFailed);
    }
    // Sends the notice of a fallback made during this call, here or on the delivery thread.
    sendFallbackNotice(send, refresh);
    return sent;
}

}  // namespace qb

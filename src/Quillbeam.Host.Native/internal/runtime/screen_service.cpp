#include "runtime/screen_service.h"

#include <chrono>
#include <stdexcept>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "input/native_desktop_api.h"
#include "platform/platform.h"
#include "screen/screen_packets.h"

namespace qb {
namespace {

constexpr size_t kMaxQueuedSwitches = 16;
constexpr uint64_t kIdleAfterMs = 200;
// The longest a still screen goes uncaptured while a recording or a screenshot wants frames: half
// the recording's 100 ms frame spacing.
constexpr unsigned kWantedFramesStillMs = 50;

uint64_t packetSequence(ByteView packet) {
    ByteReader reader(packet.subspan(8, 8));
    return reader.u64();
}

}  // namespace

unsigned ScreenService::frameInterval(bool relay, uint32_t qualityLevel, int congestionLevel) {
    if (relay) {
        switch (congestionLevel) {
            case 0:
                return 67;
            case 1:
                return 100;
            default:
                return 160;
        }
    }
    switch (qualityLevel) {
        case 4:
            return 25;
        case 2:
            return 50;
        default:
            return 33;
    }
}

ScreenService::ScreenService(ScreenServiceOptions options, Send send)
    : options_(std::move(options)),
      send_(std::move(send)),
      level_(options_.qualityLevel),
      video_(options_.adaptiveStreamGranted, {}, &metrics_),
      metrics_(monotonicMicros()) {
    if (options_.platform == nullptr)
        throw std::invalid_argument("screen service without a platform");
    // None where the platform has no desktop to follow.
    desktopApi_ = options_.platform->openDesktopAccess();
    list_ = makeListFrom(options_.platform->enumerateDisplays(), options_.wantedDisplay);
}

ScreenService::~ScreenService() {
    stop();
}

void ScreenService::receive(ByteView message) {
    const std::string_view magic = message.size() >= 4 ? asText(message.first(4)) : "";
    if (magic == "QBQ1") {
        if (!options_.screenSettingsGranted)
            throw std::runtime_error(kScreenSettingsNotNegotiated);
        const ScreenSettings settings = parseScreenSettings(message);
        if (settings.mode != kScreenSettingsRequest)
            throw std::runtime_error(kExpectedScreenSettingsRequest);
        {
            std::lock_guard lock(requestMutex_);
            if (waitingSettings_)
                throw std::runtime_error(kScreenSettingsFlood);
            waitingSettings_ = settings;
        }
        if (options_.wake)
            options_.wake();
        return;
    }
    if (magic == "QBM1") {
        if (!options_.displaySwitchGranted)
            throw std::runtime_error(kDisplaySwitchNotNegotiated);
        DisplayPacket request = parseDisplayPacket(message);
        if (request.kind != DisplayPacketKind::kSwitchRequest)
            throwInvalidProtocolData();
        {
            std::lock_guard lock(requestMutex_);
            if (switchRequests_.size() >= kMaxQueuedSwitches)
                throw std::runtime_error(kDisplayRequestFlood);
            switchRequests_.push_back(std::move(request));
        }
        if (options_.wake)
            options_.wake();
        return;
    }
    // Video control: the generation-5 stream's negotiation, feedback and fallback requests.
    video_.onControlPacket(message, refreshRequested_);
    if (options_.wake)
        options_.wake();
}

unsigned ScreenService::captureInterval() const {
    return frameInterval(relay_, level_.load(), congestionLevel_.load());
}

void ScreenService::start(bool relay) {
    relay_ = relay;
    startCapture();
    Platform* platform = options_.platform;
    cursorWatcher_ = std::make_unique<CursorWatcher>(
        [platform] { return platform->openCursorReader(); }, options_.wake);
    if (!list_.displays.empty()) {
        const DisplayListFields fields = listPacket(list_);
        DisplayPacket packet;
        packet.kind = DisplayPacketKind::kList;
        packet.displayIndex = fields.selected;
        packet.entries = fields.entries;
        send_(buildDisplayPacket(packet));
    }
    if (options_.screenSettingsGranted) {
        send_(buildScreenSettings({kScreenSettingsStatement, 0, level_.load(), heightCap_}));
    }
    if (video_.enabled()) {
        const DisplayRect rect = list_.displays.at(list_.selected).rect;
        video_.setQualityLevel(static_cast<int>(level_.load()));
        video_.offer(send_, static_cast<uint32_t>(rect.width()),
                     static_cast<uint32_t>(rect.height()));
    }
}

void ScreenService::pass() {
    serveSwitchRequests();
    if (!producer_ || producer_->finished()) {
        // A finished worker hands over its failure (which ends the session) before it is replaced.
        CapturedFrame ignored;
        if (producer_)
            producer_->take(ignored, 0);
        startCapture();
    }
    serveSettingsRequest();
    // A worker waiting for a still display's change learns that frames are wanted now.
    const bool wanted = options_.framesWanted && options_.framesWanted();
    if (wanted != framesWanted_) {
        framesWanted_ = wanted;
        producer_->wake();
    }
    if (refreshRequested_.exchange(false))
        forceFull_ = true;
    serveFrame();
    serveCursor();
}

void ScreenService::stop() {
    if (producer_)
        producer_->stop();
    cursorWatcher_.reset();
    postCounters();
}

void ScreenService::postCounters() {
    if (!options_.events || countersPosted_)
        return;
    countersPosted_ = true;
    const NativePipelineMetrics::Snapshot snapshot = metrics_.snapshot(monotonicMicros());
    std::vector<DiagnosticField> fields;
    for (const NativePipelineMetrics::Counter& counter : snapshot.counters) {
        fields.push_back(DiagnosticField::num(counter.name, static_cast<double>(counter.value)));
        if (fields.size() == DiagnosticQueue::kMaxFields) {
            options_.events->postFields("screen_stream_counters", fields);
            fields.clear();
        }
    }
    if (!fields.empty())
        options_.events->postFields("screen_stream_counters", fields);
}

void ScreenService::startCapture() {
    const DisplayTarget target = list_.displays.at(list_.selected);
    checkCaptureSize(target);
    const uint32_t level = level_.load();
    if (level < 1 || level > 4)
        throw std::runtime_error(kInvalidCaptureQuality);
    if (producer_) {
        producer_->stop();
        video_.fallback(kFallbackCaptureRestart);  // a new display or desktop: the tile stream
    }
    producer_.reset();

    CaptureOptions capture;
    capture.target = target;
    capture.services = options_.platform->openCapture();
    if (options_.composeCapture)
        capture.services = options_.composeCapture(std::move(capture.services));
    capture.stopRequested = options_.stopRequested;
    capture.metrics = &metrics_;
    capture.frameInterval = [this] { return captureInterval(); };
    // A still screen is captured again when the tile encoder's refresh falls due.
    // While frames are wanted for a recording or a screenshot, a still screen is captured at
    // least every kWantedFramesStillMs, so that a recording keeps its pace.
    capture.stillLimit = [this] {
        if (options_.framesWanted && options_.framesWanted())
            return kWantedFramesStillMs;
        return static_cast<unsigned>(TileFrameEncoder::refreshAgeMs(relay_));
    };
    capture.securePredicate = [] { return false; };
    capture.desktopApi = desktopApi_.get();
    capture.diagnostics = options_.events;
    capture.frameReady = options_.wake;
    producer_ = std::make_unique<NativeCaptureProducer>(std::move(capture));
    // The next frame starts a new holder that continues the packet sequence.
    holder_.reset();
    forceFull_ = true;
}

void ScreenService::serveSwitchRequests() {
    std::deque<DisplayPacket> requests;
    {
        std::lock_guard lock(requestMutex_);
        requests.swap(switchRequests_);
    }
    for (const DisplayPacket& request : requests) {
        bool switched = false;
        if (request.request > list_.switchDone && request.displayIndex < list_.displays.size()) {
            std::vector<DisplayTarget> fresh;
            try {
                fresh = options_.platform->enumerateDisplays();
            } catch (const std::exception&) {
                // No enumeration now: the display cannot be found, which the viewer is told.
            }
            switched = switchDisplay(list_, request.displayIndex, request.request, fresh);
        }
        if (!switched) {
            DisplayPacket refused;
            refused.kind = DisplayPacketKind::kSwitchRefused;
            refused.displayIndex = request.displayIndex;
            refused.request = request.request;
            send_(buildDisplayPacket(refused));
            continue;
        }
        if (options_.displaySwitched)
            options_.displaySwitched(shown(), request.tag);
        startCapture();
    }
}

void ScreenService::serveSettingsRequest() {
    std::optional<ScreenSettings> request;
    {
        std::lock_guard lock(requestMutex_);
        request.swap(waitingSettings_);
    }
    if (!request || request->request <= lastSettingsRequest_)
        return;
    lastSettingsRequest_ = request->request;
    if (request->level != level_.load() || request->heightCap != heightCap_) {
        if (request->level < 1 || request->level > 4)
            throw std::runtime_error(kInvalidCaptureQuality);
        level_.store(request->level);
        video_.setQualityLevel(static_cast<int>(request->level));
        capChanged_ = capChanged_ || request->heightCap != heightCap_;
        heightCap_ = request->heightCap;
        forceFull_ = true;
    }
    send_(buildScreenSettings(
        {kScreenSettingsStatement, request->request, level_.load(), heightCap_}));
}

void ScreenService::waitForFrame(std::chrono::milliseconds timeout) {
    if (producer_)
        producer_->waitForFrame(timeout);
}

bool ScreenService::idle() const {
    return monotonicMillis() - lastActivityMs_ > kIdleAfterMs;
}

uint64_t ScreenService::heldRetryDueMs() const {
    // Two frame intervals: while the screen keeps changing, the next capture comes after one
    // (give or take the capture's own jitter) and carries the change; re-encoding the held
    // picture before it would end the encoder's watch of a sustained change (the candidate
    // would settle on its own picture).
    return lastEncodeMs_ + 2 * uint64_t{captureInterval()};
}

uint64_t ScreenService::msUntilDue() const {
    if (!holder_ || holder_->pixels() == nullptr)
        return UINT64_MAX;
    const bool carrying = video_.isCarryingScreen();
    if (((repairPending_ || forceFull_) && !carrying) || (carrying && video_.keyPending()))
        return 0;
    if (!heldBack_)
        return UINT64_MAX;
    const uint64_t due = heldRetryDueMs();
    const uint64_t now = monotonicMillis();
    return due > now ? due - now : 0;
}

void ScreenService::serveFrame() {
    CapturedFrame frame;
    if (!producer_->take(frame, 0)) {
        // A still screen brings no frame: what must go out yet goes from the held picture.
        if (!holder_ || holder_->pixels() == nullptr)
            return;
        const bool retry = heldBack_ && monotonicMillis() >= heldRetryDueMs();
        if (video_.isCarryingScreen()) {
            if (!(video_.keyPending() || retry) || serveVideo(nullptr))
                return;
            // The stream failed on the way: the tile stream takes the picture over at once.
        } else if (video_.fallenBack()) {
            serveVideo(nullptr);  // a fallback notice still due goes before the tile stream's frame
        }
        // A fallback or a settings change asks for a full frame: a still screen brings no capture
        // to carry it for seconds, so it goes from the held picture.
        if (forceFull_ || repairPending_ || retry)
            encodeAndSend(forceFull_);
        return;
    }
    lastActivityMs_ = monotonicMillis();
    if (options_.frameTaken)
        options_.frameTaken(frame);
    scaleToHeight(frame, heightCap_);
    if (!holder_ || holderWidth_ != frame.width || holderHeight_ != frame.height) {
        holder_ = std::make_unique<CapturedFrameHolder>(frame.width, frame.height, sequence_);
        holderWidth_ = frame.width;
        holderHeight_ = frame.height;
        forceFull_ = true;
    }
    holder_->lease(frame);
    frameRect_ = frame.displayRect;
    metrics_.addSample(NativePipelineMetrics::kCapture, frame.captureEndUs - frame.captureStartUs);
    // The frame's needs-refresh flag (captures overwritten in the mailbox, a recovered source) is
    // not a reason for a full frame here: each encoder compares against its own reference, the
    // picture the viewer holds, which only a full frame request or an abandoned packet can make
    // stale.
    if (serveVideo(&frame)) {
        const Bytes cursor = holder_->cursorPacket(static_cast<uint64_t>(unixMillisNow()));
        sequence_ = holder_->sequence();
        if (!cursor.empty() && !send_(cursor))
            holder_->forgetCursor();
        return;
    }
    encodeAndSend(forceFull_);
}

bool ScreenService::serveVideo(const CapturedFrame* frame) {
    if (!video_.enabled())
        return false;
    if (video_.fallenBack()) {
        // Only the fallback notice is still to go (once); the tile stream carries the screen.
        video_.sendFrame(send_, {}, false, refreshRequested_);
        if (refreshRequested_.exchange(false))
            forceFull_ = true;
        return false;
    }
    if (frame != nullptr && video_.encoder() != nullptr &&
        (frame->width != video_.width() || frame->height != video_.height())) {
        // A new height cap may be followed when the viewer allowed it; any other size change
        // ends the stream.
        const bool followed = capChanged_ && options_.adaptiveResizeGranted &&
                              !frame->secureDesktop && video_.resize(frame->width, frame->height);
        if (!followed)
            video_.fallback(kFallbackCaptureRestart);
    }
    if (frame != nullptr && frame->secureDesktop)
        video_.fallback(kFallbackCaptureRestart);
    capChanged_ = false;
    const std::vector<uint32_t>* pixels = holder_->pixels();
    const bool carrying = video_.isCarryingScreen();
    if (pixels != nullptr) {
        // While the stream carries the screen, a full frame request is answered by a key frame.
        video_.sendFrame(send_, *pixels, forceFull_ && carrying, refreshRequested_);
        if (carrying && video_.isCarryingScreen()) {
            forceFull_ = false;
            heldBack_ = video_.frameWaiting();
            lastEncodeMs_ = monotonicMillis();
        }
    }
    if (refreshRequested_.exchange(false))
        forceFull_ = true;
    return video_.isCarryingScreen();
}

void ScreenService::encodeAndSend(bool force) {
    repairPending_ = false;
    const uint64_t encodeStartUs = monotonicMicros();
    const Bytes packet =
        holder_->encodeTiles(force, static_cast<int>(level_.load()), relay_, congestion_.quality());
    sequence_ = holder_->sequence();
    metrics_.addSample(NativePipelineMetrics::kEncode, monotonicMicros() - encodeStartUs);
    heldBack_ = holder_->encoder().lastHeld();
    lastEncodeMs_ = monotonicMillis();
    if (!packet.empty()) {
        forceFull_ = false;
        const bool delivered = sendTimed(packet);
        metrics_.addFrame(packet.size());
        ++framesSent_;
        if (!delivered)
            repairAbandoned(packet);
        if (relay_ && congestion_.observe(lastSendMs_, packet.size(),
                                          static_cast<int64_t>(producer_->dropped())))
            congestionLevel_.store(congestion_.level());
        const bool fullFrame = packet[5] == static_cast<uint8_t>(FrameType::kFull);
        if (delivered && fullFrame && list_.switchDone != list_.switchAnnounced) {
            DisplayPacket done;
            done.kind = DisplayPacketKind::kSwitchDone;
            done.displayIndex = list_.selected;
            done.request = list_.switchDone;
            done.firstFrame = packetSequence(packet);
            send_(buildDisplayPacket(done));
            list_.switchAnnounced = list_.switchDone;
        }
    }
    const Bytes cursor = holder_->cursorPacket(static_cast<uint64_t>(unixMillisNow()));
    sequence_ = holder_->sequence();
    if (!cursor.empty() && !send_(cursor))
        holder_->forgetCursor();  // sent again with the next pass that reads it
}

void ScreenService::serveCursor() {
    if (!holder_ || !cursorWatcher_)
        return;
    // None while the pointer cannot be read: the frames still carry theirs.
    const std::optional<CursorState> latest = cursorWatcher_->latest();
    if (!latest)
        return;
    const CursorState cursor = *latest;
    const auto width = static_cast<uint32_t>(frameRect_.width());
    const auto height = static_cast<uint32_t>(frameRect_.height());
    int32_t x = cursor.x - frameRect_.left;
    int32_t y = cursor.y - frameRect_.top;
    const bool visible =
        cursor.showing && x >= 0 && y >= 0 && x < int64_t{width} && y < int64_t{height};
    scaleCursorToHeight(x, y, width, height, heightCap_);
    holder_->observeCursor(x, y, visible);
    const Bytes packet = holder_->cursorPacket(static_cast<uint64_t>(unixMillisNow()));
    sequence_ = holder_->sequence();
    if (packet.empty())
        return;
    lastActivityMs_ = monotonicMillis();
    if (!send_(packet))
        holder_->forgetCursor();
}

void ScreenService::repairAbandoned(ByteView packet) {
    const ScreenPacket abandoned = parseScreenPacket(packet);
    if (abandoned.type != FrameType::kPartial) {
        forceFull_ = true;
        return;
    }
    for (const ParsedTile& tile : abandoned.tiles)
        holder_->encoder().invalidate(tile.rect);
    repairPending_ = true;
}

bool ScreenService::sendTimed(ByteView packet) {
    const uint64_t startUs = monotonicMicros();
    const bool delivered = send_(packet);
    const uint64_t elapsedUs = monotonicMicros() - startUs;
    metrics_.addSample(NativePipelineMetrics::kSend, elapsedUs);
    lastSendMs_ = static_cast<double>(elapsedUs) / 1000.0;
    return delivered;
}

}  // namespace qb

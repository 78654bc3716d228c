#include "screen/capture_producer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/metrics.h"
#include "core/platform_log.h"
#include "input/native_desktop_api.h"

namespace qb {
namespace {

constexpr uint32_t kStepStart = 1;
constexpr uint32_t kStepDesktop = 2;
constexpr uint32_t kStepDisplay = 3;
constexpr uint32_t kStepRebuild = 4;
constexpr uint32_t kStepCapture = 5;
constexpr uint32_t kStepDesktopCheck = 6;
constexpr uint32_t kStepCursor = 7;
constexpr uint32_t kStepPublish = 8;
constexpr size_t kPoolSize = 3;

// A failure the worker survives: the desktop changed, or capture failed while the display moved.
struct Survivable {
    uint32_t step;
    uint32_t error;
};

}  // namespace

CaptureEnvironment systemCaptureEnvironment(bool synthetic, bool syntheticNoise) {
    CaptureEnvironment env;
    env.makeSource = [synthetic, syntheticNoise](const DisplayTarget& target, bool secure,
                                                 bool force) -> std::unique_ptr<FrameSource> {
        if (synthetic) {
            return makeSyntheticFrameSource(static_cast<uint32_t>(target.rect.width()),
                                            static_cast<uint32_t>(target.rect.height()),
                                            syntheticNoise);
        }
        if (secure)
            return makeX11FallbackSource(target, false);
        return createFrameSource(target, force);
    };
    env.refind = [](const DisplayTarget& target) { return refind(target); };
    if (synthetic) {
        env.readCursor = [] { return CursorState{}; };
    } else {
        // Shared by copies of the environment; only the worker thread reads through it.
        auto reader = std::make_shared<SystemCursorReader>();
        env.readCursor = [reader] { return reader->read(); };
    }
    env.fallbackTestSwitch = [synthetic](int64_t now) {
        return !synthetic && fallbackTestSwitchActive(now);
    };
    return env;
}

unsigned NativeCaptureProducer::paceInterval(const std::function<unsigned()>& frameInterval) {
    const unsigned wanted = frameInterval ? frameInterval() : 33u;
    return std::clamp(wanted, 15u, 1000u);
}

NativeCaptureProducer::NativeCaptureProducer(CaptureOptions options)
    : options_(std::move(options)),
      env_(options_.environment
               ? *options_.environment
               : systemCaptureEnvironment(options_.synthetic, options_.syntheticNoise)) {
    thread_ = std::thread([this] { run(); });
}

NativeCaptureProducer::~NativeCaptureProducer() {
    stop();
}

void NativeCaptureProducer::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    failure_ = nullptr;
}

bool NativeCaptureProducer::take(CapturedFrame& out, unsigned timeoutMs) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return slot_.has_value() || finished_; });
    if (slot_) {
        out = std::move(*slot_);
        slot_.reset();
        out.needsRefresh = out.needsRefresh || refreshCarry_;
        refreshCarry_ = false;
        return true;
    }
    if (finished_ && failure_)
        std::rethrow_exception(failure_);
    return false;
}

uint64_t NativeCaptureProducer::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool NativeCaptureProducer::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool NativeCaptureProducer::stopping() {
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return true;
    }
    return options_.stopRequested && options_.stopRequested();
}

void NativeCaptureProducer::report(uint32_t state, uint32_t error) {
    if (options_.diagnostics != nullptr)
        options_.diagnostics->post("capture_worker_state", state, error);
    writePlatformLog(captureWorkerStateLine(state, error, unixMillisNow()));
}

void NativeCaptureProducer::reportSurvived(uint32_t step, uint32_t error) {
    const uint32_t state = 0x100 | step;
    if (survivedReports_ >= 16)
        return;
    if (survivedReports_ > 0 && state == lastSurvivedState_ && error == lastSurvivedError_)
        return;
    ++survivedReports_;
    lastSurvivedState_ = state;
    lastSurvivedError_ = error;
    report(state, error);
}

void NativeCaptureProducer::publishBackend(const BackendDescription& d) {
    // "capture_backend_selected": only when something changed, at most 8 times per producer.
    if (options_.diagnostics == nullptr)
        return;
    if (lastBackend_ && *lastBackend_ == d)
        return;
    lastBackend_ = d;
    if (backendReports_ >= 8)
        return;
    ++backendReports_;
    options_.diagnostics->postFields(
        "capture_backend_selected",
        {DiagnosticField::num("generation", double(sourceGeneration_)),
         DiagnosticField::num("state", d.kind), DiagnosticField::num("reason", d.fallbackReason),
         DiagnosticField::num("result", d.probeResult), DiagnosticField::num("error", 0)});
}

void NativeCaptureProducer::deliver(CapturedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (slot_) {
            ++dropped_;
            refreshCarry_ = refreshCarry_ || slot_->hasDamage || slot_->needsRefresh;
        }
        slot_ = std::move(frame);
    }
    wake_.notify_all();
}

void NativeCaptureProducer::run() {
    std::exception_ptr failure;
    try {
        loop();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        failure_ = failure;
        finished_ = true;
    }
    wake_.notify_all();
}

void NativeCaptureProducer::loop() {
    const bool follow = !(options_.synthetic && options_.desktopApi == nullptr);
    std::optional<NativeDesktopApi> follower;
    if (follow)
        follower.emplace(options_.securePredicate, options_.desktopApi);
    FramePipelineSampler sampler(options_.diagnostics, "host_capture", monotonicMicros());
    // The sampler's window closes however the loop ends.
    struct WindowCloser {
        FramePipelineSampler& sampler;
        ~WindowCloser() { sampler.flushWindow(monotonicMicros()); }
    } closer{sampler};
    const bool forceFallback =
        !options_.synthetic && env_.fallbackTestSwitch && env_.fallbackTestSwitch(unixMillisNow());

    DisplayTarget current = options_.target;
    std::unique_ptr<FrameSource> source;
    ResilientFrameSource* resilient = nullptr;
    bool reportedSwitch = false;
    std::vector<std::shared_ptr<std::vector<uint32_t>>> pool;
    std::shared_ptr<std::vector<uint32_t>> latest;
    bool secure = false;
    bool needsRefresh = false;
    uint64_t frameNumber = 0;
    uint64_t secureSinceUs = 0;

    auto dropSource = [&] {
        source.reset();
        resilient = nullptr;
        latest.reset();
    };
    auto waitMs = [&](uint64_t ms) {
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            wake_.wait_for(lock, std::chrono::milliseconds(5));
            lock.unlock();
            const bool requested = options_.stopRequested && options_.stopRequested();
            lock.lock();
            if (requested)
                return;
        }
    };
    auto displayNow = [&]() -> DisplayTarget {
        if (options_.displaySource)
            return options_.displaySource(current);
        if (options_.synthetic)
            return current;
        return env_.refind(current);
    };

    while (!stopping()) {
        uint32_t step = kStepStart;
        DisplayRect rectAtStart = current.rect;
        try {
            step = kStepDesktop;
            if (follow) {
                const bool nowSecure = follower->followInputDesktop();
                if (nowSecure && !secure)
                    secureSinceUs = monotonicMicros();
                if (nowSecure != secure && source)
                    dropSource();
                secure = nowSecure;
            }
            step = kStepDisplay;
            DisplayTarget display = displayNow();
            if (!sameDisplayName(display.name, current.name)) {
                // Another display answers under this one's place: look again shortly, without
                // spinning.
                waitMs(10);
                continue;
            }
            if (!usableForCapture(display.rect))
                throw std::runtime_error(kInvalidDisplayGeometry);

            step = kStepRebuild;
            if (!source || display.rect != current.rect) {
                dropSource();
                current = display;
                const size_t count = size_t(display.rect.width() * display.rect.height());
                pool.clear();
                for (size_t i = 0; i < kPoolSize; ++i) {
                    pool.push_back(std::make_shared<std::vector<uint32_t>>(count));
                }
                source = env_.makeSource(current, secure, forceFallback && !secure);
                resilient = dynamic_cast<ResilientFrameSource*>(source.get());
                ++sourceGeneration_;
                report(0x300 | step, 0);
            }
            rectAtStart = current.rect;

            std::shared_ptr<std::vector<uint32_t>> buffer;
            while (!buffer) {
                for (auto& b : pool) {
                    if (b.use_count() == 1) {
                        buffer = b;
                        break;
                    }
                }
                if (!buffer) {
                    if (stopping())
                        return;
                    waitMs(5);
                }
            }

            step = kStepCapture;
            const uint64_t startUs = monotonicMicros();
            const bool fresh = source->capture(*buffer, [this] { return stopping(); });
            if (resilient != nullptr && resilient->switched() && !reportedSwitch) {
                reportedSwitch = true;
                report((resilient->switchedForPointer() ? 0x600 : 0x500) | step, 0);
            }

            step = kStepDesktopCheck;
            if (stopping())
                return;
            if (follow && follower->followInputDesktop() != secure) {
                throw NativeDesktopUnavailable(6, 0);
            }
            step = kStepDisplay;
            const DisplayTarget after = displayNow();
            if (after.rect != current.rect)
                continue;

            if (fresh) {
                latest = buffer;
                ++frameNumber;
            }
            if (!latest)
                throw std::runtime_error("Capture returned idle without an image");

            step = kStepCursor;
            CursorState cursor = env_.readCursor ? env_.readCursor() : CursorState{};
            CapturedFrame frame;
            frame.pixels = latest;
            frame.width = static_cast<uint32_t>(current.rect.width());
            frame.height = static_cast<uint32_t>(current.rect.height());
            frame.cursorX = cursor.x - current.rect.left;
            frame.cursorY = cursor.y - current.rect.top;
            frame.cursorVisible = cursor.showing && frame.cursorX >= 0 && frame.cursorY >= 0 &&
                                  frame.cursorX < int64_t{frame.width} &&
                                  frame.cursorY < int64_t{frame.height};
            frame.hasDamage = source->hasDamage();
            frame.needsRefresh = needsRefresh;
            needsRefresh = false;
            frame.frameNumber = frameNumber;
            frame.displayRect = current.rect;
            frame.secureDesktop = secure;
            frame.secureTimestampUs = secure ? secureSinceUs : 0;
            frame.captureStartUs = startUs;
            frame.captureEndUs = monotonicMicros();
            deliver(std::move(frame));

            step = kStepPublish;
            publishBackend(source->describe());
            if (!firstFrameReported_) {
                firstFrameReported_ = true;
                report(0x400 | step, 0);
            }
            const uint64_t captureUs = monotonicMicros() - startUs;
            if (options_.metrics != nullptr) {
                options_.metrics->addSample(NativePipelineMetrics::kCapture, captureUs);
            }
            sampler.sampleFrame(frameNumber, 0, double(captureUs) / 1000.0, 0, 0,
                                monotonicMicros());
            const uint64_t interval = paceInterval(options_.frameInterval);
            const uint64_t elapsedMs = (monotonicMicros() - startUs) / 1000;
            if (elapsedMs < interval)
                waitMs(interval - elapsedMs);
        } catch (const CaptureCancelled&) {
            if (stopping())
                return;
            throw;
        } catch (const NativeDesktopUnavailable& e) {
            dropSource();
            needsRefresh = true;
            reportSurvived(step, static_cast<uint32_t>(e.code));
            waitMs(100);
        } catch (const std::exception&) {
            // A capture failure while the display moved is a layout change, not a fault.
            bool moved = false;
            if (step == kStepCapture) {
                try {
                    moved = displayNow().rect != rectAtStart;
                } catch (const std::exception&) {
                    moved = false;
                }
            }
            if (!moved)
                throw;
            dropSource();
            needsRefresh = true;
            reportSurvived(step, 0);
            waitMs(100);
        }
    }
}

void scaleToHeight(CapturedFrame& frame, uint32_t cap) {
    if (cap == 0 || cap >= frame.height || !frame.pixels)
        return;
    const uint32_t width = frame.width;
    const uint32_t height = frame.height;
    const uint32_t newWidth =
        std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{cap} * width / height));
    auto scaled = std::make_shared<std::vector<uint32_t>>(size_t{newWidth} * cap);
    const auto& src = *frame.pixels;
    for (uint32_t i = 0; i < cap; ++i) {
        const uint32_t sy = static_cast<uint32_t>(uint64_t{i} * height / cap);
        const uint32_t* row = src.data() + size_t{sy} * width;
        uint32_t* dst = scaled->data() + size_t{i} * newWidth;
        for (uint32_t j = 0; j < newWidth; ++j) {
            dst[j] = row[uint64_t{j} * width / newWidth];
        }
    }
    // Multiply and divide with rounding half away from zero.
    auto mulDiv = [](int64_t a, int64_t b, int64_t c) -> int32_t {
        if (c == 0)
            return -1;
        const int64_t p = a * b;
        const int64_t q = (p >= 0) == (c > 0)
                              ? (std::llabs(p) + std::llabs(c) / 2) / std::llabs(c)
                              : -((std::llabs(p) + std::llabs(c) / 2) / std::llabs(c));
        return static_cast<int32_t>(q);
    };
    frame.cursorX = mulDiv(frame.cursorX, int64_t{newWidth} - 1, std::max<int64_t>(width - 1, 1));
    frame.cursorY =
        mulDiv(frame.cursorY, int64_t{cap} - 1, std::max<int64_t>(int64_t{height} - 1, 1));
    frame.pixels = std::move(scaled);
    frame.width = newWidth;
    frame.height = cap;
}

CapturedFrameHolder::CapturedFrameHolder(uint32_t width, uint32_t height, uint64_t sequence,
                                         std::function<CursorState()> displayCursor)
    : width_(width),
      height_(height),
      sequence_(sequence),
      displayCursor_(std::move(displayCursor)) {}

void CapturedFrameHolder::lease(const CapturedFrame& frame) {
    if (!frame.pixels || frame.pixels->size() != size_t{width_} * height_ ||
        size_t{frame.width} * frame.height != size_t{width_} * height_) {
        throw std::runtime_error("Invalid captured frame lease");
    }
    pixels_ = frame.pixels;
    cursorX_ = frame.cursorX;
    cursorY_ = frame.cursorY;
    cursorVisible_ = frame.cursorVisible;
    leased_ = true;
}

Bytes CapturedFrameHolder::encodeTiles(bool force, int quality, bool relayMode,
                                       int relayJpegQuality) {
    if (!pixels_)
        throw std::runtime_error("Capture pixels unavailable");
    encoder_.setQuality(quality, relayMode);
    return encoder_.encode(*pixels_, width_, height_, sequence_, monotonicMillis(),
                           static_cast<uint64_t>(unixMillisNow()), force, relayJpegQuality);
}

Bytes CapturedFrameHolder::cursorPacket(uint64_t unixMs) {
    int32_t x = cursorX_;
    int32_t y = cursorY_;
    bool visible = cursorVisible_;
    if (!leased_) {
        const CursorState c = displayCursor_ ? displayCursor_() : CursorState{};
        x = c.x;
        y = c.y;
        visible = c.showing && x >= 0 && y >= 0 && x < int64_t{width_} && y < int64_t{height_};
    }
    if (!visible)
        x = y = 0;
    if (x == sentX_ && y == sentY_ && visible == sentVisible_)
        return {};
    uint64_t next = sequence_;
    Bytes packet = buildCursorPacket(nextSequence(next), unixMs, width_, height_, x, y, visible);
    sequence_ = next;
    sentX_ = x;
    sentY_ = y;
    sentVisible_ = visible;
    return packet;
}

void CapturedFrameHolder::resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    pixels_.reset();
    leased_ = false;
    encoder_.reset();
    sentX_ = sentY_ = INT32_MIN;
    sentVisible_ = false;
}

}  // namespace qb

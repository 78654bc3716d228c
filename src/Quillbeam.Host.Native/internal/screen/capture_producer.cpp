#include "screen/capture_producer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/metrics.h"
#include "core/platform_log.h"
#include "core/thread_name.h"
#include "input/native_desktop_api.h"

namespace qb {
namespace {

constexpr size_t kPoolSize = 3;
constexpr uint32_t kMaxSurvivedReports = 16;
constexpr uint32_t kMaxBackendReports = 8;

}  // namespace

unsigned NativeCaptureProducer::paceInterval(const std::function<unsigned()>& frameInterval) {
    const unsigned wanted = frameInterval ? frameInterval() : 33u;
    return std::clamp(wanted, 15u, 1000u);
}

NativeCaptureProducer::NativeCaptureProducer(CaptureOptions options)
    : options_(std::move(options)) {
    if (!options_.services)
        throw std::invalid_argument("capture services required");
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
    wakeSignal_.signal();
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

void NativeCaptureProducer::waitForFrame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return slot_.has_value() || finished_; });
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

void NativeCaptureProducer::report(CaptureReport what, CaptureStep step, uint32_t error) {
    const uint32_t state = static_cast<uint32_t>(what) | static_cast<uint32_t>(step);
    if (options_.diagnostics != nullptr)
        options_.diagnostics->post("capture_worker_state", state, error);
    writePlatformLog(captureWorkerStateLine(state, error, unixMillisNow()));
}

void NativeCaptureProducer::reportSurvived(uint32_t error) {
    // At most 16 reports per producer, and a repeat of the previous one is not reported again.
    const uint32_t state =
        static_cast<uint32_t>(CaptureReport::kSurvived) | static_cast<uint32_t>(step_);
    if (survivedReports_ >= kMaxSurvivedReports)
        return;
    if (survivedReports_ > 0 && state == lastSurvivedState_ && error == lastSurvivedError_)
        return;
    ++survivedReports_;
    lastSurvivedState_ = state;
    lastSurvivedError_ = error;
    report(CaptureReport::kSurvived, step_, error);
}

void NativeCaptureProducer::publishBackend(const BackendDescription& d) {
    // "capture_backend_selected": only when something changed, at most 8 times per producer.
    if (options_.diagnostics == nullptr)
        return;
    if (lastBackend_ && *lastBackend_ == d)
        return;
    lastBackend_ = d;
    if (backendReports_ >= kMaxBackendReports)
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
    if (options_.frameReady)
        options_.frameReady();
}

void NativeCaptureProducer::run() {
    nameThisThread("qb-capture");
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
    // The session learns of the end (and a failure) at once, not at its next turn.
    if (options_.frameReady)
        options_.frameReady();
}

void NativeCaptureProducer::waitMs(uint64_t ms) {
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
}

void NativeCaptureProducer::loop() {
    if (options_.desktopApi != nullptr)
        follower_.emplace(options_.securePredicate, options_.desktopApi);
    FramePipelineSampler sampler(options_.diagnostics, "host_capture", monotonicMicros());
    // The sampler's window closes however the loop ends.
    struct WindowCloser {
        FramePipelineSampler& sampler;
        ~WindowCloser() { sampler.flushWindow(monotonicMicros()); }
    } closer{sampler};
    forceFallback_ = options_.services->fallbackTestSwitch(unixMillisNow());
    current_ = options_.target;

    while (!stopping()) {
        step_ = CaptureStep::kStart;
        rectAtStart_ = current_.rect;
        try {
            if (turn(sampler) == TurnEnd::kStop)
                return;
        } catch (const CaptureCancelled&) {
            if (stopping())
                return;
            throw;
        } catch (const NativeDesktopUnavailable& e) {
            recover(static_cast<uint32_t>(e.code));
        } catch (const std::exception&) {
            // A capture failure while the display moved is a layout change, not a fault.
            if (!displayMovedDuringCapture())
                throw;
            recover(0);
        }
    }
}

NativeCaptureProducer::TurnEnd NativeCaptureProducer::turn(FramePipelineSampler& sampler) {
    step_ = CaptureStep::kDesktop;
    followDesktop();

    step_ = CaptureStep::kDisplay;
    const DisplayTarget display = lookUpDisplay();
    if (!sameDisplayName(display.name, current_.name)) {
        // Another display answers under this one's place: look again shortly, without spinning.
        waitMs(10);
        return TurnEnd::kNext;
    }
    if (!usableForCapture(display.rect))
        throw std::runtime_error(kInvalidDisplayGeometry);

    step_ = CaptureStep::kRebuild;
    if (!source_ || display.rect != current_.rect)
        rebuildSource(display);
    rectAtStart_ = current_.rect;
    const Buffer buffer = freeBuffer();
    if (!buffer)
        return TurnEnd::kStop;

    step_ = CaptureStep::kCapture;
    const uint64_t startUs = monotonicMicros();
    const bool fresh = captureInto(*buffer);

    step_ = CaptureStep::kDesktopCheck;
    if (stopping())
        return TurnEnd::kStop;
    checkDesktopUnchanged();

    step_ = CaptureStep::kDisplay;
    if (lookUpDisplay().rect != current_.rect)
        return TurnEnd::kNext;  // moved during the copy: the next turn rebuilds
    if (fresh) {
        latest_ = buffer;
        ++frameNumber_;
    }
    if (!latest_)
        throw std::runtime_error("Capture returned idle without an image");

    step_ = CaptureStep::kCursor;
    handOver(startUs);

    step_ = CaptureStep::kPublish;
    publish(startUs, sampler);
    pace(startUs);
    awaitChange(startUs);
    return TurnEnd::kNext;
}

void NativeCaptureProducer::followDesktop() {
    if (!follower_)
        return;
    const bool nowSecure = follower_->followInputDesktop();
    if (nowSecure && !secure_)
        secureSinceUs_ = monotonicMicros();
    if (nowSecure != secure_ && source_)
        dropSource();
    secure_ = nowSecure;
}

DisplayTarget NativeCaptureProducer::lookUpDisplay() {
    return options_.services->lookUp(current_);
}

void NativeCaptureProducer::rebuildSource(const DisplayTarget& display) {
    dropSource();
    current_ = display;
    const size_t count = size_t(display.rect.width() * display.rect.height());
    pool_.clear();
    for (size_t i = 0; i < kPoolSize; ++i)
        pool_.push_back(std::make_shared<std::vector<uint32_t>>(count));
    source_ = options_.services->makeSource(current_, secure_, forceFallback_ && !secure_);
    ++sourceGeneration_;
    report(CaptureReport::kSourceBuilt, step_);
}

NativeCaptureProducer::Buffer NativeCaptureProducer::freeBuffer() {
    for (;;) {
        for (const Buffer& b : pool_) {
            if (b.use_count() == 1)
                return b;
        }
        if (stopping())
            return nullptr;
        waitMs(5);
    }
}

bool NativeCaptureProducer::captureInto(std::vector<uint32_t>& buffer) {
    const bool fresh = source_->capture(buffer, [this] { return stopping(); });
    ++captures_;
    if (!reportedSwitch_) {
        const BackendDescription d = source_->describe();
        if (d.switched) {
            reportedSwitch_ = true;
            const bool black = d.fallbackReason == static_cast<uint32_t>(FallbackReason::kBlack);
            report(black ? CaptureReport::kSwitchedForBlack : CaptureReport::kSwitchedForPointer,
                   step_);
        }
    }
    return fresh;
}

void NativeCaptureProducer::checkDesktopUnchanged() {
    if (follower_ && follower_->followInputDesktop() != secure_)
        throw NativeDesktopUnavailable(6, 0);
}

void NativeCaptureProducer::handOver(uint64_t startUs) {
    const CursorState cursor = options_.services->readCursor();
    CapturedFrame frame;
    frame.pixels = latest_;
    frame.width = static_cast<uint32_t>(current_.rect.width());
    frame.height = static_cast<uint32_t>(current_.rect.height());
    frame.cursorX = cursor.x - current_.rect.left;
    frame.cursorY = cursor.y - current_.rect.top;
    frame.cursorVisible = cursor.showing && frame.cursorX >= 0 && frame.cursorY >= 0 &&
                          frame.cursorX < int64_t{frame.width} &&
                          frame.cursorY < int64_t{frame.height};
    frame.hasDamage = source_->hasDamage();
    frame.needsRefresh = needsRefresh_;
    needsRefresh_ = false;
    frame.frameNumber = frameNumber_;
    frame.displayRect = current_.rect;
    frame.secureDesktop = secure_;
    frame.secureTimestampUs = secure_ ? secureSinceUs_ : 0;
    frame.captureStartUs = startUs;
    frame.captureEndUs = monotonicMicros();
    deliver(std::move(frame));
}

void NativeCaptureProducer::publish(uint64_t startUs, FramePipelineSampler& sampler) {
    publishBackend(source_->describe());
    if (!firstFrameReported_) {
        firstFrameReported_ = true;
        report(CaptureReport::kFirstFrame, step_);
    }
    const uint64_t captureUs = monotonicMicros() - startUs;
    if (options_.metrics != nullptr)
        options_.metrics->addSample(NativePipelineMetrics::kCapture, captureUs);
    sampler.sampleFrame(frameNumber_, 0, double(captureUs) / 1000.0, 0, 0, monotonicMicros());
}

void NativeCaptureProducer::pace(uint64_t startUs) {
    const uint64_t interval = paceInterval(options_.frameInterval);
    const uint64_t elapsedMs = (monotonicMicros() - startUs) / 1000;
    if (elapsedMs < interval)
        waitMs(interval - elapsedMs);
}

void NativeCaptureProducer::awaitChange(uint64_t startUs) {
    // The source reports the display's changes and layout changes and the wake signal ends the
    // wait for a stop or new limits, so the wait blocks until then. The display is still looked
    // up now and then, for layouts a source cannot report and for the input desktop.
    constexpr uint64_t kDisplayCheckMs = 2000;
    for (;;) {
        // Read again after each wake: the limit shortens when frames become wanted meanwhile.
        const uint64_t limitMs = options_.stillLimit ? options_.stillLimit() : 0;
        if (limitMs == 0)
            return;
        const uint64_t deadlineUs = startUs + limitMs * 1000;
        const uint64_t nowUs = monotonicMicros();
        if (nowUs >= deadlineUs || stopping())
            return;
        const uint64_t sliceMs =
            std::min<uint64_t>((deadlineUs - nowUs + 999) / 1000, kDisplayCheckMs);
        if (source_->waitForDamage(
                sliceMs, [this] { return stopping(); }, wakeSignal_.fd()))
            return;
        wakeSignal_.clear();
        // A display that moved or changed size may report no damage of its own.
        if (lookUpDisplay().rect != current_.rect)
            return;
        if (follower_ && follower_->followInputDesktop() != secure_)
            return;
    }
}

bool NativeCaptureProducer::displayMovedDuringCapture() {
    if (step_ != CaptureStep::kCapture)
        return false;
    try {
        return lookUpDisplay().rect != rectAtStart_;
    } catch (const std::exception&) {
        return false;
    }
}

void NativeCaptureProducer::recover(uint32_t error) {
    dropSource();
    needsRefresh_ = true;
    reportSurvived(error);
    waitMs(100);
}

void NativeCaptureProducer::dropSource() {
    source_.reset();
    latest_.reset();
}

}  // namespace qb

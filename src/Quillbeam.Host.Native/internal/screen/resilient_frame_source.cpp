/*
 * Wraps a primary frame source. Until it has switched, it checks at intervals whether the
 * primary's output is unusable, either because its pointer probe returns a non-zero reason or
 * because its last fresh frame looked black. When that happens it captures one frame from a
 * fallback source, which the factory makes on first need. If that frame is not black, it saves the
 * primary's description and statistics, makes the fallback the active source from then on and
 * returns the fallback frame. A test switch is also read: a JSON file holding a deadline that
 * turns the switch on while it lies a bounded time ahead.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "screen/frame_source.h"

namespace qb {

// The names follow the order of the statistics slots; a function-local static builds the array
// once, on the first call.
const std::array<const char*, CaptureStatistics::kCount>& CaptureStatistics::names() {
    static const std::array<const char*, kCount> kNames = {
        "generation",      "frames",          "timeouts",       "mouse_reports",
        "shape_reports",   "image_reports",   "mouse_only",     "accumulated",
        "dirty",           "moves",           "os_queries",     "os_failures",
        "os_moves",        "raw_mouse_valid", "raw_visible",    "cached_pointer",
        "masked",          "os_flags",        "os_inside",      "mouse_age_ms",
        "last_result",     "mouse_time_high", "mouse_time_low", "present_time_high",
        "present_time_low"};
    return kNames;
}

// Empty input never counts as black, so an empty frame cannot cause a switch.
bool looksBlack(std::span<const uint32_t> pixels) noexcept {
    if (pixels.empty())
        return false;
    // At most 2048 pixels are sampled, spread evenly: sample i reads index i × size / samples, so
    // 1,000,000 pixels give indices 0, 488, 976 and so on. A pixel is dark when its blue, green
    // and red bytes are each at most 12; alpha is ignored.
    const size_t samples = std::min<size_t>(2048, pixels.size());
    size_t dark = 0;
    for (size_t i = 0; i < samples; ++i) {
        const uint32_t p = pixels[i * pixels.size() / samples];
        if ((p & 0xFF) <= 12 && ((p >> 8) & 0xFF) <= 12 && ((p >> 16) & 0xFF) <= 12)
            ++dark;
    }
    // Black means at least 99.5% of the samples are dark, counted in integers. With 2048 samples,
    // 2038 dark gives 2,038,000 ≥ 2,037,760 and counts as black, while 2037 gives 2,037,000 and
    // does not.
    return dark * 1000 >= samples * 995;
}

// scratch_ starts at the expected pixel count, so the first fallback capture usually needs no
// resize.
ResilientFrameSource::ResilientFrameSource(std::unique_ptr<FrameSource> primary,
                                           Factory fallbackFactory, size_t pixelCount, Clock clock)
    : active_(std::move(primary)),
      fallbackFactory_(std::move(fallbackFactory)),
      clock_(std::move(clock)),
      scratch_(pixelCount) {}

// After a switch, the report is the primary's saved description marked with the fallback kind. The
// reason and probe result always come from this wrapper.
BackendDescription ResilientFrameSource::describe() const {
    BackendDescription d = switched_ ? primaryDescription_ : active_->describe();
    if (switched_)
        d.kind = static_cast<uint32_t>(BackendKind::kFallback);
    d.fallbackReason = fallbackReason_;
    d.probeResult = probeResult_;
    d.switched = switched_;
    return d;
}

// After a switch, the statistics stay at the copy taken when switching.
CaptureStatistics ResilientFrameSource::statistics() const {
    return switched_ ? primaryStatistics_ : active_->statistics();
}

// After a switch the probe is no longer forwarded, and 0 reports no problem.
uint32_t ResilientFrameSource::probePointer() {
    return switched_ ? 0 : active_->probePointer();
}

bool ResilientFrameSource::hasDamage() const {
    return active_->hasDamage();
}

bool ResilientFrameSource::waitForDamage(uint64_t timeoutMs, const std::function<bool()>& cancel,
                                         int wakeFd) {
    return active_->waitForDamage(timeoutMs, cancel, wakeFd);
}

bool ResilientFrameSource::capture(std::span<uint32_t> pixels,
                                   const std::function<bool()>& cancel) {
    // The active source always captures first, so a frame exists before any probing.
    const bool fresh = active_->capture(pixels, cancel);
    // Once switched, only the probe result is updated; the code never switches back.
    if (switched_) {
        probeResult_ = static_cast<uint32_t>(fresh ? ProbeResult::kFallbackInUse
                                                   : ProbeResult::kFallbackFailed);
        return fresh;
    }
    // Blackness is judged only on fresh frames; a stale capture keeps the earlier verdict.
    if (fresh)
        primaryBlack_ = looksBlack(pixels);
    const uint64_t now = clock_();
    // Probes run at most once every 500 clock units; between probes, the primary's frame is
    // returned unchanged.
    if (now < nextProbe_)
        return fresh;
    nextProbe_ = now + 500;
    const uint32_t verdict = active_->probePointer();
    // Nothing happens when the probe is clean and the last fresh frame was not black.
    if (verdict == 0 && !primaryBlack_)
        return fresh;

    // A probe reason takes precedence over blackness when both hold.
    fallbackReason_ = verdict != 0 ? verdict : static_cast<uint32_t>(FallbackReason::kBlack);
    // The fallback captures into scratch_ rather than the caller's pixels, so a failed or black
    // fallback frame leaves the primary frame in place.
    if (scratch_.size() != pixels.size())
        scratch_.assign(pixels.size(), 0);
    try {
        // The fallback is made once and kept across probes that do not lead to a switch.
        if (!fallback_)
            fallback_ = fallbackFactory_();
        if (!fallback_->capture(scratch_, cancel)) {
            probeResult_ = static_cast<uint32_t>(ProbeResult::kFallbackFailed);
            return fresh;
        }
    } catch (const CaptureCancelled&) {
        throw;
    } catch (const std::exception&) {
        probeResult_ = static_cast<uint32_t>(ProbeResult::kFallbackFailed);
        return fresh;
    }
    if (looksBlack(scratch_)) {
        probeResult_ = static_cast<uint32_t>(ProbeResult::kFallbackBlack);
        return fresh;
    }
    // The primary's description and statistics are read before active_ is replaced, because they
    // are served from these copies afterwards.
    primaryDescription_ = active_->describe();
    primaryStatistics_ = active_->statistics();
    active_ = std::move(fallback_);
    switched_ = true;
    probeResult_ = static_cast<uint32_t>(ProbeResult::kFallbackInUse);
    // The fallback frame overwrites the caller's pixels and is reported as fresh.
    std::copy(scratch_.begin(), scratch_.end(), pixels.begin());
    return true;
}

std::string fallbackTestSwitchPath() {
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config is used.
    // With neither, the empty path keeps the switch off.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::string(home) + "/.config";
    } else {
        return {};
    }
    return base + "/Lumenoria/QuillbeamHost.json";
}

bool fallbackTestSwitchActiveIn(const std::string& path, int64_t nowUnixMs) {
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string content;
    // At most 64 KiB is read, and gcount trims the string to the bytes actually read; a longer
    // file is parsed from its first 64 KiB only.
    content.resize(65536);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    try {
        const Json root = parseJson(content);
        if (!has(root, "GdiTestUntilUnixMs"))
            return false;
        const int64_t until = integer(member(root, "GdiTestUntilUnixMs"));
        // The switch is on only when the deadline is in the future and at most 900,000 ms ahead.
        // Example: with now at 1,000, a deadline of 901,000 is on and 901,001 is off.
        return until > nowUnixMs && until - nowUnixMs <= 900'000;
    } catch (const std::exception&) {
        return false;
    }
}

bool fallbackTestSwitchActive(int64_t nowUnixMs) {
    return fallbackTestSwitchActiveIn(fallbackTestSwitchPath(), nowUnixMs);
}

}  // namespace qb

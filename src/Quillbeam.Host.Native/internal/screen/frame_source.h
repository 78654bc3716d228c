// Frame sources: copy the pixels of one display into a caller's buffer. Backends live beside this
// header: x11_frame_source.cpp (XShm with XDamage, plain XGetImage as fallback; declared in
// x11_backends.h), and synthetic_frame_source.cpp (generated pictures). ResilientFrameSource wraps
// a primary source and switches to a fallback for good when the primary delivers a black picture
// (or the pointer probe says it is stale); the platform picks (CaptureServices::makeSource).
//
// Threading: a source is used by one thread only (the capture worker).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "screen/displays.h"

namespace qb {

enum class BackendKind : uint32_t {
    kShm = 1,       // XShm capture, the normal case
    kFallback = 2,  // plain XGetImage, as fallback or on the secure desktop
    kSynthetic = 3,
    kForcedFallback = 4,  // plain XGetImage forced for testing
};

enum class FallbackReason : uint32_t {
    kNone = 0,
    kPointerHidden = 1,
    kBlack = 2,
    kPointerStale = 5
};
enum class ProbeResult : uint32_t {
    kNone = 0,
    kFallbackFailed = 1,
    kFallbackBlack = 2,
    kFallbackNoPrimary = 3,
    kFallbackInUse = 4,
};

struct BackendDescription {
    uint32_t kind = 0;
    uint32_t pointerState = 0;  // 0 unknown, 1 visible, 2 hidden
    bool protectedMasked = false;
    uint32_t fallbackReason = 0;
    uint32_t probeResult = 0;
    uint32_t reserved = 0;
    // True once a wrapper has switched to its fallback for good; fallbackReason says why.
    bool switched = false;
    friend bool operator==(const BackendDescription&, const BackendDescription&) = default;
};

// The duplication counters published as "capture_dxgi_window", in their published order. The X11
// backends keep them at zero.
struct CaptureStatistics {
    static constexpr size_t kCount = 25;
    static const std::array<const char*, kCount>& names();
    std::array<uint64_t, kCount> values{};
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual BackendDescription describe() const = 0;
    virtual CaptureStatistics statistics() const { return {}; }
    // Pointer verdict 0, 1 or 5; only a primary backend with pointer reports gives a non-zero one.
    virtual uint32_t probePointer() { return 0; }
    // Whether the last captured frame came with damage; true when the backend cannot tell.
    virtual bool hasDamage() const { return true; }
    // Waits up to `timeoutMs` until the display reports a change since the last capture (or the
    // display's layout changed): true once it did (at once when the backend cannot tell, or
    // before the first capture), false when the time passed without one or when `wakeFd` (-1:
    // none) turned readable; the caller clears that descriptor. `cancel` is checked before the
    // wait and after a wake; true throws CaptureCancelled.
    virtual bool waitForDamage(uint64_t /*timeoutMs*/, const std::function<bool()>& /*cancel*/,
                               int /*wakeFd*/) {
        return true;
    }
    // Fills `pixels` (width x height BGRA, alpha 255). True for a new picture; false when nothing
    // new arrived (pixels untouched). `cancel` is polled while waiting; true throws
    // CaptureCancelled.
    virtual bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) = 0;
};

// The generated source of the synthetic displays (kind 3).
std::unique_ptr<FrameSource> makeSyntheticFrameSource(uint32_t width, uint32_t height, bool noise);

// True when at least 99.5 % of up to 2,048 evenly spread samples have every colour channel <= 12.
bool looksBlack(std::span<const uint32_t> pixels) noexcept;

class ResilientFrameSource : public FrameSource {
public:
    using Factory = std::function<std::unique_ptr<FrameSource>()>;
    using Clock = std::function<uint64_t()>;  // milliseconds, monotonic

    // `pixelCount` is the display's size: the scratch buffer of the fallback probe.
    ResilientFrameSource(std::unique_ptr<FrameSource> primary, Factory fallbackFactory,
                         size_t pixelCount, Clock clock);

    BackendDescription describe() const override;
    CaptureStatistics statistics() const override;
    uint32_t probePointer() override;
    bool hasDamage() const override;
    bool waitForDamage(uint64_t timeoutMs, const std::function<bool()>& cancel,
                       int wakeFd) override;
    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override;

private:
    std::unique_ptr<FrameSource> active_;
    Factory fallbackFactory_;
    Clock clock_;
    std::unique_ptr<FrameSource> fallback_;  // made on the first probe, active once switched
    std::vector<uint32_t> scratch_;
    bool primaryBlack_ = false;
    bool switched_ = false;
    uint64_t nextProbe_ = 0;
    BackendDescription primaryDescription_;
    CaptureStatistics primaryStatistics_;
    uint32_t fallbackReason_ = 0;
    uint32_t probeResult_ = 0;
};

// The testing switch: "GdiTestUntilUnixMs" from Lumenoria/QuillbeamHost.json under $XDG_CONFIG_HOME
// (default ~/.config). Applies when present, an integer, in the future and at most 15 minutes
// ahead.
bool fallbackTestSwitchActive(int64_t nowUnixMs);
// The same rule over a given file (for tests); a missing or malformed file does not apply.
bool fallbackTestSwitchActiveIn(const std::string& path, int64_t nowUnixMs);
std::string fallbackTestSwitchPath();

}  // namespace qb

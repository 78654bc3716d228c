/*
 * Implements the synthetic platform. Capture sources are generated pictures sized from each
 * display's rectangle, and the pointer always reads as the default state. Desktop access, input
 * injection, the clipboard and consent prompts are all absent and returned as null.
 */
#include "platform/synthetic_platform.h"

#include "input/input_injector.h"
#include "input/native_desktop_api.h"

namespace qb {
namespace {

class HiddenCursor final : public CursorReader {
public:
    // Returns a default CursorState, which the tests read as not showing.
    CursorState read() override { return {}; }
    // It never changes: one read is enough.
    uint64_t readAgainMs() const override { return 60'000; }
};

class SyntheticCapture final : public CaptureServices {
public:
    explicit SyntheticCapture(bool noise) : noise_(noise) {}

    // The secure-desktop and fallback flags are ignored, so every source is sized from the
    // target's rectangle and shares the platform's noise choice.
    std::unique_ptr<FrameSource> makeSource(const DisplayTarget& target, bool /*secureDesktop*/,
                                            bool /*forceFallback*/) override {
        return makeSyntheticFrameSource(static_cast<uint32_t>(target.rect.width()),
                                        static_cast<uint32_t>(target.rect.height()), noise_);
    }
    // The fixtures never move.
    DisplayTarget lookUp(const DisplayTarget& target) override { return target; }
    CursorState readCursor() override { return {}; }
    // The testing switch concerns real displays only.
    bool fallbackTestSwitch(int64_t) override { return false; }

private:
    const bool noise_;
};

}  // namespace

std::vector<DisplayTarget> SyntheticPlatform::enumerateDisplays() {
    return syntheticDisplays();
}

std::unique_ptr<CaptureServices> SyntheticPlatform::openCapture() {
    return std::make_unique<SyntheticCapture>(noise_);
}

std::unique_ptr<CursorReader> SyntheticPlatform::openCursorReader() {
    return std::make_unique<HiddenCursor>();
}

// Callers take null as the absence of the service.
std::unique_ptr<NativeDesktopApi> SyntheticPlatform::openDesktopAccess() {
    return nullptr;
}

std::unique_ptr<InputInjector> SyntheticPlatform::openInputInjector() {
    return nullptr;
}

std::unique_ptr<clipboard::ClipboardBackend> SyntheticPlatform::openClipboard() {
    return nullptr;
}

std::unique_ptr<ConsentPrompt> SyntheticPlatform::askUser(const ConsentQuestion&) {
    return nullptr;  // nobody sits at a synthetic display
}

}  // namespace qb

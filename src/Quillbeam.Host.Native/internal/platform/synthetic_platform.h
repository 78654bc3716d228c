// The synthetic platform: the two fixed displays and SyntheticFrameSource (kind 3), no pointer, no
// desktop to follow, no input injection (input is only counted) and no local clipboard. Runs
// anywhere, without an X server.
//
// Threading: as Platform; stateless apart from the noise choice.
#pragma once

#include "platform/platform.h"

namespace qb {

class SyntheticPlatform final : public Platform {
public:
    // `noise`: the generated pictures are the noise pattern instead of one colour.
    explicit SyntheticPlatform(bool noise = false) : noise_(noise) {}

    std::vector<DisplayTarget> enumerateDisplays() override;
    std::unique_ptr<CaptureServices> openCapture() override;
    std::unique_ptr<CursorReader> openCursorReader() override;
    std::unique_ptr<NativeDesktopApi> openDesktopAccess() override;
    std::unique_ptr<InputInjector> openInputInjector() override;
    std::unique_ptr<clipboard::ClipboardBackend> openClipboard() override;
    std::unique_ptr<ConsentPrompt> askUser(const ConsentQuestion& question) override;

private:
    const bool noise_;
};

}  // namespace qb

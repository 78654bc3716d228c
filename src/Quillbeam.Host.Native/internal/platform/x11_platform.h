// The X11 platform: RandR monitors as displays, XShm capture with the plain XGetImage fallback,
// the pointer from XFixes, and X11's one input desktop. Connects lazily to $DISPLAY, so a host can
// be created without an X server; a session then fails with the display texts.
//
// Threading: as Platform. Every connection it opens goes through one counting connector.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/x11_connection.h"

namespace qb {

class X11Platform final : public Platform {
public:
    X11Platform() = default;

    // One connection per call (display lists are read at a session's start and on a switch).
    std::vector<DisplayTarget> enumerateDisplays() override;
    // Lookups and pointer reads share one connection, opened on first use; sources keep their own.
    std::unique_ptr<CaptureServices> openCapture() override;
    std::unique_ptr<CursorReader> openCursorReader() override;
    std::unique_ptr<NativeDesktopApi> openDesktopAccess() override;
    std::unique_ptr<InputInjector> openInputInjector() override;
    // Its own connection and hidden window.
    std::unique_ptr<clipboard::ClipboardBackend> openClipboard() override;
    std::unique_ptr<ConsentPrompt> askUser(const ConsentQuestion& question) override;

    // Test hook: the X connections opened through this platform so far.
    uint64_t connectionsOpened() const { return connector_.connectionsOpened(); }

private:
    X11Connector connector_;
};

}  // namespace qb

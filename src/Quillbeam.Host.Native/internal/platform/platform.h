// The platform a host runs on, as one object that hands out the services its sessions need: the
// displays, capture (frame sources, display lookups, the pointer), the pointer reader and desktop
// access, input injection, the clipboard. System queries join here as they are built. Two
// platforms exist: the X11 desktop and the synthetic one (two fixed displays with generated
// pictures) on which the whole host runs headless; createPlatform (platform_factory.h) picks once,
// when the host is created.
//
// Lifetime: the host record owns its platform for the host's whole life; sessions and their
// workers borrow it and are joined before the record goes away. What the platform hands out is
// owned by the caller and must not outlive the platform.
//
// Threading: the platform's own methods may be called from any thread. Each object it hands out is
// used by one thread at a time (its own header says which).
#pragma once

#include <memory>
#include <vector>

#include "clipboard/clipboard_backend.h"
#include "platform/consent_prompt.h"
#include "screen/capture_services.h"
#include "screen/cursor.h"
#include "screen/displays.h"

namespace qb {

class InputInjector;
class NativeDesktopApi;

class Platform {
public:
    virtual ~Platform() = default;

    // The host's displays in the system's order, at most 16; kCannotEnumerateDisplays when there
    // are none or they cannot be read.
    virtual std::vector<DisplayTarget> enumerateDisplays() = 0;
    // The services of one capture worker.
    virtual std::unique_ptr<CaptureServices> openCapture() = 0;
    // A pointer reader for one thread.
    virtual std::unique_ptr<CursorReader> openCursorReader() = 0;
    // The primitives a desktop follower works through; null where there is no desktop to follow.
    virtual std::unique_ptr<NativeDesktopApi> openDesktopAccess() = 0;
    // The injector of one input worker; null where input is only counted (the synthetic
    // platform).
    virtual std::unique_ptr<InputInjector> openInputInjector() = 0;
    // The local clipboard of one clipboard thread; null where there is none (the synthetic
    // platform).
    virtual std::unique_ptr<clipboard::ClipboardBackend> openClipboard() = 0;

    // Shows `question` to the local user; null where nobody can be asked (no display, no dialog
    // program).
    virtual std::unique_ptr<ConsentPrompt> askUser(const ConsentQuestion& question) = 0;

    // System queries join as further open...() calls, each handing out an object for one thread,
    // with an X11 and a synthetic implementation.
};

}  // namespace qb

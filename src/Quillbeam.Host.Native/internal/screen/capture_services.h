// The platform services one capture worker works through: frame sources for its display, display
// lookups and pointer reads. A platform hands one to each worker (Platform::openCapture); tests
// hand in fakes.
//
// Threading: used only by the worker thread that owns it. On X11 one connection, opened on first
// use, serves every lookup and pointer read of the worker; frame sources keep their own.
#pragma once

#include <cstdint>
#include <memory>

#include "screen/cursor.h"
#include "screen/displays.h"
#include "screen/frame_source.h"

namespace qb {

class CaptureServices {
public:
    virtual ~CaptureServices() = default;

    // A source for the display: the plain one on the secure desktop, the forced plain one with
    // `forceFallback`, else the platform's normal source.
    virtual std::unique_ptr<FrameSource> makeSource(const DisplayTarget& target, bool secureDesktop,
                                                    bool forceFallback) = 0;
    // The display carrying the target's name now (case ignored) with its current rectangle:
    // kDisplayUnavailable when it is gone, kCannotEnumerateDisplays when there is no list.
    virtual DisplayTarget lookUp(const DisplayTarget& target) = 0;
    virtual CursorState readCursor() = 0;
    // Whether the testing switch forces the plain fallback source at `nowUnixMs`.
    virtual bool fallbackTestSwitch(int64_t nowUnixMs) = 0;
};

}  // namespace qb

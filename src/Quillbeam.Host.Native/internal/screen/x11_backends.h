// The X11 backends of the screen subsystem (x11_displays.cpp, x11_frame_source.cpp), for the X11
// platform and for tests and benchmarks against a real X server. Only code built into the X11
// target may call them; the portable libraries reach them through the platform.
//
// Threading: each source and each connection is used by one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "platform/x11_connection.h"
#include "screen/cursor.h"
#include "screen/displays.h"
#include "screen/frame_source.h"

namespace qb {

// The RandR monitors of the connection's server in enumeration order, at most 16. Fails with
// "Cannot enumerate displays" when RandR fails or reports no monitor.
std::vector<DisplayTarget> x11Displays(X11Connection& connection);

// The pointer position from XFixes (XQueryPointer when XFixes is missing); GdiCaptureError when
// the server does not answer.
CursorState readX11Cursor(X11Connection& connection);

// A pointer reader for frequent reads that costs next to nothing while the pointer rests: the
// position is queried when the input extension reports motion (and at least every 200 ms, for
// moves no device made), whether the pointer shows comes from its XFixes image, fetched again
// only when XFixes reports a new shape (a shape without a single visible pixel counts as hidden).
// Without the input extension every read queries. GdiCaptureError when the server does not answer.
class X11CursorWatch final : public CursorReader {
public:
    explicit X11CursorWatch(X11Connector& connector = defaultX11Connector());
    ~X11CursorWatch() override;
    CursorState read() override;
    // The connection, once a read opened it: readable when the server reported motion or a new
    // shape.
    int changeHandle() const override;
    // Without motion reports every read queries; with them, at least every 200 ms.
    uint64_t readAgainMs() const override;

private:
    X11Connector& connector_;
    std::unique_ptr<X11Connection> connection_;
    bool xfixes_ = false;
    int cursorEvent_ = 0;
    bool shapeKnown_ = false;
    bool shapeVisible_ = true;
    int inputOpcode_ = -1;  // the input extension's major opcode; -1: no motion reports
    bool moved_ = true;
    bool queued_ = false;  // events wait in the queue since the last read
    uint64_t lastQueryMs_ = 0;
    CursorState last_;
};

// The plain XGetImage source for a display (kind 2, or 4 when forced). It connects through
// `connector` (borrowed; outlives the source), again after a failed copy.
std::unique_ptr<FrameSource> makeX11FallbackSource(const DisplayTarget& target, bool forced,
                                                   X11Connector& connector = defaultX11Connector());
// The XShm source with XDamage (kind 1), unwrapped, on a connection of its own.
std::unique_ptr<FrameSource> makeX11ShmSource(const DisplayTarget& target,
                                              X11Connector& connector = defaultX11Connector());
// Forced: the plain fallback source with the forced flag. Otherwise an XShm source wrapped in a
// ResilientFrameSource whose fallback is the plain source of the same display; when XShm cannot be
// set up with the server, the plain source (kind 2) alone.
std::unique_ptr<FrameSource> createX11FrameSource(const DisplayTarget& target, bool forceFallback,
                                                  X11Connector& connector = defaultX11Connector());

}  // namespace qb

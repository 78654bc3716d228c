// The system pointer as the capture worker reads it for each frame.
#pragma once

#include <cstdint>

namespace qb {

struct CursorState {
    int32_t x = 0;  // virtual-desktop pixels
    int32_t y = 0;
    bool showing = false;
};

// Reads the system pointer. A platform hands one out (Platform::openCursorReader); used by one
// thread at a time. The X11 reader throws GdiCaptureError when no X display can be reached.
class CursorReader {
public:
    virtual ~CursorReader() = default;
    virtual CursorState read() = 0;
    // A descriptor that turns readable when the pointer may have changed since the last read
    // (-1: the reader cannot tell, or has not connected yet).
    virtual int changeHandle() const { return -1; }
    // The longest a reader should go unread: for changes its handle does not report, or every
    // change when it has none.
    virtual uint64_t readAgainMs() const { return 30; }
};

}  // namespace qb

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
};

}  // namespace qb

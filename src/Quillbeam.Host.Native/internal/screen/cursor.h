// The system pointer as the capture worker reads it for each frame.
#pragma once

#include <cstdint>

namespace qb {

struct CursorState {
    int32_t x = 0;  // virtual-desktop pixels
    int32_t y = 0;
    bool showing = false;
};

// Reads the pointer position from XFixes (XQueryPointer when XFixes is missing) over a connection
// of its own, opened on first use. Used by one thread at a time; throws GdiCaptureError when no X
// display can be reached. Backend: x11_frame_source.cpp.
class SystemCursorReader {
public:
    SystemCursorReader();
    ~SystemCursorReader();
    SystemCursorReader(const SystemCursorReader&) = delete;
    SystemCursorReader& operator=(const SystemCursorReader&) = delete;

    CursorState read();

private:
    void* display_ = nullptr;  // Display*
};

// One reading over a connection opened and closed for it.
CursorState readSystemCursor();

}  // namespace qb

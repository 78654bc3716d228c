// RandR monitors as display targets, over the caller's connection.
#include <stdexcept>

#include "screen/x11_backends.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qb {

// Active monitors (the True argument) of the root window become targets in the server's order.
// Each name atom becomes the target's name, and the rect's right and bottom edges are x + width
// and y + height.
std::vector<DisplayTarget> x11Displays(X11Connection& connection) {
    Display* display = connection.display();
    int eventBase = 0;
    int errorBase = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase))
        throw std::runtime_error(kCannotEnumerateDisplays);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    // takeErrors also catches protocol errors that arrived alongside a reply. An empty list counts
    // as a failure, so callers never get zero displays.
    if (monitors == nullptr || count <= 0 || connection.takeErrors()) {
        if (monitors != nullptr)
            XRRFreeMonitors(monitors);
        throw std::runtime_error(kCannotEnumerateDisplays);
    }
    std::vector<DisplayTarget> out;
    // Monitors beyond kMaxDisplays are dropped, and the order of the rest is kept.
    for (int i = 0; i < count && out.size() < kMaxDisplays; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        char* atomName = m.name != 0 ? XGetAtomName(display, m.name) : nullptr;
        // A monitor without a name atom, or one the server cannot name, fails the whole
        // enumeration after the list is freed.
        if (atomName == nullptr) {
            XRRFreeMonitors(monitors);
            throw std::runtime_error("Invalid protocol data");
        }
        DisplayTarget target;
        target.name = atomName;
        XFree(atomName);
        target.rect = {m.x, m.y, m.x + m.width, m.y + m.height};
        target.primary = m.primary != 0;
        out.push_back(std::move(target));
    }
    XRRFreeMonitors(monitors);
    return out;
}

}  // namespace qb

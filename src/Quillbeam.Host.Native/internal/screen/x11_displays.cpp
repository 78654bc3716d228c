// RandR monitors as display targets. Each call opens and closes its own X connection.
#include <memory>
#include <stdexcept>

#include "screen/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qb {

std::vector<DisplayTarget> systemDisplays() {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display)
        throw std::runtime_error(kCannotEnumerateDisplays);
    int eventBase = 0;
    int errorBase = 0;
    if (!XRRQueryExtension(display.get(), &eventBase, &errorBase)) {
        throw std::runtime_error(kCannotEnumerateDisplays);
    }
    int count = 0;
    XRRMonitorInfo* monitors =
        XRRGetMonitors(display.get(), DefaultRootWindow(display.get()), True, &count);
    if (monitors == nullptr || count <= 0) {
        if (monitors != nullptr)
            XRRFreeMonitors(monitors);
        throw std::runtime_error(kCannotEnumerateDisplays);
    }
    std::vector<DisplayTarget> out;
    for (int i = 0; i < count && out.size() < kMaxDisplays; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        char* atomName = m.name != 0 ? XGetAtomName(display.get(), m.name) : nullptr;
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

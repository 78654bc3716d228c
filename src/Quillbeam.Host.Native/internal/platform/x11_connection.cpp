#include "platform/x11_connection.h"

#include <mutex>
#include <unordered_map>

#include "core/errors.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>

// Xlib's default handler, which prints and exits; exported by libX11 (declared in Xlibint.h).
extern "C" int _XDefaultError(Display*, XErrorEvent*);

namespace qb {
namespace {

constexpr int kBadHandle = 6;

struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, X11Errors> connections;  // guarded by mutex
    XErrorHandler previous = nullptr;                     // guarded by mutex; never Xlib's default
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: X calls may run at exit
    return *instance;
}

int recordError(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler forward = nullptr;
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.connections.find(display);
        if (it != r.connections.end()) {
            ++it->second.count;
            it->second.lastCode = event->error_code;
            return 0;
        }
        forward = r.previous;
    }
    // Not one of ours: its owner's handler decides, as before ours was installed.
    return forward != nullptr ? forward(display, event) : 0;
}

// Installs the recording handler unless it is in place; whatever it replaces keeps serving the
// connections that are not ours. Called with the registry lock held.
void installHandler(Registry& r) {
    const XErrorHandler current = XSetErrorHandler(recordError);
    if (current != recordError)
        r.previous = current == _XDefaultError ? nullptr : current;
}

}  // namespace

X11Connection::X11Connection() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr)
        throw GdiCaptureError(kBadHandle);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    installHandler(r);
    r.connections[display_] = {};
}

X11Connection::~X11Connection() {
    {
        // Unregistered before closing: a connection opened meanwhile may get the same address.
        // An error of a request still in flight is then dropped, never fatal.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.connections.erase(display_);
    }
    XCloseDisplay(display_);
}

X11Errors X11Connection::takeErrors() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    X11Errors& recorded = r.connections[display_];
    const X11Errors taken = recorded;
    recorded = {};
    return taken;
}

X11Errors X11Connection::syncErrors() {
    XSync(display_, False);
    return takeErrors();
}

std::unique_ptr<X11Connection> X11Connector::connect() {
    auto connection = std::make_unique<X11Connection>();
    ++opened_;
    return connection;
}

X11Connector& defaultX11Connector() {
    static X11Connector* instance = new X11Connector();
    return *instance;
}

}  // namespace qb

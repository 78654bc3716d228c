#include "platform/x11_connection.h"

#include <mutex>
#include <unordered_map>

#include "core/errors.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>

// Xlib's default protocol error handler, which prints and exits; exported by libX11 (declared in
// Xlibint.h).
extern "C" int _XDefaultError(Display*, XErrorEvent*);

namespace qb {
namespace {

constexpr int kBadHandle = 6;

struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, X11Errors> connections;  // guarded by mutex
    XErrorHandler previous = nullptr;                     // guarded by mutex; never Xlib's default
    XIOErrorHandler previousIO = nullptr;                 // guarded by mutex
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

// A lost server. For our connections nothing is printed and Xlib goes on to the connection's exit
// handler (connectionLost), which returns instead of exiting.
int recordIOError(Display* display) {
    Registry& r = registry();
    XIOErrorHandler forward = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (r.connections.count(display) != 0)
            return 0;
        forward = r.previousIO;
    }
    return forward != nullptr ? forward(display) : 0;
}

void connectionLost(Display* display, void*) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.connections.find(display);
    if (it != r.connections.end())
        it->second.lost = true;
}

// Installs the recording handlers unless they are in place; whatever they replace keeps serving
// the connections that are not ours. Called with the registry lock held.
void installHandlers(Registry& r) {
    const XErrorHandler current = XSetErrorHandler(recordError);
    if (current != recordError)
        r.previous = current == _XDefaultError ? nullptr : current;
    const XIOErrorHandler currentIO = XSetIOErrorHandler(recordIOError);
    if (currentIO != recordIOError)
        r.previousIO = currentIO;
}

}  // namespace

X11Connection::X11Connection() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr)
        throw GdiCaptureError(kBadHandle);
    XSetIOErrorExitHandler(display_, connectionLost, nullptr);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    installHandlers(r);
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
    recorded.count = 0;
    recorded.lastCode = 0;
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

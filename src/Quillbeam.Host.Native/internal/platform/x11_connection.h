// Connections to the X server for the X11 backends (displays, capture, the pointer; input and the
// clipboard as they arrive), and the X error registry behind them.
//
// Xlib's error handlers are process-wide and their defaults end the process. One handler of each
// kind is installed for the process; they record each protocol error, and the loss of the server,
// against the connection it happened on. A backend reads (and clears) only its own connection's
// errors, so no X error ends the process and an error on one connection is neither taken by nor
// hidden from another. After a loss every call on that connection fails at once; its owner drops
// it. Errors on connections this unit did not open (a toolkit's, a test's) go to the handlers that
// were installed before, except Xlib's default protocol error handler, which would exit.
//
// This header carries no X11 header (Xlib's macros break portable code); `_XDisplay` is the type
// behind Xlib's `Display`.
//
// Threading: a connection is used by one thread at a time (Xlib runs without its thread locks);
// the registry has its own lock, taken by the handler on the thread whose call failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct _XDisplay;

namespace qb {

// The protocol errors recorded for one connection since they were last taken.
struct X11Errors {
    uint32_t count = 0;
    uint8_t lastCode = 0;  // the X error code of the latest one (3 = BadWindow)
    bool lost = false;     // the connection to the server broke (stays set)
    explicit operator bool() const { return count != 0 || lost; }
};

class X11Connection {
public:
    // Connects to $DISPLAY and registers the connection; GdiCaptureError(6) when there is none.
    X11Connection();
    ~X11Connection();  // unregisters and closes
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // The errors recorded since the last call, cleared.
    X11Errors takeErrors();
    // Waits until the server has handled every request sent so far, then takeErrors().
    X11Errors syncErrors();

private:
    _XDisplay* display_ = nullptr;
};

// Opens connections and counts them; the count lets tests prove that a backend reuses its
// connection. Thread-safe.
class X11Connector {
public:
    std::unique_ptr<X11Connection> connect();
    uint64_t connectionsOpened() const { return opened_.load(); }

private:
    std::atomic<uint64_t> opened_{0};
};

// The connector of backends made outside a platform (tests, benchmarks). Never destroyed.
X11Connector& defaultX11Connector();

}  // namespace qb

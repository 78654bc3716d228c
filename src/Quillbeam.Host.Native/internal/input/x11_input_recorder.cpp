#include "input/x11_input_recorder.h"

#include <poll.h>

#include <stdexcept>

#include "core/clock.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qb::test {

uint32_t keysymCharacter(unsigned long keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return static_cast<uint32_t>(keysym);
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF)
        return static_cast<uint32_t>(keysym - 0x01000000);
    if (keysym == 0x20AC)  // the euro sign's legacy keysym
        return 0x20AC;
    return 0;
}

std::string utf8(uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

X11InputRecorder::X11InputRecorder(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    if (display_ == nullptr)
        throw std::runtime_error("no X display for the recorder");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                            KeyReleaseMask | StructureNotifyMask;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                      static_cast<unsigned>(DisplayWidth(display_, screen)),
                      static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do {
        XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // Loads the keymap now, as toolkits do when they start: from here on Xlib follows every
    // keymap change in event order (a client that loads it only at its first key would read the
    // map of that later moment for every key before).
    XKeysymToKeycode(display_, XK_space);
    XSync(display_, False);
    reader_ = std::thread([this] { readAlong(); });
}

X11InputRecorder::~X11InputRecorder() {
    stop_ = true;
    reader_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void X11InputRecorder::readAlong() {
    const int fd = ConnectionNumber(display_);
    while (!stop_) {
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 20);
        std::lock_guard lock(mutex_);
        read();
    }
}

void X11InputRecorder::read() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        RecordedInput r;
        r.micros = monotonicMicros();
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            case MotionNotify:
                r.type = RecordedInput::Type::kMotion;
                r.x = event.xmotion.x_root;
                r.y = event.xmotion.y_root;
                break;
            case ButtonPress:
            case ButtonRelease:
                r.type = event.type == ButtonPress ? RecordedInput::Type::kButtonPress
                                                   : RecordedInput::Type::kButtonRelease;
                r.x = event.xbutton.x_root;
                r.y = event.xbutton.y_root;
                r.button = event.xbutton.button;
                break;
            case KeyPress:
            case KeyRelease: {
                r.type = event.type == KeyPress ? RecordedInput::Type::kKeyPress
                                                : RecordedInput::Type::kKeyRelease;
                r.keycode = event.xkey.keycode;
                KeySym keysym = 0;
                char buffer[16];
                XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
                r.keysym = keysym;
                r.character = keysymCharacter(keysym);
                break;
            }
            default:
                continue;
        }
        events_.push_back(r);
    }
}

bool X11InputRecorder::waitUntil(const std::function<bool(const std::vector<RecordedInput>&)>& done,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            read();
            if (done(events_))
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void X11InputRecorder::sync() {
    std::lock_guard lock(mutex_);
    XSync(display_, False);
    read();
}

std::vector<RecordedInput> X11InputRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void X11InputRecorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::string X11InputRecorder::typed() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const RecordedInput& r : events_) {
        if (r.type == RecordedInput::Type::kKeyPress && r.character != 0)
            out += utf8(r.character);
    }
    return out;
}

size_t X11InputRecorder::count(RecordedInput::Type type) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const RecordedInput& r : events_)
        n += r.type == type;
    return n;
}

}  // namespace qb::test

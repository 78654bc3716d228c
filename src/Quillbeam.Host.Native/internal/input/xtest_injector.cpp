// Input injection through XTest. Built into the X11 platform target only.
#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "input/x11_input.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace qb {
namespace {

constexpr int32_t kNotch = 120;

struct VirtualKey {
    uint8_t code;
    KeySym plain;
    KeySym extended;  // 0: as plain
};

// Windows virtual-key codes and the keysyms they stand for. Where the extended flag tells two
// physical keys apart, the plain one is the keypad's (or the left-hand) key.
constexpr VirtualKey kVirtualKeys[] = {
    {0x08, XK_BackSpace, 0},
    {0x09, XK_Tab, 0},
    {0x0C, XK_KP_Begin, XK_Clear},
    {0x0D, XK_Return, XK_KP_Enter},
    {0x10, XK_Shift_L, 0},
    {0x11, XK_Control_L, XK_Control_R},
    {0x12, XK_Alt_L, XK_Alt_R},
    {0x13, XK_Pause, 0},
    {0x14, XK_Caps_Lock, 0},
    {0x1B, XK_Escape, 0},
    {0x20, XK_space, 0},
    {0x21, XK_KP_Prior, XK_Prior},
    {0x22, XK_KP_Next, XK_Next},
    {0x23, XK_KP_End, XK_End},
    {0x24, XK_KP_Home, XK_Home},
    {0x25, XK_KP_Left, XK_Left},
    {0x26, XK_KP_Up, XK_Up},
    {0x27, XK_KP_Right, XK_Right},
    {0x28, XK_KP_Down, XK_Down},
    {0x29, XK_Select, 0},
    {0x2A, XK_Print, 0},
    {0x2B, XK_Execute, 0},
    {0x2C, XK_Print, 0},
    {0x2D, XK_KP_Insert, XK_Insert},
    {0x2E, XK_KP_Delete, XK_Delete},
    {0x2F, XK_Help, 0},
    {0x5B, XK_Super_L, 0},
    {0x5C, XK_Super_R, 0},
    {0x5D, XK_Menu, 0},
    {0x5F, XF86XK_Sleep, 0},
    {0x6A, XK_KP_Multiply, 0},
    {0x6B, XK_KP_Add, 0},
    {0x6C, XK_KP_Separator, 0},
    {0x6D, XK_KP_Subtract, 0},
    {0x6E, XK_KP_Decimal, 0},
    {0x6F, XK_KP_Divide, 0},
    {0x90, XK_Num_Lock, 0},
    {0x91, XK_Scroll_Lock, 0},
    {0xA0, XK_Shift_L, 0},
    {0xA1, XK_Shift_R, 0},
    {0xA2, XK_Control_L, XK_Control_R},
    {0xA3, XK_Control_R, 0},
    {0xA4, XK_Alt_L, XK_Alt_R},
    {0xA5, XK_Alt_R, 0},
    {0xA6, XF86XK_Back, 0},
    {0xA7, XF86XK_Forward, 0},
    {0xA8, XF86XK_Refresh, 0},
    {0xA9, XF86XK_Stop, 0},
    {0xAA, XF86XK_Search, 0},
    {0xAB, XF86XK_Favorites, 0},
    {0xAC, XF86XK_HomePage, 0},
    {0xAD, XF86XK_AudioMute, 0},
    {0xAE, XF86XK_AudioLowerVolume, 0},
    {0xAF, XF86XK_AudioRaiseVolume, 0},
    {0xB0, XF86XK_AudioNext, 0},
    {0xB1, XF86XK_AudioPrev, 0},
    {0xB2, XF86XK_AudioStop, 0},
    {0xB3, XF86XK_AudioPlay, 0},
    {0xB4, XF86XK_Mail, 0},
    {0xB5, XF86XK_AudioMedia, 0},
    {0xB6, XF86XK_Launch0, 0},
    {0xB7, XF86XK_Launch1, 0},
    {0xBA, XK_semicolon, 0},
    {0xBB, XK_equal, 0},
    {0xBC, XK_comma, 0},
    {0xBD, XK_minus, 0},
    {0xBE, XK_period, 0},
    {0xBF, XK_slash, 0},
    {0xC0, XK_grave, 0},
    {0xDB, XK_bracketleft, 0},
    {0xDC, XK_backslash, 0},
    {0xDD, XK_bracketright, 0},
    {0xDE, XK_apostrophe, 0},
    {0xE2, XK_less, 0},
};

// The keysym of a character: Latin-1 keysyms are the code points, the rest the Unicode range.
KeySym keysymForScalar(uint32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF))
        return scalar;
    return 0x01000000 | scalar;
}

// Packet buttons 1..5 as X buttons: left, right, middle, back, forward.
constexpr std::array<unsigned, 6> kXButtons = {0, 1, 3, 2, 8, 9};

class XTestInjector final : public InputInjector {
public:
    explicit XTestInjector(X11Connector& connector) : connection_(connector.connect()) {
        display_ = connection_->display();
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event, &error, &major, &minor))
            throw NativeInputBlocked(0);
        // Fake input must reach the desktop even while another client grabs the server.
        XTestGrabControl(display_, True);
        if (XRRQueryExtension(display_, &randrEvent_, &error)) {
            XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
        }
        XDisplayKeycodes(display_, &minKeycode_, &maxKeycode_);
        readKeymap(/*first=*/true);
        // Xlib speaks XKB with the server from the start, so the server sends this connection no
        // core MappingNotify; the first keysym lookup has Xlib ask for XKB's map notifications,
        // which it hands on as MappingNotify events.
        XKeysymToKeycode(display_, XK_space);
        if (connection_->syncErrors())
            throw NativeInputBlocked(0);
    }

    ~XTestInjector() override {
        // Gives the spare keycodes back as they were: unmapped.
        std::vector<KeySym> none(static_cast<size_t>(keysymsPerKeycode_), NoSymbol);
        for (const Spare& spare : spares_) {
            if (spare.keysym != NoSymbol) {
                XChangeKeyboardMapping(display_, spare.code, keysymsPerKeycode_, none.data(), 1);
            }
        }
        XSync(display_, False);
    }

    DisplayRect desktop() override {
        const int screen = DefaultScreen(display_);
        return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
    }

    DisplayTarget lookUp(const DisplayTarget& target) override {
        pump();
        int count = 0;
        XRRMonitorInfo* monitors =
            XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
        if (monitors == nullptr)
            throw std::runtime_error(kDisplayUnavailable);
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (sameDisplayName(atomName(m.name), target.name)) {
                DisplayTarget found{
                    target.name, {m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0};
                XRRFreeMonitors(monitors);
                return found;
            }
        }
        XRRFreeMonitors(monitors);
        throw std::runtime_error(kDisplayUnavailable);
    }

    void moveTo(PointerPosition position) override {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), position.x, position.y,
                             CurrentTime);
    }

    void button(uint32_t button, bool pressed) override {
        if (button == 0 || button >= kXButtons.size())
            throwInvalidProtocolData();
        XTestFakeButtonEvent(display_, kXButtons[button], pressed ? True : False, CurrentTime);
    }

    void wheel(int32_t delta, bool horizontal) override {
        int32_t& rest = horizontal ? horizontalRest_ : verticalRest_;
        rest += delta;
        const int32_t clicks = rest / kNotch;  // toward zero: the remainder waits for more
        rest -= clicks * kNotch;
        const unsigned up = horizontal ? 7 : 4;
        const unsigned down = horizontal ? 6 : 5;
        const unsigned xButton = clicks > 0 ? up : down;
        for (int32_t i = 0; i < std::abs(clicks); ++i) {
            XTestFakeButtonEvent(display_, xButton, True, CurrentTime);
            XTestFakeButtonEvent(display_, xButton, False, CurrentTime);
        }
    }

    void key(uint32_t virtualKey, bool extended, bool pressed) override {
        KeySym keysym = keysymForVirtualKey(virtualKey, extended);
        const auto found = codes_.find(keysym);
        if (keysym == 0 || found == codes_.end())
            return;  // the keymap has no such key: nothing to press
        if (IsModifierKey(keysym)) {
            if (pressed) {
                modifiersDown_.insert(keysym);
            } else {
                modifiersDown_.erase(keysym);
            }
        }
        XTestFakeKeyEvent(display_, found->second, pressed ? True : False, CurrentTime);
    }

    // A character on the first level of a key types through that key while this injector holds
    // no modifier down; every other character through a spare keycode (spareFor), whose
    // remapping every client has to catch up with. Caps Lock, when on, applies to both: X clients
    // apply it to whatever key they read.
    void text(uint32_t scalar) override {
        const KeySym keysym = keysymForScalar(scalar);
        const auto plain = plain_.find(keysym);
        const KeyCode code =
            plain != plain_.end() && modifiersDown_.empty() ? plain->second : spareFor(keysym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }

    void flush() override {
        XFlush(display_);
        const X11Errors errors = connection_->takeErrors();
        if (errors)
            throw NativeInputBlocked(errors.lost ? -1 : errors.lastCode);
    }

private:
    struct Spare {
        KeyCode code;
        KeySym keysym = NoSymbol;  // what it is mapped to now
        uint64_t used = 0;         // when it last typed (a counter)
    };

    // Handles what the server sent: keymap and screen size changes.
    void pump() {
        bool keymapChanged = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                if (event.xmapping.request == MappingKeyboard && !ownChange(event.xmapping))
                    keymapChanged = true;
            } else if (randrEvent_ != 0 && event.type == randrEvent_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
            }
        }
        if (keymapChanged)
            readKeymap(/*first=*/false);
    }

    // A change of spare keycodes only: the text path's own remapping.
    bool ownChange(const XMappingEvent& event) const {
        for (int code = event.first_keycode; code < event.first_keycode + event.count; ++code) {
            const bool spare = std::any_of(spares_.begin(), spares_.end(),
                                           [code](const Spare& s) { return s.code == code; });
            if (!spare)
                return false;
        }
        return true;
    }

    // Reads the keymap: which keycode carries which keysym (the lowest level wins), and on the
    // first read the spare keycodes, those that carry no keysym at all.
    void readKeymap(bool first) {
        const int count = maxKeycode_ - minKeycode_ + 1;
        int perKeycode = 0;
        KeySym* map =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode_), count, &perKeycode);
        if (map == nullptr)
            throw NativeInputBlocked(0);
        keysymsPerKeycode_ = std::max(perKeycode, 2);
        codes_.clear();
        plain_.clear();
        for (int level = 0; level < perKeycode; ++level) {
            for (int i = 0; i < count; ++i) {
                const KeyCode code = static_cast<KeyCode>(minKeycode_ + i);
                const KeySym keysym = map[i * perKeycode + level];
                if (keysym == NoSymbol || isSpare(code))
                    continue;
                codes_.emplace(keysym, code);
                // What a key types without any modifier.
                if (level == 0)
                    plain_.emplace(keysym, code);
            }
        }
        if (first) {
            for (int i = 0; i < count; ++i) {
                const KeySym* syms = map + i * perKeycode;
                if (std::all_of(syms, syms + perKeycode, [](KeySym s) { return s == NoSymbol; }))
                    spares_.push_back({static_cast<KeyCode>(minKeycode_ + i)});
            }
        }
        XFree(map);
    }

    bool isSpare(KeyCode code) const {
        return std::any_of(spares_.begin(), spares_.end(),
                           [code](const Spare& s) { return s.code == code; });
    }

    // A spare keycode that types `keysym`: one already mapped to it, else the one that typed
    // least recently, remapped. A client reads the mapping when it handles the event, so a
    // keycode keeps its keysym until every other spare has been used since.
    KeyCode spareFor(KeySym keysym) {
        if (spares_.empty())
            throw NativeInputBlocked(0);
        ++clock_;
        Spare* chosen = nullptr;
        for (Spare& spare : spares_) {
            if (spare.keysym == keysym) {
                chosen = &spare;
                break;
            }
            if (chosen == nullptr || spare.used < chosen->used)
                chosen = &spare;
        }
        if (chosen->keysym != keysym) {
            // The same keysym on both levels, so Shift and Caps Lock change nothing.
            std::vector<KeySym> syms(static_cast<size_t>(keysymsPerKeycode_), NoSymbol);
            syms[0] = syms[1] = keysym;
            XChangeKeyboardMapping(display_, chosen->code, keysymsPerKeycode_, syms.data(), 1);
            chosen->keysym = keysym;
        }
        chosen->used = clock_;
        return chosen->code;
    }

    const std::string& atomName(Atom atom) {
        auto it = atomNames_.find(atom);
        if (it == atomNames_.end()) {
            char* name = atom != 0 ? XGetAtomName(display_, atom) : nullptr;
            it = atomNames_.emplace(atom, name != nullptr ? name : "").first;
            if (name != nullptr)
                XFree(name);
        }
        return it->second;
    }

    std::unique_ptr<X11Connection> connection_;
    Display* display_ = nullptr;
    int randrEvent_ = 0;
    int minKeycode_ = 8;
    int maxKeycode_ = 255;
    int keysymsPerKeycode_ = 2;
    std::unordered_map<KeySym, KeyCode> codes_;
    std::unordered_map<KeySym, KeyCode> plain_;  // keysyms on the first level of a key
    std::set<KeySym> modifiersDown_;             // modifier keys this injector holds down
    std::vector<Spare> spares_;
    uint64_t clock_ = 0;
    std::unordered_map<Atom, std::string> atomNames_;
    int32_t verticalRest_ = 0;
    int32_t horizontalRest_ = 0;
};

}  // namespace

uint32_t keysymForVirtualKey(uint32_t virtualKey, bool extended) noexcept {
    if (virtualKey >= 0x30 && virtualKey <= 0x39)
        return XK_0 + (virtualKey - 0x30);
    if (virtualKey >= 0x41 && virtualKey <= 0x5A)
        return XK_a + (virtualKey - 0x41);
    if (virtualKey >= 0x60 && virtualKey <= 0x69)
        return XK_KP_0 + (virtualKey - 0x60);
    if (virtualKey >= 0x70 && virtualKey <= 0x87)
        return XK_F1 + (virtualKey - 0x70);
    for (const VirtualKey& entry : kVirtualKeys) {
        if (entry.code == virtualKey)
            return static_cast<uint32_t>(extended && entry.extended != 0 ? entry.extended
                                                                         : entry.plain);
    }
    return 0;
}

std::unique_ptr<InputInjector> makeXTestInjector(X11Connector& connector) {
    return std::make_unique<XTestInjector>(connector);
}

}  // namespace qb

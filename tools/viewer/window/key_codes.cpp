/*
 * Maps Qt key codes to Windows virtual-key codes with an extended flag, and picks how a key press
 * is sent. virtualKeyFor tries the contiguous ranges first, then the keypad-only symbols, then a
 * table of single keys. routeFor calls it to choose between sending a press as text or as its
 * virtual key, preferring text when text is granted and no shortcut modifier is held.
 */
#include "key_codes.h"

#include <QKeyEvent>

namespace qb::viewer {

std::optional<VirtualKey> virtualKeyFor(int key, bool keypad) {
    // Letters take consecutive codes from 0x41: Key_Z gives 0x41 + 25 = 0x5A.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return VirtualKey{static_cast<uint32_t>(0x41 + key - Qt::Key_A)};
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        // Keypad digits take the numpad codes from 0x60, so keypad 7 gives 0x67; top-row digits
        // give 0x30 to 0x39.
        if (keypad)
            return VirtualKey{static_cast<uint32_t>(0x60 + key - Qt::Key_0)};
        return VirtualKey{static_cast<uint32_t>(0x30 + key - Qt::Key_0)};
    }
    // F1 to F24 take consecutive codes from 0x70: F12 gives 0x70 + 11 = 0x7B.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return VirtualKey{static_cast<uint32_t>(0x70 + key - Qt::Key_F1)};
    // Runs before the main switch because Slash, Minus, Period and Comma also appear there with
    // punctuation codes; without this step keypad minus would give 0xBD instead of 0x6D.
    if (keypad) {
        switch (key) {
            case Qt::Key_Asterisk:
                return VirtualKey{0x6A};
            case Qt::Key_Plus:
                return VirtualKey{0x6B};
            case Qt::Key_Minus:
                return VirtualKey{0x6D};
            case Qt::Key_Period:
            // The keypad's period and comma both give the same decimal-key code.
            case Qt::Key_Comma:
                return VirtualKey{0x6E};
            case Qt::Key_Slash:
                return VirtualKey{0x6F, true};
            case Qt::Key_Enter:
                return VirtualKey{0x0D, true};
            default:
                break;
        }
    }
    // The navigation block is extended; on the keypad (Num Lock off) the same keys are not.
    const bool nav = !keypad;
    switch (key) {
        case Qt::Key_Backspace:
            return VirtualKey{0x08};
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return VirtualKey{0x09};
        case Qt::Key_Clear:
            return VirtualKey{0x0C};
        case Qt::Key_Return:
            return VirtualKey{0x0D};
        case Qt::Key_Enter:
            return VirtualKey{0x0D, true};
        case Qt::Key_Shift:
            return VirtualKey{0x10};
        case Qt::Key_Control:
            return VirtualKey{0x11};
        case Qt::Key_Alt:
            return VirtualKey{0x12};
        case Qt::Key_Pause:
            return VirtualKey{0x13};
        case Qt::Key_CapsLock:
            return VirtualKey{0x14};
        case Qt::Key_Escape:
            return VirtualKey{0x1B};
        case Qt::Key_Space:
            return VirtualKey{0x20};
        case Qt::Key_PageUp:
            // nav is true off the keypad: Key_Left gives 0x25 extended, while keypad 4 with Num
            // Lock off arrives as Key_Left with the keypad flag set and gives 0x25 not extended.
            return VirtualKey{0x21, nav};
        case Qt::Key_PageDown:
            return VirtualKey{0x22, nav};
        case Qt::Key_End:
            return VirtualKey{0x23, nav};
        case Qt::Key_Home:
            return VirtualKey{0x24, nav};
        case Qt::Key_Left:
            return VirtualKey{0x25, nav};
        case Qt::Key_Up:
            return VirtualKey{0x26, nav};
        case Qt::Key_Right:
            return VirtualKey{0x27, nav};
        case Qt::Key_Down:
            return VirtualKey{0x28, nav};
        case Qt::Key_Print:
            return VirtualKey{0x2C, true};
        case Qt::Key_Insert:
            return VirtualKey{0x2D, nav};
        case Qt::Key_Delete:
            return VirtualKey{0x2E, nav};
        case Qt::Key_Help:
            return VirtualKey{0x2F};
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
            return VirtualKey{0x5B, true};
        case Qt::Key_Super_R:
            return VirtualKey{0x5C, true};
        case Qt::Key_Menu:
            return VirtualKey{0x5D, true};
        case Qt::Key_NumLock:
            return VirtualKey{0x90, true};
        case Qt::Key_ScrollLock:
            return VirtualKey{0x91};
        // The punctuation keys of a US layout (the "OEM" keys).
        case Qt::Key_Semicolon:
            return VirtualKey{0xBA};
        case Qt::Key_Equal:
            return VirtualKey{0xBB};
        case Qt::Key_Comma:
            return VirtualKey{0xBC};
        case Qt::Key_Minus:
            return VirtualKey{0xBD};
        case Qt::Key_Period:
            return VirtualKey{0xBE};
        case Qt::Key_Slash:
            return VirtualKey{0xBF};
        case Qt::Key_QuoteLeft:
            return VirtualKey{0xC0};
        case Qt::Key_BracketLeft:
            return VirtualKey{0xDB};
        case Qt::Key_Backslash:
            return VirtualKey{0xDC};
        case Qt::Key_BracketRight:
            return VirtualKey{0xDD};
        case Qt::Key_Apostrophe:
            return VirtualKey{0xDE};
        // Keys not listed, such as volume keys or a layout's extra letters, have no virtual key.
        default:
            return std::nullopt;
    }
}

KeyRoute routeFor(const QKeyEvent& event, bool textGranted) {
    const Qt::KeyboardModifiers shortcut =
        event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const QString text = event.text();
    bool printable = !text.isEmpty();
    // Printable means non-empty with every unit printable or part of a surrogate pair, so an emoji
    // counts while Ctrl+A's control character does not.
    for (const QChar c : text)
        printable = printable && (c.isPrint() || c.isSurrogate());
    // Space is kept off this route, so it reaches the host as its virtual key 0x20.
    if (printable && textGranted && shortcut == Qt::NoModifier && event.key() != Qt::Key_Space)
        return KeyRoute::kText;
    if (virtualKeyFor(event.key(), (event.modifiers() & Qt::KeypadModifier) != 0))
        return KeyRoute::kKey;
    // Printable text that failed the first test only because of a shortcut modifier, and has no
    // virtual key, still goes as text when granted; otherwise the press is dropped as kNone.
    return printable && textGranted ? KeyRoute::kText : KeyRoute::kNone;
}

}  // namespace qb::viewer

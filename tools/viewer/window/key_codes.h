// The host's key codes for Qt's key events: Windows virtual-key codes and the extended flag, and
// the rule that decides whether a key press goes out as a key or as the text it types.
//
// Threading: free functions without shared state.
#pragma once

#include <Qt>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace qb::viewer {

struct VirtualKey {
    uint32_t code = 0;      // 1..254
    bool extended = false;  // the navigation block, keypad Enter and divide, right-hand modifiers
    friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// The virtual key of a Qt key; empty for a key with no Windows counterpart (and for the characters
// that only a layout's level or dead key reaches, which go out as text). `keypad` is set when the
// key event came from the numeric keypad.
std::optional<VirtualKey> virtualKeyFor(int qtKey, bool keypad);

// How a key press goes to the host.
enum class KeyRoute { kKey, kText, kNone };

// Printable text goes as text when the host granted text input and no shortcut modifier (Ctrl,
// Alt, Meta) is held, so the host types the character whatever its keyboard layout; everything
// else goes as the key's virtual key when it has one.
KeyRoute routeFor(const QKeyEvent& event, bool textGranted);

}  // namespace qb::viewer

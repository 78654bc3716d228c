// The virtual keys the host receives for Qt's keys, and which presses go out as text.
#include "key_codes.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

namespace qb::viewer {
namespace {

// Rows cover the letter, digit and F-key ranges, keypad digits, keypad symbols against their
// punctuation twins, the extended flag on navigation keys with and without the keypad, modifiers,
// and keys that map to nothing.
TEST(KeyCodes, QtKeysBecomeTheHostsVirtualKeys) {
    struct Case {
        int key;
        bool keypad;
        std::optional<VirtualKey> expected;
    } const cases[] = {
        {Qt::Key_A, false, VirtualKey{0x41}},
        {Qt::Key_Z, false, VirtualKey{0x5A}},
        {Qt::Key_0, false, VirtualKey{0x30}},
        {Qt::Key_7, true, VirtualKey{0x67}},  // keypad digits are the numpad keys
        {Qt::Key_F1, false, VirtualKey{0x70}},
        {Qt::Key_F12, false, VirtualKey{0x7B}},
        {Qt::Key_Return, false, VirtualKey{0x0D}},
        {Qt::Key_Enter, true, VirtualKey{0x0D, true}},  // keypad Enter is the extended Return
        {Qt::Key_Slash, true, VirtualKey{0x6F, true}},
        {Qt::Key_Slash, false, VirtualKey{0xBF}},
        {Qt::Key_Minus, true, VirtualKey{0x6D}},
        {Qt::Key_Escape, false, VirtualKey{0x1B}},
        {Qt::Key_Backtab, false, VirtualKey{0x09}},  // Shift+Tab: Tab with Shift held
        {Qt::Key_Left, false, VirtualKey{0x25, true}},
        {Qt::Key_Left, true, VirtualKey{0x25}},  // keypad 4 without Num Lock
        {Qt::Key_Delete, false, VirtualKey{0x2E, true}},
        {Qt::Key_Home, false, VirtualKey{0x24, true}},
        {Qt::Key_Shift, false, VirtualKey{0x10}},
        {Qt::Key_Control, false, VirtualKey{0x11}},
        {Qt::Key_Alt, false, VirtualKey{0x12}},
        {Qt::Key_Meta, false, VirtualKey{0x5B, true}},
        {Qt::Key_Semicolon, false, VirtualKey{0xBA}},
        {Qt::Key_Apostrophe, false, VirtualKey{0xDE}},
        {Qt::Key_Udiaeresis, false, std::nullopt},  // a layout's letter: text
        {Qt::Key_Exclam, false, std::nullopt},      // a shifted level: text
        {Qt::Key_VolumeUp, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The key prints in hex so a failing row can be matched to its Qt key value.
        SCOPED_TRACE(::testing::Message() << std::hex << c.key << " keypad " << c.keypad);
        EXPECT_EQ(virtualKeyFor(c.key, c.keypad), c.expected);
    }
}

TEST(KeyCodes, PrintableTextGoesAsTextUnlessAShortcutModifierIsHeld) {
    // Rows trace routeFor's steps: Ctrl+A carries the control character 0x01, which is not
    // printable, so it falls to its virtual key; Alt+C has printable text but a shortcut modifier,
    // so kKey; Space is kept off the text route; ungranted ü has no virtual key and gets kNone,
    // while ungranted a still goes as its key; the emoji row is printable through its surrogates
    // and takes the text route at once.
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char16_t* text;
        bool textGranted;
        KeyRoute expected;
    } const cases[] = {
        {Qt::Key_A, Qt::NoModifier, u"a", true, KeyRoute::kText},
        {Qt::Key_A, Qt::ShiftModifier, u"A", true, KeyRoute::kText},
        {Qt::Key_A, Qt::ControlModifier, u"\x01", true, KeyRoute::kKey},  // Ctrl+A
        {Qt::Key_C, Qt::AltModifier, u"c", true, KeyRoute::kKey},
        {Qt::Key_Udiaeresis, Qt::NoModifier, u"ü", true, KeyRoute::kText},
        {Qt::Key_Udiaeresis, Qt::NoModifier, u"ü", false, KeyRoute::kNone},
        {Qt::Key_A, Qt::NoModifier, u"a", false, KeyRoute::kKey},  // no text: the key itself
        {Qt::Key_Return, Qt::NoModifier, u"\r", true, KeyRoute::kKey},
        {Qt::Key_Space, Qt::NoModifier, u" ", true, KeyRoute::kKey},
        {Qt::Key_Shift, Qt::ShiftModifier, u"", true, KeyRoute::kKey},
        {Qt::Key_unknown, Qt::NoModifier, u"😀", true, KeyRoute::kText},
        {Qt::Key_VolumeUp, Qt::NoModifier, u"", true, KeyRoute::kNone},
    };
    for (const Case& c : cases) {
        // Built with the row's text so routeFor sees what a real press carries in text();
        // fromUtf16 keeps the emoji's surrogate pair whole.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf16(c.text));
        SCOPED_TRACE(::testing::Message() << std::hex << c.key);
        EXPECT_EQ(routeFor(event, c.textGranted), c.expected);
    }
}

}  // namespace
}  // namespace qb::viewer

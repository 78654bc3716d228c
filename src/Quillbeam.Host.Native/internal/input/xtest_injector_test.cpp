// The XTest injector against a private Xvfb, seen by an X client that records what it receives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "input/x11_input.h"
#include "input/x11_input_recorder.h"
#include "screen/xvfb_fixture.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qb {
namespace {

using test::RecordedInput;
using Type = RecordedInput::Type;

class XTestInjectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::XvfbServer();
        if (!server_->start(1024, 768)) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr)
            GTEST_SKIP() << "Xvfb not available";
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        recorder_ = std::make_unique<test::X11InputRecorder>(server_->display());
        injector_ = makeXTestInjector();
    }

    // Presses and releases of a key, one flush each.
    void tap(uint32_t vk, bool extended = false) {
        injector_->key(vk, extended, true);
        injector_->key(vk, extended, false);
        injector_->flush();
    }

    // The keysyms of the key presses recorded so far.
    std::vector<unsigned long> pressedKeysyms() const {
        std::vector<unsigned long> out;
        for (const RecordedInput& r : recorder_->events()) {
            if (r.type == Type::kKeyPress)
                out.push_back(r.keysym);
        }
        return out;
    }

    static test::XvfbServer* server_;
    std::unique_ptr<test::X11InputRecorder> recorder_;
    std::unique_ptr<InputInjector> injector_;
};
test::XvfbServer* XTestInjectorTest::server_ = nullptr;

TEST_F(XTestInjectorTest, PointerButtonsAndWheelAsXEvents) {
    EXPECT_EQ(injector_->desktop(), (DisplayRect{0, 0, 1024, 768}));
    const PointerPosition corners[] = {{0, 0}, {1023, 0}, {0, 767}, {1023, 767}};
    for (const PointerPosition& p : corners) {
        injector_->moveTo(p);
        injector_->flush();
        ASSERT_TRUE(recorder_->waitUntil([&](const auto& events) {
            return !events.empty() && events.back().type == Type::kMotion &&
                   events.back().x == p.x && events.back().y == p.y;
        })) << p.x
            << "," << p.y;
    }
    recorder_->clear();
    // Left, right, middle, the two extra buttons; then the wheel: one notch each way, two halves
    // that make one notch, -240 as two notches down, and one notch to the left (a half to the
    // right stays pending).
    for (uint32_t button = 1; button <= 5; ++button) {
        injector_->button(button, true);
        injector_->button(button, false);
    }
    injector_->wheel(120, false);
    injector_->wheel(-120, false);
    injector_->wheel(60, false);
    injector_->flush();
    injector_->wheel(60, false);
    injector_->wheel(-240, false);
    injector_->wheel(-120, true);
    injector_->wheel(60, true);
    injector_->flush();
    std::vector<unsigned> expected = {1, 3, 2, 8, 9, 4, 5, 4, 5, 5, 6};
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kButtonRelease) >= expected.size(); }));
    std::vector<unsigned> pressed;
    for (const RecordedInput& r : recorder_->events()) {
        if (r.type == Type::kButtonPress)
            pressed.push_back(r.button);
    }
    EXPECT_EQ(pressed, expected);
}

TEST_F(XTestInjectorTest, KeysByVirtualKeyWithShiftAndTheExtendedFlag) {
    tap(0x41);                          // a
    injector_->key(0x10, false, true);  // Shift held: A
    tap(0x41);
    injector_->key(0x10, false, false);
    injector_->flush();
    tap(0x0D);        // Return
    tap(0x0D, true);  // keypad Enter
    tap(0x25, true);  // Left arrow
    tap(0x11, true);  // right Control
    tap(0x11);        // left Control
    tap(0x2E, true);  // Delete
    const std::vector<unsigned long> expected = {XK_a,         XK_Shift_L,   XK_A,
                                                 XK_Return,    XK_KP_Enter,  XK_Left,
                                                 XK_Control_R, XK_Control_L, XK_Delete};
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return pressedKeysyms().size() >= expected.size(); }));
    EXPECT_EQ(pressedKeysyms(), expected);
    EXPECT_EQ(recorder_->count(Type::kKeyRelease), expected.size());

    // Every virtual key the table names lands on a keysym; codes without one are 0.
    EXPECT_EQ(keysymForVirtualKey(0x30, false), XK_0);
    EXPECT_EQ(keysymForVirtualKey(0x87, false), XK_F24);
    EXPECT_EQ(keysymForVirtualKey(0x60, false), XK_KP_0);
    EXPECT_EQ(keysymForVirtualKey(0x24, false), XK_KP_Home);
    EXPECT_EQ(keysymForVirtualKey(0x24, true), XK_Home);
    EXPECT_EQ(keysymForVirtualKey(0xA5, false), XK_Alt_R);
    EXPECT_EQ(keysymForVirtualKey(0x07, false), 0u);
    EXPECT_EQ(keysymForVirtualKey(0xFE, false), 0u);
}

TEST_F(XTestInjectorTest, AKeymapChangedByAnotherClientIsReadAgain) {
    Display* display = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display, nullptr);
    const KeyCode a = XKeysymToKeycode(display, XK_a);
    const KeyCode b = XKeysymToKeycode(display, XK_b);
    ASSERT_TRUE(a != 0 && b != 0);
    // Swaps the two keys' keysyms.
    const auto carry = [&](KeyCode code, KeySym lower, KeySym upper) {
        KeySym syms[2] = {lower, upper};
        XChangeKeyboardMapping(display, code, 2, syms, 1);
    };
    carry(a, XK_b, XK_B);
    carry(b, XK_a, XK_A);
    XSync(display, False);
    try {
        injector_->lookUp({"none", {}, false});  // handles what the server sent meanwhile
    } catch (const std::exception&) {
    }
    tap(0x41);
    ASSERT_TRUE(recorder_->waitUntil([&](const auto&) { return !pressedKeysyms().empty(); }));
    EXPECT_EQ(recorder_->events().front().keycode, b);
    EXPECT_EQ(pressedKeysyms().front(), static_cast<unsigned long>(XK_a));
    carry(a, XK_a, XK_A);
    carry(b, XK_b, XK_B);
    XSync(display, False);
    XCloseDisplay(display);
}

TEST_F(XTestInjectorTest, TextThroughSpareKeycodesArrivesExactlyAndTheKeymapIsGivenBack) {
    Display* display = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display, nullptr);
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    const auto keymap = [&] {
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode),
                                          maxCode - minCode + 1, &per);
        std::vector<KeySym> copy;
        for (int i = 0; i < (maxCode - minCode + 1); ++i) {
            for (int level = 0; level < 2; ++level)
                copy.push_back(level < per ? map[i * per + level] : NoSymbol);
        }
        XFree(map);
        return copy;
    };
    const std::vector<KeySym> before = keymap();

    const std::u32string text = U"Grüße €😀 Grüße";
    for (const char32_t c : text) {
        injector_->text(static_cast<uint32_t>(c));
        injector_->flush();
    }
    std::string expected;
    for (const char32_t c : text)
        expected += test::utf8(static_cast<uint32_t>(c));
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kKeyRelease) >= text.size(); }));
    EXPECT_EQ(recorder_->typed(), expected);

    // With Shift held, a character still arrives as itself.
    recorder_->clear();
    injector_->key(0x10, false, true);
    injector_->text('r');
    injector_->text('R');
    injector_->key(0x10, false, false);
    injector_->flush();
    ASSERT_TRUE(recorder_->waitUntil(
        [&](const auto&) { return recorder_->count(Type::kKeyRelease) >= 3; }));
    EXPECT_EQ(recorder_->typed(), "rR");

    injector_.reset();
    EXPECT_EQ(keymap(), before);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace qb

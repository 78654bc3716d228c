// The X11 backends of the input subsystem (xtest_injector.cpp), for the X11 platform and for tests
// and benchmarks against a real X server. Only code built into the X11 target may call them.
#pragma once

#include <cstdint>
#include <memory>

#include "input/input_injector.h"
#include "platform/x11_connection.h"

namespace qb {

// The X keysym a virtual-key code stands for (0 when it has none); `extended` picks the
// right-hand modifiers, the navigation block over the keypad and keypad Enter.
uint32_t keysymForVirtualKey(uint32_t virtualKey, bool extended) noexcept;

// Injection through XTest on a connection of its own (opened through `connector`, borrowed, which
// outlives the injector): absolute motion over the root window, buttons 1/3/2 and 8/9, the wheel
// as clicks of buttons 4/5 (6/7 horizontal) per 120 units with the remainder kept, keys through
// the keymap of the moment, and text through spare keycodes remapped to the character's keysym.
// The spare keycodes are given back (unmapped) when the injector is destroyed. GdiCaptureError(6)
// when there is no X server; NativeInputBlocked when it lacks XTest.
std::unique_ptr<InputInjector> makeXTestInjector(X11Connector& connector = defaultX11Connector());

}  // namespace qb

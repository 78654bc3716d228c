// The platform's input injection: what `Input` hands to the desktop once a packet has passed its
// checks. One implementation per platform (the XTest one is xtest_injector.cpp); the synthetic
// platform has none, and `Input` then only counts.
//
// Threading: used by one thread at a time, the input worker's. Nothing reaches the desktop until
// flush(), which `Input` calls once per packet.
#pragma once

#include <cstdint>

#include "input/input_packet.h"
#include "screen/displays.h"

namespace qb {

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // The virtual desktop: the rectangle every display lies in.
    virtual DisplayRect desktop() = 0;
    // The display carrying `target`'s name now; throws kDisplayUnavailable when it is gone.
    virtual DisplayTarget lookUp(const DisplayTarget& target) = 0;

    // Absolute pointer position in virtual-desktop pixels.
    virtual void moveTo(PointerPosition position) = 0;
    // Buttons as the packet numbers them: 1 left, 2 right, 3 middle, 4 and 5 the extra ones.
    virtual void button(uint32_t button, bool pressed) = 0;
    // Wheel delta in 120ths of a notch; positive turns away from the user (or to the right).
    virtual void wheel(int32_t delta, bool horizontal) = 0;
    // A key by its virtual-key code (1..254); `extended` tells right-hand modifiers, the
    // navigation block and keypad Enter from their other halves.
    virtual void key(uint32_t virtualKey, bool extended, bool pressed) = 0;
    // One character (a Unicode scalar value), pressed and released.
    virtual void text(uint32_t scalar) = 0;
    // Sends what was injected since the last flush. Throws NativeInputBlocked when the desktop
    // refused any of it.
    virtual void flush() = 0;
};

}  // namespace qb

// The viewer's input script: a small text language that becomes a list of input packets (and
// pauses) for the host. Statements end with ";" or a line break; "#" starts a comment to the end
// of the line.
//
//   move X Y           pointer to (X, Y), fractions of the shown display from 0 to 1
//   click BUTTON       press and release at the pointer; BUTTON: left, right, middle, x1, x2
//   down BUTTON        press (up BUTTON releases)
//   wheel DELTA        wheel at the pointer, -1200..1200 without 0; 120 is one notch away
//   key KEY [ext|noext]  press and release a key (keydown / keyup: only one half)
//   type "TEXT"        each character as a text packet (\" and \\ escape)
//   hold MOD... CMD    modifiers pressed around one command: shift, ctrl, alt, win or keys
//   wait MS            pause 0..60000 ms before the next packet
//
// KEY is a virtual-key name (VK_RETURN, VK_A, VK_F5, ...) or a number 1..254 (decimal or 0x..).
// The navigation keys, right-hand Ctrl and Alt, the Windows keys and VK_DIVIDE are extended by
// default; "ext" forces the extended flag (VK_RETURN ext is keypad Enter), "noext" clears it.
//
// Threading: free functions without shared state.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_packet.h"

namespace qb::viewer {

struct InputStep {
    InputPacket packet;   // sequence 0: numbered when sent
    uint32_t waitMs = 0;  // a pause instead of a packet when non-zero
    bool isWait = false;
};

// Thrown for a script that cannot be read; what() names the line and column.
class InputScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<InputStep> parseInputScript(std::string_view script);

}  // namespace qb::viewer

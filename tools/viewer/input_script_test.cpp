/*
 * Tests parseInputScript against its documented syntax and its error texts. describe turns each
 * step into a short string, so a whole script can be compared as one list of strings. The error
 * cases compare what() with the expected position and message, prefixed by "input script, ".
 */
#include "input_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::viewer {
namespace {

// The steps as short texts: "move x,y", "button b down", "key code[e] up", "text scalar",
// "wheel d", "wait ms".
std::vector<std::string> describe(const std::vector<InputStep>& steps) {
    std::vector<std::string> out;
    for (const InputStep& s : steps) {
        const InputPacket& p = s.packet;
        // A wait step is described by its waitMs alone, and its packet is not looked at.
        if (s.isWait) {
            out.push_back("wait " + std::to_string(s.waitMs));
            continue;
        }
        switch (p.kind) {
            case InputKind::kMove:
                out.push_back("move " + std::to_string(p.a) + "," + std::to_string(p.b));
                break;
            case InputKind::kButton:
                // The button number sits in c and the half in pressed(), so click left gives
                // "button 1 down" and then "button 1 up".
                out.push_back("button " + std::to_string(p.c) + (p.pressed() ? " down" : " up"));
                break;
            case InputKind::kWheel:
                out.push_back("wheel " + std::to_string(p.wheelDelta()));
                break;
            case InputKind::kKey:
                // The key code sits in a and gets an "e" suffix when extended, so VK_LEFT reads
                // "key 37e down".
                out.push_back("key " + std::to_string(p.a) + (p.extended() ? "e" : "") +
                              (p.pressed() ? " down" : " up"));
                break;
            case InputKind::kText:
                out.push_back("text " + std::to_string(p.a));
                break;
            // Any other kind becomes "?", so an unexpected kind makes the comparison fail where it
            // can be seen.
            default:
                out.push_back("?");
        }
    }
    return out;
}

using Steps = std::vector<std::string>;

TEST(InputScript, ReadsTheDocumentedSyntax) {
    // Fractions scale to 0..65535, so 0.5 gives 32768. Each code point becomes its own text packet
    // (G 71, ü 252, 😀 128512). hold presses ctrl before the command and releases it after.
    EXPECT_EQ(describe(parseInputScript(
                  "move 0.5 0.5; click left; wheel -120; key VK_RETURN; type \"Gü😀\"; hold ctrl "
                  "key VK_C")),
              (Steps{"move 32768,32768", "button 1 down", "button 1 up", "wheel -120",
                     "key 13 down", "key 13 up", "text 71", "text 252", "text 128512",
                     "key 17 down", "key 67 down", "key 67 up", "key 17 up"}));
    // "down right" is button 2, "up x2" is button 5 and middle is button 3. VK_UP noext loses its
    // default extended flag, and 0x41 and 65 give the same code. hold releases its modifiers in
    // reverse order, and the escapes give 34 and 92.
    EXPECT_EQ(
        describe(parseInputScript("# a comment\nmove 1 0\n down right;up x2 ;;\n"
                                  "key VK_LEFT; key VK_RETURN ext; key VK_UP noext\n"
                                  "keydown 0x41; keyup 65; wait 20\n"
                                  "hold shift alt VK_RCONTROL click middle; type \"a\\\"\\\\\"")),
        (Steps{"move 65535,0",  "button 2 down", "button 5 up", "key 37e down", "key 37e up",
               "key 13e down",  "key 13e up",    "key 38 down", "key 38 up",    "key 65 down",
               "key 65 up",     "wait 20",       "key 16 down", "key 18 down",  "key 163e down",
               "button 3 down", "button 3 up",   "key 163e up", "key 18 up",    "key 16 up",
               "text 97",       "text 34",       "text 92"}));
    // Blank lines, empty statements and comments alone produce no steps.
    EXPECT_TRUE(parseInputScript("  \n ; # nothing\n").empty());
}

TEST(InputScript, ErrorsNameTheirPosition) {
    // Each column is 1-based. A missing token is placed one past the end, so "move 0.5" reports
    // column 9.
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"move 0.5", "line 1, column 9: missing y"},
        {"move 0.5 1.5", "line 1, column 10: '1.5' is not a fraction from 0 to 1"},
        {"click left\njump 3", "line 2, column 1: unknown command 'jump'"},
        {"click thumb", "line 1, column 7: unknown button 'thumb'"},
        {"wheel 0", "line 1, column 7: a wheel delta of 0 moves nothing"},
        {"wheel 1201", "line 1, column 7: '1201' is not a wheel delta from -1200 to 1200"},
        {"key VK_NOPE", "line 1, column 5: unknown key 'VK_NOPE'"},
        {"key 255", "line 1, column 5: '255' is not a key code from 1 to 254"},
        {"type \"ü\nx", "line 1, column 6: text without its closing quote"},
        {"type \"a\tb\"",
         "line 1, column 8: this character cannot be typed as text (control "
         "characters cannot)"},
        {"type \"\xC3\"", "line 1, column 7: the text is not UTF-8"},
        {"type \"\xED\xA0\x80\"",
         "line 1, column 7: this character cannot be typed as text "
         "(control characters cannot)"},
        {"type plain", "line 1, column 6: type needs its text in quotes"},
        {"hold click left", "line 1, column 1: hold needs at least one modifier"},
        {"move 0 0 0", "line 1, column 10: unexpected '0'"},
        {"wait 60001", "line 1, column 6: '60001' is not 0 to 60000 ms"},
    };
    for (const auto& c : cases) {
        try {
            parseInputScript(c.script);
            // Any exception other than InputScriptError escapes the loop and fails the test as
            // well.
            ADD_FAILURE() << c.script << " was read";
        } catch (const InputScriptError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("input script, ") + c.message) << c.script;
        }
    }
}

}  // namespace
}  // namespace qb::viewer

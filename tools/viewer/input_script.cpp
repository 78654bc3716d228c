/*
 * Turns a small text script into a list of input steps: packets for pointer moves, buttons, wheel,
 * keys and typed characters, plus waits. Parser splits the script into statements at ";" or line
 * breaks, each a list of tokens, and command turns one statement into steps appended to steps_.
 * The position set by the last move is kept in x_ and y_ and given to every button and wheel
 * packet, starting from the middle of the range. Any error throws InputScriptError naming the line
 * and column of the offending token.
 */
#include "input_script.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

namespace qb::viewer {
namespace {

// A key code with the extended flag that keyEvent puts into the packet flags.
struct KeyName {
    uint32_t code;
    bool extended;
};

// Built once on first use; lookups are exact and case-sensitive, so "vk_a" or "Shift" are unknown
// names.
const std::map<std::string, KeyName>& keyNames() {
    static const std::map<std::string, KeyName> names = [] {
        std::map<std::string, KeyName> n = {
            {"VK_BACK", {0x08, false}},      {"VK_TAB", {0x09, false}},
            {"VK_CLEAR", {0x0C, false}},     {"VK_RETURN", {0x0D, false}},
            {"VK_SHIFT", {0x10, false}},     {"VK_CONTROL", {0x11, false}},
            {"VK_MENU", {0x12, false}},      {"VK_PAUSE", {0x13, false}},
            {"VK_CAPITAL", {0x14, false}},   {"VK_ESCAPE", {0x1B, false}},
            {"VK_SPACE", {0x20, false}},     {"VK_PRIOR", {0x21, true}},
            {"VK_NEXT", {0x22, true}},       {"VK_END", {0x23, true}},
            {"VK_HOME", {0x24, true}},       {"VK_LEFT", {0x25, true}},
            {"VK_UP", {0x26, true}},         {"VK_RIGHT", {0x27, true}},
            {"VK_DOWN", {0x28, true}},       {"VK_SNAPSHOT", {0x2C, true}},
            {"VK_INSERT", {0x2D, true}},     {"VK_DELETE", {0x2E, true}},
            {"VK_LWIN", {0x5B, true}},       {"VK_RWIN", {0x5C, true}},
            {"VK_APPS", {0x5D, true}},       {"VK_MULTIPLY", {0x6A, false}},
            {"VK_ADD", {0x6B, false}},       {"VK_SEPARATOR", {0x6C, false}},
            {"VK_SUBTRACT", {0x6D, false}},  {"VK_DECIMAL", {0x6E, false}},
            {"VK_DIVIDE", {0x6F, true}},     {"VK_NUMLOCK", {0x90, true}},
            {"VK_SCROLL", {0x91, false}},    {"VK_LSHIFT", {0xA0, false}},
            {"VK_RSHIFT", {0xA1, false}},    {"VK_LCONTROL", {0xA2, false}},
            {"VK_RCONTROL", {0xA3, true}},   {"VK_LMENU", {0xA4, false}},
            {"VK_RMENU", {0xA5, true}},      {"VK_OEM_1", {0xBA, false}},
            {"VK_OEM_PLUS", {0xBB, false}},  {"VK_OEM_COMMA", {0xBC, false}},
            {"VK_OEM_MINUS", {0xBD, false}}, {"VK_OEM_PERIOD", {0xBE, false}},
            {"VK_OEM_2", {0xBF, false}},     {"VK_OEM_3", {0xC0, false}},
            {"VK_OEM_4", {0xDB, false}},     {"VK_OEM_5", {0xDC, false}},
            {"VK_OEM_6", {0xDD, false}},     {"VK_OEM_7", {0xDE, false}},
            {"VK_OEM_102", {0xE2, false}},
        };
        // Digits follow from their offset: VK_7 becomes 0x37 and VK_NUMPAD7 becomes 0x67.
        for (uint32_t i = 0; i < 10; ++i) {
            n["VK_" + std::to_string(i)] = {0x30 + i, false};
            n["VK_NUMPAD" + std::to_string(i)] = {0x60 + i, false};
        }
        // Letters use the upper-case character's own code, so VK_A becomes 0x41.
        for (char c = 'A'; c <= 'Z'; ++c)
            n[std::string("VK_") + c] = {static_cast<uint32_t>(c), false};
        // F1 to F24 run from 0x70 to 0x87, so VK_F5 becomes 0x74.
        for (uint32_t i = 1; i <= 24; ++i)
            n["VK_F" + std::to_string(i)] = {0x6F + i, false};
        // Modifier words of "hold".
        n["shift"] = {0x10, false};
        // These words carry the same codes as VK_SHIFT, VK_CONTROL, VK_MENU and VK_LWIN, and since
        // keyOf searches this same table they also work with key, keydown and keyup.
        n["ctrl"] = {0x11, false};
        n["alt"] = {0x12, false};
        n["win"] = {0x5B, true};
        return n;
    }();
    return names;
}

// offset is the byte position of the token's first character in the script, the opening quote for
// quoted text, and is used for error positions.
struct Token {
    std::string text;
    bool quoted = false;
    size_t offset = 0;
};

class Parser {
public:
    explicit Parser(std::string_view script) : script_(script) {}

    // A statement with no tokens is a blank line, a comment or a stray ";" and is skipped; the
    // loop ends only once the read position reaches the end of the script.
    std::vector<InputStep> run() {
        while (true) {
            std::vector<Token> statement = nextStatement();
            if (statement.empty()) {
                if (pos_ >= script_.size())
                    break;
                continue;
            }
            size_t i = 0;
            command(statement, i);
            // A command must use up its whole statement, so "move 0.5 0.5 0.1" fails at the third
            // number.
            if (i != statement.size())
                fail(statement[i].offset, "unexpected '" + statement[i].text + "'");
        }
        return steps_;
    }

private:
    [[noreturn]] void fail(size_t offset, const std::string& what) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < offset && i < script_.size(); ++i) {
            if (script_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(script_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw InputScriptError("input script, line " + std::to_string(line) + ", column " +
                               std::to_string(column) + ": " + what);
    }

    // The tokens up to the next ";" or line break (consumed).
    std::vector<Token> nextStatement() {
        std::vector<Token> tokens;
        while (pos_ < script_.size()) {
            const char c = script_[pos_];
            // The separator is consumed, so the next call starts on the following statement.
            if (c == ';' || c == '\n') {
                ++pos_;
                break;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
                continue;
            }
            // A comment runs up to the line break but leaves it in place, so the break still ends
            // the statement.
            if (c == '#') {
                while (pos_ < script_.size() && script_[pos_] != '\n')
                    ++pos_;
                continue;
            }
            Token token;
            token.offset = pos_;
            if (c == '"') {
                token.quoted = true;
                ++pos_;
                bool closed = false;
                while (pos_ < script_.size()) {
                    char d = script_[pos_++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    if (d == '\\') {
                        if (pos_ >= script_.size() ||
                            (script_[pos_] != '"' && script_[pos_] != '\\'))
                            fail(pos_ - 1, "only \\\" and \\\\ may be escaped");
                        d = script_[pos_++];
                    }
                    token.text += d;
                }
                // An unclosed quote is reported at the opening quote.
                if (!closed)
                    fail(token.offset, "text without its closing quote");
            } else {
                // An unquoted token stops at blanks, separators, "#" or a quote, so x"y" reads as
                // the word x followed by the quoted text y.
                while (pos_ < script_.size() &&
                       std::string_view(" \t\r;\n#\"").find(script_[pos_]) ==
                           std::string_view::npos)
                    token.text += script_[pos_++];
            }
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

    const Token& take(const std::vector<Token>& s, size_t& i, const char* what) {
        // A missing operand is reported just past the last token of the statement.
        if (i >= s.size())
            fail(s.empty() ? pos_ : s.back().offset + s.back().text.size(),
                 std::string("missing ") + what);
        return s[i++];
    }

    uint32_t fraction(const Token& t) {
        char* end = nullptr;
        const double value = std::strtod(t.text.c_str(), &end);
        // The whole token must parse and lie from 0 to 1; the negated test also refuses NaN, and a
        // quoted number is refused.
        if (t.quoted || t.text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0))
            fail(t.offset, "'" + t.text + "' is not a fraction from 0 to 1");
        // The fraction scales to the packet range and rounds to nearest, so 0.5 gives half of
        // kMaxInputPosition.
        return static_cast<uint32_t>(std::lround(value * kMaxInputPosition));
    }

    int64_t integer(const Token& t, int64_t low, int64_t high, const char* what) {
        char* end = nullptr;
        errno = 0;
        // Base 0 also accepts hex and octal: "0x1B" reads as 27 and "010" as 8; errno catches
        // values beyond the range of long long.
        const long long value = std::strtoll(t.text.c_str(), &end, 0);
        if (t.quoted || t.text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
            fail(t.offset, "'" + t.text + "' is not " + what);
        return value;
    }

    uint32_t buttonOf(const Token& t) {
        static const std::map<std::string, uint32_t> buttons = {{"left", kButtonLeft},
                                                                {"right", kButtonRight},
                                                                {"middle", kButtonMiddle},
                                                                {"x1", kButtonExtra1},
                                                                {"x2", kButtonExtra2}};
        const auto found = buttons.find(t.text);
        // Only these lower-case words are buttons, and a quoted name is refused.
        if (t.quoted || found == buttons.end())
            fail(t.offset, "unknown button '" + t.text + "'");
        return found->second;
    }

    KeyName keyOf(const std::vector<Token>& s, size_t& i) {
        const Token& t = take(s, i, "key");
        KeyName key{};
        const auto found = keyNames().find(t.text);
        // A known name wins; otherwise a token starting with a digit is a raw code from 1 to 254,
        // which is not extended unless "ext" follows.
        if (!t.quoted && found != keyNames().end()) {
            key = found->second;
        } else if (!t.quoted && !t.text.empty() &&
                   std::isdigit(static_cast<unsigned char>(t.text[0]))) {
            key = {static_cast<uint32_t>(integer(t, 1, 254, "a key code from 1 to 254")), false};
        } else {
            fail(t.offset, "unknown key '" + t.text + "'");
        }
        // An unquoted "ext" or "noext" right after the key sets the extended flag either way,
        // overriding the table's value.
        if (i < s.size() && (s[i].text == "ext" || s[i].text == "noext") && !s[i].quoted)
            key.extended = s[i++].text == "ext";
        return key;
    }

    void add(InputKind kind, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint16_t flags = 0) {
        InputStep step;
        // The three values follow the kind, the flags and a zero field, in order.
        step.packet = {kind, flags, 0, a, b, c};
        steps_.push_back(step);
    }
    void keyEvent(const KeyName& key, bool pressed) {
        // A press sets kInputPressed and an extended key sets kInputExtended; a release leaves the
        // pressed bit clear.
        add(InputKind::kKey, key.code, 0, 0,
            static_cast<uint16_t>((pressed ? kInputPressed : 0) |
                                  (key.extended ? kInputExtended : 0)));
    }

    void command(const std::vector<Token>& s, size_t& i) {
        const Token& name = take(s, i, "command");
        const std::string& c = name.text;
        // A quoted first token can never be a command.
        if (name.quoted)
            fail(name.offset, "a command must come first");
        if (c == "move") {
            // Updates the stored position used by later button and wheel packets, and emits one
            // move packet.
            x_ = fraction(take(s, i, "x"));
            y_ = fraction(take(s, i, "y"));
            add(InputKind::kMove, x_, y_);
        } else if (c == "click" || c == "down" || c == "up") {
            const uint32_t button = buttonOf(take(s, i, "button"));
            // click emits a press then a release, down only the press and up only the release, all
            // at the stored position.
            if (c != "up")
                add(InputKind::kButton, x_, y_, button, kInputPressed);
            if (c != "down")
                add(InputKind::kButton, x_, y_, button, 0);
        } else if (c == "wheel") {
            const Token& t = take(s, i, "delta");
            const int64_t delta =
                integer(t, -kMaxWheelDelta, kMaxWheelDelta, "a wheel delta from -1200 to 1200");
            if (delta == 0)
                fail(t.offset, "a wheel delta of 0 moves nothing");
            // A negative delta travels as its 32-bit two's complement, so -120 becomes 0xFFFFFF88.
            add(InputKind::kWheel, x_, y_, static_cast<uint32_t>(static_cast<int32_t>(delta)));
        } else if (c == "key" || c == "keydown" || c == "keyup") {
            const KeyName key = keyOf(s, i);
            // key emits a press then a release; keydown and keyup emit only one of them.
            if (c != "keyup")
                keyEvent(key, true);
            if (c != "keydown")
                keyEvent(key, false);
        } else if (c == "type") {
            const Token& t = take(s, i, "text");
            // Only quoted text can be typed, so spaces and separators inside it survive
            // tokenizing.
            if (!t.quoted)
                fail(t.offset, "type needs its text in quotes");
            typeText(t);
        } else if (c == "hold") {
            std::vector<KeyName> held;
            // Keys are gathered until a quoted token or a command word, which must begin the
            // wrapped command.
            while (i < s.size() && !s[i].quoted && isCommand(s[i].text) == false)
                held.push_back(keyOf(s, i));
            if (held.empty())
                fail(name.offset, "hold needs at least one modifier");
            for (const KeyName& key : held)
                keyEvent(key, true);
            // The wrapped command may itself be a hold, and keys are released in reverse: "hold
            // ctrl shift key VK_T" gives ctrl, shift and T down, then T, shift and ctrl up. If
            // nothing follows the keys, take reports the missing command.
            command(s, i);
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                keyEvent(*it, false);
        } else if (c == "wait") {
            InputStep step;
            step.isWait = true;
            // A wait is a step of its own with no packet, limited to one minute.
            step.waitMs = static_cast<uint32_t>(
                integer(take(s, i, "milliseconds"), 0, 60000, "0 to 60000 ms"));
            steps_.push_back(step);
        } else {
            fail(name.offset, "unknown command '" + c + "'");
        }
    }

    static bool isCommand(const std::string& word) {
        static const char* const commands[] = {"move",    "click", "down", "up",   "wheel", "key",
                                               "keydown", "keyup", "type", "hold", "wait"};
        for (const char* command : commands) {
            if (word == command)
                return true;
        }
        return false;
    }

    // Strict UTF-8, each character a text packet.
    void typeText(const Token& t) {
        const std::string& text = t.text;
        for (size_t i = 0; i < text.size();) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            const size_t at = t.offset + 1 + i;  // close enough: escapes shift it slightly
            // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
            // 11110xxx four; a continuation byte or any higher lead gives 0 and fails.
            size_t length = lead < 0x80         ? 1
                            : (lead >> 5) == 6  ? 2
                            : (lead >> 4) == 14 ? 3
                            : (lead >> 3) == 30 ? 4
                                                : 0;
            if (length == 0 || i + length > text.size())
                fail(at, "the text is not UTF-8");
            // The mask 0x7F >> length keeps the lead's payload bits (0x1F, 0x0F or 0x07); "é" is
            // C3 A9, so 0xC3 & 0x1F is 3 and (3 << 6) | 0x29 is 0xE9.
            uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80)
                    fail(at, "the text is not UTF-8");
                value = (value << 6) | (next & 0x3F);
            }
            // Overlong forms fall below the least value for their length: C0 80 decodes to 0,
            // which is below 0x80, and fails.
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (value < least[length])
                fail(at, "the text is not UTF-8");
            if (!validTextScalar(value))
                fail(at, "this character cannot be typed as text (control characters cannot)");
            // Each decoded character becomes its own text packet carrying the code point.
            add(InputKind::kText, value);
            i += length;
        }
    }

    std::string_view script_;
    size_t pos_ = 0;
    // The pointer starts in the middle of both axes until the first move.
    uint32_t x_ = kMaxInputPosition / 2;
    uint32_t y_ = kMaxInputPosition / 2;
    std::vector<InputStep> steps_;
};

}  // namespace

// A fresh parser for each call, so no position or steps carry over between scripts.
std::vector<InputStep> parseInputScript(std::string_view script) {
    return Parser(script).run();
}

}  // namespace qb::viewer

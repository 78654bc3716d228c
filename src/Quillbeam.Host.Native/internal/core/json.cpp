#include "core/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "core/errors.h"
#include "core/secret.h"

namespace qb {
namespace {

[[noreturn]] void fail() {
    throwInvalidProtocolData();
}

using Byte = unsigned char;

inline Byte byteAt(const char* p) noexcept {
    return static_cast<Byte>(*p);
}
inline bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
inline bool isContinuation(Byte b) noexcept {
    return (b & 0xC0) == 0x80;
}

// ---- Word-at-a-time scanning -------------------------------------------------------------------
// The masks below set the high bit of every byte that matches. Borrows can only add false matches
// above (at higher addresses than) a true match, so "any match" and, on little-endian machines,
// "first match" are exact.

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline uint64_t loadWord(const char* p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline uint64_t zeroBytes(uint64_t word) noexcept {
    return (word - kOnes) & ~word & kHighBits;
}

// Bytes that a string literal must escape: '"', '\' and control bytes.
inline uint64_t escapedBytes(uint64_t word) noexcept {
    return zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) |
           ((word - kOnes * 0x20) & ~word & kHighBits);
}

// Bytes that end a plain run while parsing a string literal: the escaped bytes and non-ASCII bytes.
inline uint64_t stringStopBytes(uint64_t word) noexcept {
    return escapedBytes(word) | (word & kHighBits);
}

// ---- UTF-8 -------------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence starting with the non-ASCII byte at p (Unicode's table
// of well-formed byte sequences: no overlongs, no surrogates, nothing above U+10FFFF), or 0.
inline size_t utf8SequenceLength(const char* p, const char* end) noexcept {
    const Byte lead = byteAt(p);
    const size_t available = static_cast<size_t>(end - p);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return available >= 2 && isContinuation(byteAt(p + 1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3)
            return 0;
        const Byte second = byteAt(p + 1);
        const Byte low = lead == 0xE0 ? 0xA0 : 0x80;
        const Byte high = lead == 0xED ? 0x9F : 0xBF;
        return second >= low && second <= high && isContinuation(byteAt(p + 2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4)
            return 0;
        const Byte second = byteAt(p + 1);
        const Byte low = lead == 0xF0 ? 0x90 : 0x80;
        const Byte high = lead == 0xF4 ? 0x8F : 0xBF;
        return second >= low && second <= high && isContinuation(byteAt(p + 2)) &&
                       isContinuation(byteAt(p + 3))
                   ? 4
                   : 0;
    }
    return 0;
}

// Decodes a sequence already accepted by utf8SequenceLength.
inline char32_t decodeSequence(const char* p, size_t length) noexcept {
    const Byte lead = byteAt(p);
    switch (length) {
        case 2:
            return (char32_t{lead & 0x1Fu} << 6) | (byteAt(p + 1) & 0x3Fu);
        case 3:
            return (char32_t{lead & 0x0Fu} << 12) | (char32_t{byteAt(p + 1) & 0x3Fu} << 6) |
                   (byteAt(p + 2) & 0x3Fu);
        default:
            return (char32_t{lead & 0x07u} << 18) | (char32_t{byteAt(p + 1) & 0x3Fu} << 12) |
                   (char32_t{byteAt(p + 2) & 0x3Fu} << 6) | (byteAt(p + 3) & 0x3Fu);
    }
}

// Appends the UTF-8 form of a Unicode scalar value (never a surrogate).
inline void appendUtf8(std::string& out, char32_t cp) {
    char buffer[4];
    size_t length;
    if (cp < 0x80) {
        buffer[0] = static_cast<char>(cp);
        length = 1;
    } else if (cp < 0x800) {
        buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
        buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 2;
    } else if (cp < 0x10000) {
        buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
        buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 3;
    } else {
        buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
        buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 4;
    }
    out.append(buffer, length);
}

inline bool isHighSurrogate(char32_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(char32_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// ---- Numbers -----------------------------------------------------------------------------------

// The end of the JSON number that starts at p, or nullptr when the bytes there do not start one.
const char* scanNumber(const char* p, const char* end) noexcept {
    if (p != end && *p == '-')
        ++p;
    if (p == end)
        return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        do
            ++p;
        while (p != end && isDigit(*p));
    } else {
        return nullptr;
    }
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !isDigit(*p))
            return nullptr;
        do
            ++p;
        while (p != end && isDigit(*p));
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !isDigit(*p))
            return nullptr;
        do
            ++p;
        while (p != end && isDigit(*p));
    }
    return p;
}

bool isNumberText(std::string_view text) noexcept {
    return scanNumber(text.data(), text.data() + text.size()) == text.data() + text.size();
}

// ---- Parser ------------------------------------------------------------------------------------

inline int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One pass over the input, recursion bounded by maxDepth. Every failure throws; the value being
// built is discarded by the caller's unwinding.
class Parser {
public:
    Parser(std::string_view input, const JsonLimits& limits) noexcept
        : p_(input.data()),
          end_(input.data() + input.size()),
          maxValues_(limits.maxBytes / 8),
          maxDepth_(limits.maxDepth) {}

    void parseValue(Json& out, uint32_t depth) {
        if (depth > maxDepth_)
            fail();
        if (++values_ > maxValues_)
            fail();
        skipWhitespace();
        if (p_ == end_)
            fail();
        switch (*p_) {
            case '"':
                ++p_;
                out.kind = JsonKind::String;
                parseStringBody(out.text);
                return;
            case '[':
                parseArray(out, depth);
                return;
            case '{':
                parseObject(out, depth);
                return;
            case 'n':
                if (matchLiteral("null"))
                    return;
                break;
            case 't':
                if (matchLiteral("true")) {
                    out.kind = JsonKind::Boolean;
                    out.text.assign("true", 4);
                    return;
                }
                break;
            case 'f':
                if (matchLiteral("false")) {
                    out.kind = JsonKind::Boolean;
                    out.text.assign("false", 5);
                    return;
                }
                break;
            default:
                break;
        }
        const char* numberEnd = scanNumber(p_, end_);
        if (numberEnd == nullptr)
            fail();
        out.kind = JsonKind::Number;
        out.text.assign(p_, numberEnd);
        p_ = numberEnd;
    }

    // Overwrites what the parser itself still holds of values in progress: array elements not
    // yet moved into their container and the last decoded key.
    void wipeScratch() noexcept {
        for (std::vector<Json>& level : scratch_) {
            for (Json& element : level)
                wipe(element);
        }
        wipeString(keyScratch_);
    }

    // Whitespace, then the end of the input.
    void finish() {
        skipWhitespace();
        if (p_ != end_)
            fail();
    }

private:
    void skipWhitespace() noexcept {
        while (p_ != end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++p_;
        }
    }

    template <size_t N>
    bool matchLiteral(const char (&literal)[N]) noexcept {
        constexpr size_t length = N - 1;
        if (static_cast<size_t>(end_ - p_) < length)
            return false;
        for (size_t i = 0; i < length; ++i) {
            if (p_[i] != literal[i])
                return false;
        }
        p_ += length;
        return true;
    }

    // Advances p_ over plain string bytes (validating non-ASCII sequences) and stops at '"', '\',
    // a control byte or the end of the input.
    void scanPlainRun() {
        for (;;) {
            if constexpr (kLittleEndian) {
                while (end_ - p_ >= 8) {
                    const uint64_t stops = stringStopBytes(loadWord(p_));
                    if (stops != 0) {
                        p_ += std::countr_zero(stops) / 8;
                        break;
                    }
                    p_ += 8;
                }
            }
            if (p_ == end_)
                return;
            const Byte c = byteAt(p_);
            if (c >= 0x80) {
                const size_t length = utf8SequenceLength(p_, end_);
                if (length == 0)
                    fail();
                p_ += length;
            } else if (c == '"' || c == '\\' || c < 0x20) {
                return;
            } else {
                ++p_;
            }
        }
    }

    // After the opening quote; appends the decoded bytes to `out` and consumes the closing quote.
    // Raw non-ASCII sequences are validated where they stand; escapes always produce well-formed
    // UTF-8 and can neither complete nor break a neighbouring sequence, so the decoded whole is
    // well-formed exactly when every part is.
    void parseStringBody(std::string& out) {
        for (;;) {
            const char* run = p_;
            scanPlainRun();
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_)
                fail();
            const char c = *p_++;
            if (c == '"')
                return;
            if (c != '\\')
                fail();
            parseEscape(out);
        }
    }

    // After the backslash.
    void parseEscape(std::string& out) {
        if (p_ == end_)
            fail();
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(c);
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case 'n':
                out.push_back('\n');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'u':
                break;
            default:
                fail();
        }
        char32_t unit = readHex4();
        if (isLowSurrogate(unit))
            fail();
        if (isHighSurrogate(unit)) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                fail();
            p_ += 2;
            const char32_t low = readHex4();
            if (!isLowSurrogate(low))
                fail();
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
    }

    char32_t readHex4() {
        if (end_ - p_ < 4)
            fail();
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0)
                fail();
            unit = (unit << 4) | static_cast<char32_t>(digit);
        }
        p_ += 4;
        return unit;
    }

    // Returns true when the container is empty; consumes its closing bracket in that case.
    bool openContainer(char close) noexcept {
        ++p_;
        skipWhitespace();
        if (p_ != end_ && *p_ == close) {
            ++p_;
            return true;
        }
        return false;
    }

    // After an element: ',' (more follow) or the closing bracket (consumed; returns false).
    bool nextElement(char close) {
        skipWhitespace();
        if (p_ == end_)
            fail();
        const char c = *p_++;
        if (c == ',')
            return true;
        if (c != close)
            fail();
        return false;
    }

    // Elements are collected in the scratch vector of this depth (only one array per depth is open
    // at a time) and then moved into an exactly sized `items`, which saves the reallocations of
    // growing small arrays element by element.
    void parseArray(Json& out, uint32_t depth) {
        out.kind = JsonKind::Array;
        if (openContainer(']'))
            return;
        if (scratch_.size() <= depth)
            scratch_.resize(depth + 1);
        do {
            // Re-indexed each time: deeper levels may grow scratch_, which moves the vectors but
            // not their elements.
            parseValue(scratch_[depth].emplace_back(), depth + 1);
        } while (nextElement(']'));
        std::vector<Json>& elements = scratch_[depth];
        out.items.reserve(elements.size());
        for (Json& element : elements)
            out.items.push_back(std::move(element));
        elements.clear();
    }

    void parseObject(Json& out, uint32_t depth) {
        out.kind = JsonKind::Object;
        if (openContainer('}'))
            return;
        do {
            skipWhitespace();
            if (p_ == end_ || *p_ != '"')
                fail();
            ++p_;
            const std::string_view key = parseKey();
            skipWhitespace();
            if (p_ == end_ || *p_ != ':')
                fail();
            ++p_;
            // A duplicate fails before its value is parsed; the outcome is the same failure.
            parseValue(insertMember(out.members, key), depth + 1);
        } while (nextElement('}'));
    }

    // After the opening quote. Keys without escapes are viewed in place; others are decoded into
    // keyScratch_, which the view then refers to until the next key.
    std::string_view parseKey() {
        const char* run = p_;
        scanPlainRun();
        if (p_ != end_ && *p_ == '"') {
            ++p_;
            return {run, static_cast<size_t>(p_ - 1 - run)};
        }
        keyScratch_.assign(run, static_cast<size_t>(p_ - run));
        parseStringBody(keyScratch_);
        return keyScratch_;
    }

    // Appending after the greatest key is tried first (one comparison, no search); anything else
    // takes one search, which also finds a duplicate.
    static Json& insertMember(std::map<std::string, Json, std::less<>>& members,
                              std::string_view key) {
        if (members.empty() || std::string_view(members.rbegin()->first).compare(key) < 0) {
            return members
                .emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple())
                ->second;
        }
        const auto [it, inserted] = members.emplace(
            std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        if (!inserted)
            fail();
        return it->second;
    }

    const char* p_;
    const char* const end_;
    uint64_t values_ = 0;
    const uint64_t maxValues_;
    const uint32_t maxDepth_;
    std::string keyScratch_;
    std::vector<std::vector<Json>> scratch_;
};

// ---- Writing -----------------------------------------------------------------------------------

inline bool needsEscape(Byte c) noexcept {
    return c < 0x20 || c == '"' || c == '\\';
}

// Appends the string literal of text that is already known to be well-formed UTF-8.
void appendQuotedUnchecked(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* run = p;
        if constexpr (kLittleEndian) {
            while (end - p >= 8) {
                const uint64_t escaped = escapedBytes(loadWord(p));
                if (escaped != 0) {
                    p += std::countr_zero(escaped) / 8;
                    break;
                }
                p += 8;
            }
        }
        while (p != end && !needsEscape(byteAt(p)))
            ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end)
            break;
        const Byte c = byteAt(p++);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            out.append(escaped, 2);
        } else {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escaped, 6);
        }
    }
    out.push_back('"');
}

void appendQuoted(std::string& out, std::string_view text) {
    if (!isValidUtf8(text))
        fail();
    appendQuotedUnchecked(out, text);
}

void appendJson(std::string& out, const Json& value) {
    switch (value.kind) {
        case JsonKind::Null:
            out.append("null", 4);
            return;
        case JsonKind::Boolean:
            if (boolean(value)) {
                out.append("true", 4);
            } else {
                out.append("false", 5);
            }
            return;
        case JsonKind::Number:
            if (!isNumberText(value.text))
                fail();
            out.append(value.text);
            return;
        case JsonKind::String:
            appendQuoted(out, value.text);
            return;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : value.items) {
                if (!first)
                    out.push_back(',');
                first = false;
                appendJson(out, item);
            }
            out.push_back(']');
            return;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.members) {
                if (!first)
                    out.push_back(',');
                first = false;
                appendQuoted(out, key);
                out.push_back(':');
                appendJson(out, item);
            }
            out.push_back('}');
            return;
        }
    }
    fail();
}

}  // namespace

Json parseJson(std::string_view input, const JsonLimits& limits) {
    if (input.size() > limits.maxBytes)
        fail();
    Parser parser(input, limits);
    Json result;
    try {
        parser.parseValue(result, 0);
        parser.finish();
    } catch (...) {
        // The text may hold secrets (a decrypted statement, tokens): nothing parsed from it is
        // released unwiped.
        wipe(result);
        parser.wipeScratch();
        throw;
    }
    return result;
}

Json parseJson(std::string_view input) {
    return parseJson(input, kGeneralJsonLimits);
}

const Json& member(const Json& value, std::string_view key) {
    if (value.kind != JsonKind::Object)
        fail();
    const auto it = value.members.find(key);
    if (it == value.members.end())
        fail();
    return it->second;
}

bool has(const Json& value, std::string_view key) noexcept {
    if (value.kind != JsonKind::Object)
        return false;
    const auto it = value.members.find(key);
    return it != value.members.end() && it->second.kind != JsonKind::Null;
}

std::string text(const Json& value, size_t maxBytes) {
    if (value.kind != JsonKind::String || value.text.size() > maxBytes)
        fail();
    return value.text;
}

std::string token(const Json& value, size_t maxBytes) {
    if (value.kind != JsonKind::String || value.text.size() > maxBytes ||
        !isTokenText(value.text)) {
        fail();
    }
    return value.text;
}

int64_t integer(const Json& value) {
    if (value.kind != JsonKind::Number)
        fail();
    const std::string& literal = value.text;
    const size_t digitsStart = !literal.empty() && literal[0] == '-' ? 1 : 0;
    if (digitsStart == literal.size())
        fail();
    for (size_t i = digitsStart; i < literal.size(); ++i) {
        if (!isDigit(literal[i]))
            fail();
    }
    int64_t result = 0;
    const char* const end = literal.data() + literal.size();
    const auto [stop, error] = std::from_chars(literal.data(), end, result);
    if (error != std::errc{} || stop != end)
        fail();
    return result;
}

bool boolean(const Json& value) {
    if (value.kind != JsonKind::Boolean)
        fail();
    return value.text == "true";
}

void wipe(Json& value) noexcept {
    wipeBytes(value.text.data(), value.text.size());
    for (Json& item : value.items)
        wipe(item);
    for (auto& entry : value.members)
        wipe(entry.second);
}

std::string quoteJson(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    appendQuoted(out, utf8);
    return out;
}

void appendQuotedJson(std::string& out, std::string_view utf8) {
    appendQuoted(out, utf8);
}

std::string formatJsonNumber(double value) {
    if (!std::isfinite(value))
        fail();
    // std::to_chars with an explicit precision is specified as printf's "%.17g" in the "C"
    // locale and, unlike snprintf, never consults the global locale.
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    if (error != std::errc{} || end == buffer || end - buffer >= 64)
        fail();
    return std::string(buffer, end);
}

std::string serializeJson(const Json& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

bool isTokenText(std::string_view text) noexcept {
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                             c == '+' || c == '-' || c == '.' || c == '=' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

bool isValidUtf8(std::string_view utf8) noexcept {
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    while (p != end) {
        while (end - p >= 8 && (loadWord(p) & kHighBits) == 0)
            p += 8;
        if (p == end)
            break;
        if (byteAt(p) < 0x80) {
            ++p;
            continue;
        }
        const size_t length = utf8SequenceLength(p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

std::u16string utf8ToWide(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    while (p != end) {
        const Byte c = byteAt(p);
        if (c < 0x80) {
            out.push_back(c);
            ++p;
            continue;
        }
        const size_t length = utf8SequenceLength(p, end);
        if (length == 0)
            fail();
        const char32_t cp = decodeSequence(p, length);
        p += length;
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

std::string wideToUtf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        if (isLowSurrogate(cp))
            fail();
        if (isHighSurrogate(cp)) {
            if (i + 1 == wide.size() || !isLowSurrogate(wide[i + 1]))
                fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00u);
        }
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace qb

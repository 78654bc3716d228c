// JSON values: the one value type every reader uses, its strict parser, the typed accessors and the
// writing building blocks. Every violation is a std::runtime_error("Invalid protocol data").
//
// Accessors are free functions (`member(value, "key")`, `text(value, 256)`) because the value
// record itself has a field named `text`. All functions are thread-compatible: a const Json may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class JsonKind : int32_t {
    Null = 0,
    Boolean = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5
};

struct Json {
    JsonKind kind = JsonKind::Null;
    // String: decoded UTF-8; Number: the literal as it stood in the input; Boolean: "true"/"false".
    std::string text;
    std::vector<Json> items;
    // Ordered by plain byte comparison of the keys; keys are unique.
    std::map<std::string, Json, std::less<>> members;

    // Same kind, text, items and members, recursively.
    friend bool operator==(const Json&, const Json&) = default;
};

struct JsonLimits {
    uint64_t maxBytes = 0;
    uint32_t maxDepth = 0;
};

// The general message limits: 256 KiB, depth 16 (so at most 32768 values).
inline constexpr JsonLimits kGeneralJsonLimits{262144, 16};

// Parses one complete JSON text. No partial result on failure: what was parsed before the failure
// is overwritten before it is released, as the text may hold secrets.
Json parseJson(std::string_view input, const JsonLimits& limits);
// The general entry point: kGeneralJsonLimits.
Json parseJson(std::string_view input);

// The member `key` of an Object; throws when not an Object or the key is missing.
const Json& member(const Json& value, std::string_view key);
// True only for an Object holding `key` with a non-Null value. Never throws.
bool has(const Json& value, std::string_view key) noexcept;
// A copy of a String whose decoded length is at most maxBytes.
std::string text(const Json& value, size_t maxBytes);
// Like text(), non-empty, and only ASCII letters, digits and + - . = _
std::string token(const Json& value, size_t maxBytes);
// A Number of the form -?[0-9]+ within the signed 64-bit range.
int64_t integer(const Json& value);
// A Boolean's value.
bool boolean(const Json& value);
// Overwrites with zeros the text of this value and of every element and member value (not keys).
void wipe(Json& value) noexcept;

// The JSON string literal of well-formed UTF-8 text: control bytes as \u00xx (lower-case hex),
// '"' and '\' escaped, everything else copied.
std::string quoteJson(std::string_view utf8);
// Appends quoteJson(utf8) to `out` without an intermediate string. On failure `out` is unchanged.
void appendQuotedJson(std::string& out, std::string_view utf8);
// "%.17g" in the classic locale; non-finite values fail.
std::string formatJsonNumber(double value);
// The JSON text of a value without whitespace: members in key order, numbers as their literal
// text (which must follow the JSON number grammar), strings and keys through quoteJson, booleans
// as "true"/"false". Parsing the text of a parsed value (within the limits) gives back an equal
// value.
std::string serializeJson(const Json& value);

// True when the bytes follow the token rule (non-empty, letters, digits, + - . = _).
bool isTokenText(std::string_view text) noexcept;

// Strict conversions: no replacement characters; overlong forms, encoded surrogates and unpaired
// surrogates fail.
std::u16string utf8ToWide(std::string_view utf8);
std::string wideToUtf8(std::u16string_view wide);
// True when the bytes are well-formed UTF-8 (the check utf8ToWide makes), without converting.
bool isValidUtf8(std::string_view utf8) noexcept;

}  // namespace qb

/*
 * Exercises the core JSON module through its public functions: parseJson under default and custom
 * limits, the accessors, the writers quoteJson, formatJsonNumber and serializeJson, and the
 * UTF-8/UTF-16 converters. Most rejections go through expectInvalid, which requires a
 * std::runtime_error with the exact message "Invalid protocol data", so a different exception type
 * or message fails the test. Cases are tables that pair an input with its expected kind, text or
 * acceptance, and SCOPED_TRACE labels each one with its printable form. Several tests put a pad of
 * 0 to 23 bytes before a probed byte so that word-wise scanners meet it at each alignment.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "freed_memory_watch.h"

namespace qb {
namespace {

using namespace std::string_literals;

// Non-printable bytes as \xNN so that failure messages stay readable.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Only bytes 0x20 to 0x7E pass through as they are; 0x7F and every byte at or above 0x80
        // are escaped, so a tab (0x09) becomes the four characters \x09.
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(c);
        } else {
            // "\xNN" needs five bytes with its terminator, so eight leave room.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

// Runs `action` and requires the one failure this component reports.
template <class Action>
void expectInvalid(Action&& action, const std::string& label) {
    try {
        // If the action returns normally the label is reported as a non-fatal failure. An
        // exception other than std::runtime_error is not caught here and propagates out of the
        // helper.
        action();
        ADD_FAILURE() << label << ": accepted";
    } catch (const std::runtime_error& error) {
        // Matching the exact message checks that every rejection reports the same text.
        EXPECT_STREQ(error.what(), "Invalid protocol data") << label;
    }
}

void expectParseFails(std::string_view input, const JsonLimits& limits = kGeneralJsonLimits) {
    // The parsed result is discarded; only whether it throws matters.
    expectInvalid([&] { parseJson(input, limits); }, "parseJson(" + printable(input) + ")");
}

std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    // Reserving the final size up front means the loop appends without reallocating.
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// "[0,0,...]" with `count` elements.
std::string arrayOfZeros(size_t count) {
    // The result holds count numbers plus the array itself, so count + 1 values. For count 3 it is
    // "[0,0,0]", and for count 0 it is "[]".
    std::string out = "[";
    for (size_t i = 0; i < count; ++i)
        out += i == 0 ? "0" : ",0";
    return out + "]";
}

// {"Aa":0,"Ab":0,...} with `count` members (at most 676).
std::string objectOfZeros(size_t count) {
    std::string out = "{";
    for (size_t i = 0; i < count; ++i) {
        out += i == 0 ? "\"" : ",\"";
        // The key for member i is two letters: i = 27 gives "Bb". 676 is 26 * 26, the count that
        // keeps the first letter within A to Z.
        out += static_cast<char>('A' + i / 26);
        out += static_cast<char>('a' + i % 26);
        out += "\":0";
    }
    return out + "}";
}

std::string nestedArrays(size_t levels) {
    // For levels 3 this gives "[[[]]]".
    return repeat("[", levels) + repeat("]", levels);
}

// ---- Parsing -----------------------------------------------------------------------------------

TEST(JsonParse, AcceptsScalarsAndEmptyContainers) {
    struct Case {
        std::string input;
        JsonKind kind;
        std::string text;
    };
    // Numbers keep their exact source text, so "-12.50e-03" and the 30-digit integer come back
    // unchanged. Strings hold the decoded UTF-8, and the surrogate-pair escape becomes a single
    // four-byte sequence. Null and the containers have empty text.
    const Case cases[] = {
        {"null", JsonKind::Null, ""},
        {" \t\r\nnull \t\r\n", JsonKind::Null, ""},
        {"true", JsonKind::Boolean, "true"},
        {"false", JsonKind::Boolean, "false"},
        {"0", JsonKind::Number, "0"},
        {"-0", JsonKind::Number, "-0"},
        {"0.5", JsonKind::Number, "0.5"},
        {"1E+9", JsonKind::Number, "1E+9"},
        {"-12.50e-03", JsonKind::Number, "-12.50e-03"},
        {"123456789012345678901234567890", JsonKind::Number, "123456789012345678901234567890"},
        {"\"\"", JsonKind::String, ""},
        {R"("a\"\\\/\b\f\n\r\tz")", JsonKind::String, "a\"\\/\b\f\n\r\tz"},
        {R"("\u00e9\u00C9\u20ac")", JsonKind::String, "\xC3\xA9\xC3\x89\xE2\x82\xAC"},
        {R"("\ud83d\uDE00")", JsonKind::String, "\xF0\x9F\x98\x80"},
        {R"("\u0000")", JsonKind::String, "\0"s},
        {R"("\uFFFF")", JsonKind::String, "\xEF\xBF\xBF"},
        {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\"", JsonKind::String,
         "\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F"},
        {"[]", JsonKind::Array, ""},
        {"[ \n\t ]", JsonKind::Array, ""},
        {"{}", JsonKind::Object, ""},
        {"{ \r\n }", JsonKind::Object, ""},
    };
    // Scalars and empty containers must never fill items or members.
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.input));
        const Json value = parseJson(c.input);
        EXPECT_EQ(value.kind, c.kind);
        EXPECT_EQ(value.text, c.text);
        EXPECT_TRUE(value.items.empty());
        EXPECT_TRUE(value.members.empty());
    }
}

TEST(JsonParse, RejectsMalformedInput) {
    const std::string cases[] = {
        // Nothing, or something that is not exactly one value.
        "",
        " \t\r\n",
        "\f1",
        "\v1",
        "\xC2\xA0"s + "1",  // a no-break space is not whitespace
        "1 2",
        "null x",
        "nullx",
        "[]]",
        "{}x",
        // Literals are case-sensitive and complete.
        "nul",
        "True",
        "NULL",
        "fals",
        "t",
        // Number grammar.
        "01",
        "-01",
        "-",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "-a",
        "0x10",
        "1.e5",
        "Infinity",
        "NaN",
        "-Infinity",
        // Containers.
        "[",
        "[1",
        "[1,]",
        "[,1]",
        "[1 2]",
        "[1,,2]",
        "{",
        "{,}",
        "{\"a\":1,}",
        "{\"a\"}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "{a:1}",
        "{\"a\":1 \"b\":2}",
        "[}",
        "{]",
        // Duplicate keys, however spelled and wherever they stand.
        R"({"a":1,"a":2})",
        R"({"b":1,"a":2,"b":3})",
        R"({"a":1,"\u0061":2})",
        R"({"x":{"k":1,"k":1}})",
        // Strings: termination, control bytes, escapes.
        "\"abc",
        "\"abc\\",
        "\"\t\"",
        "\"a\nb\"",
        "\"\x1F\"",
        "\"\\x\"",
        "\"\\U0041\"",
        "\"\\'\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\u",
        // Surrogate escapes must pair, high then low.
        R"("\uDC00")",
        R"("\uD83D")",
        R"("\uD83Dx")",
        R"("\uD83D\u0041")",
        R"("\uD83D\uD83D")",
        R"("\uD83D\n")",
        R"("\uDE00\uD83D")",
        // Raw bytes must be well-formed UTF-8 (in values and in keys).
        "\"\xFF\"",
        "\"\x80\"",
        "\"\xC0\x80\"",
        "\"\xE0\x80\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xC3\"",
        "\"\xE2\x82\"",
        "{\"\xC3\":1}",
    };
    for (const std::string& input : cases)
        expectParseFails(input);
}

// The string scanner works on whole words; every interesting byte must be found at every offset.
TEST(JsonParse, StringBytesAreFoundAtEveryOffset) {
    // Pads of 0 to 23 bytes shift each probed byte through successive alignments. The same pad
    // follows the byte, so the rest of the string is also scanned at each length.
    for (size_t offset = 0; offset < 24; ++offset) {
        const std::string pad(offset, 'a');
        SCOPED_TRACE("offset " + std::to_string(offset));
        EXPECT_EQ(parseJson("\"" + pad + "\"").text, pad);
        EXPECT_EQ(parseJson("\"" + pad + "\\n" + pad + "\"").text, pad + "\n" + pad);
        EXPECT_EQ(parseJson("\"" + pad + "\\\"" + pad + "\"").text, pad + "\"" + pad);
        EXPECT_EQ(parseJson("\"" + pad + "\xC3\xA9" + pad + "\"").text, pad + "\xC3\xA9" + pad);
        // Keys are decoded on the same path as values, so "\t" in a key becomes a tab byte.
        EXPECT_EQ(parseJson("{\"" + pad + "\\t\":1}").members.begin()->first, pad + "\t");
        expectParseFails("\"" + pad + "\t" + pad + "\"");
        expectParseFails("\"" + pad + "\x01" + pad + "\"");
        expectParseFails("\"" + pad + "\xFF" + pad + "\"");
        // Here the lead byte is followed by the closing quote rather than a continuation byte, and
        // the pad then stands outside the string.
        expectParseFails("\"" + pad + "\xC3\"" + pad);
        expectParseFails("\"" + pad + "\xE2\x82" + pad + "\"");
        expectParseFails("\"" + pad);
    }
}

TEST(JsonParse, BuildsArraysAndObjectsWithByteOrderedKeys) {
    const Json value = parseJson(
        " { \"b\" : [ 1 , { \"x\" : null } , \"s\" ] , \"a\" : true , \"A\" : -0.5 ,"
        " \"\\u00e9\" : {} , \"z\" : [] } ");
    ASSERT_EQ(value.kind, JsonKind::Object);
    // Members iterate in key order, so collecting the keys in iteration order shows the sort.
    std::vector<std::string> keys;
    for (const auto& entry : value.members)
        keys.push_back(entry.first);
    // Plain byte order: upper case first, the two-byte U+00E9 after every ASCII key.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "b", "z", "\xC3\xA9"}));
    // Number text is kept verbatim, with its sign and digits as written.
    EXPECT_EQ(value.members.at("A").text, "-0.5");
    EXPECT_EQ(value.members.at("a").text, "true");

    const Json& array = value.members.at("b");
    ASSERT_EQ(array.kind, JsonKind::Array);
    ASSERT_EQ(array.items.size(), 3u);
    EXPECT_EQ(array.items[0].kind, JsonKind::Number);
    EXPECT_EQ(array.items[0].text, "1");
    ASSERT_EQ(array.items[1].kind, JsonKind::Object);
    EXPECT_EQ(array.items[1].members.at("x").kind, JsonKind::Null);
    EXPECT_EQ(array.items[2].text, "s");

    // Keys in descending and mixed order land in the same places.
    EXPECT_EQ(parseJson(R"({"z":1,"b":2,"y":3,"a":4})"), parseJson(R"({"a":4,"b":2,"y":3,"z":1})"));
}

TEST(JsonParse, EnforcesSizeValueAndDepthLimits) {
    // The second field is the depth limit. The cases below expect 1024 bytes to admit 128 values
    // and 2048 bytes to admit 256, which is one value per eight bytes of the byte limit.
    const JsonLimits brokerErrorLimits{1024, 16};
    // Depth 0 allows a scalar or an empty container at the top, but no element inside a container.
    const JsonLimits flat{1024, 0};
    struct Case {
        std::string label;
        std::string input;
        JsonLimits limits;
        bool accepted;
    };
    // Each quoted string adds two quote bytes: 262142 letters plus 2 quotes is 262144 bytes and is
    // accepted, while one more letter is rejected. The tests treat a value inside N containers as
    // depth N. Seventeen nested arrays leave the innermost empty array at depth 16 and pass, and
    // eighteen do not.
    const Case cases[] = {
        {"262144-byte string", "\"" + std::string(262142, 'a') + "\"", kGeneralJsonLimits, true},
        {"262145-byte string", "\"" + std::string(262143, 'a') + "\"", kGeneralJsonLimits, false},
        {"262145 bytes of whitespace around 1", std::string(262144, ' ') + "1", kGeneralJsonLimits,
         false},
        {"32767 numbers", arrayOfZeros(32767), kGeneralJsonLimits, true},
        {"32768 numbers", arrayOfZeros(32768), kGeneralJsonLimits, false},
        {"17 arrays", nestedArrays(17), kGeneralJsonLimits, true},
        {"18 arrays", nestedArrays(18), kGeneralJsonLimits, false},
        {"16 objects around a number", repeat("{\"a\":", 16) + "0" + repeat("}", 16),
         kGeneralJsonLimits, true},
        {"17 objects around a number", repeat("{\"a\":", 17) + "0" + repeat("}", 17),
         kGeneralJsonLimits, false},
        {"1024 bytes", "\"" + std::string(1022, 'a') + "\"", brokerErrorLimits, true},
        {"1025 bytes", "\"" + std::string(1023, 'a') + "\"", brokerErrorLimits, false},
        {"127 numbers within 128 values", arrayOfZeros(127), brokerErrorLimits, true},
        {"128 numbers within 128 values", arrayOfZeros(128), brokerErrorLimits, false},
        // Keys do not count: 255 members are 256 values (511 if keys counted).
        {"255 members within 256 values", objectOfZeros(255), {2048, 16}, true},
        {"256 members within 256 values", objectOfZeros(256), {2048, 16}, false},
        {"depth 0: scalar", "1", flat, true},
        {"depth 0: empty array", "[]", flat, true},
        {"depth 0: one element", "[1]", flat, false},
    };
    // Accepted inputs only need to parse without throwing; rejected ones must throw the shared
    // message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJson(c.input, c.limits));
        } else {
            expectParseFails(c.input, c.limits);
        }
    }
}

// ---- Accessors ---------------------------------------------------------------------------------

TEST(JsonAccess, MemberAndHas) {
    const Json object = parseJson(R"({"n":null,"s":"x","A":1})");
    // has treats a member whose value is null as absent, while member still returns it, as the
    // kind check below shows.
    EXPECT_FALSE(has(object, "n"));
    EXPECT_TRUE(has(object, "s"));
    EXPECT_TRUE(has(object, "A"));
    EXPECT_FALSE(has(object, "a"));
    EXPECT_FALSE(has(object, "missing"));
    EXPECT_EQ(member(object, "n").kind, JsonKind::Null);
    EXPECT_EQ(member(object, "s").text, "x");
    // Lookups are exact and case-sensitive: "a" does not find "A".
    expectInvalid([&] { member(object, "missing"); }, "member of a missing key");
    expectInvalid([&] { member(object, "a"); }, "member with the wrong case");

    // For null, an array and a string alike, has is false and member throws.
    const Json notObjects[] = {parseJson("null"), parseJson(R"(["s"])"), parseJson(R"("s")")};
    for (const Json& value : notObjects) {
        EXPECT_FALSE(has(value, "s"));
        expectInvalid([&] { member(value, "s"); },
                      "member of kind " + std::to_string(static_cast<int>(value.kind)));
    }
}

TEST(JsonAccess, TextAndTokenBounds) {
    struct Case {
        std::string json;
        size_t maxBytes;
        bool textOk;
        bool tokenOk;
    };
    const Case cases[] = {
        {R"("abc")", 3, true, true},
        {R"("abc")", 2, false, false},
        {R"("a-b.c=d_e+f")", 256, true, true},
        {R"("AZaz09")", 256, true, true},
        {R"("\u00e9")", 2, true, false},  // length counts decoded bytes
        {R"("\u00e9")", 1, false, false},
        {R"("")", 0, true, false},
        {R"("a b")", 256, true, false},
        {R"("a/b")", 256, true, false},
        {R"("a:b")", 256, true, false},
        {R"("a\u0000")", 256, true, false},
        {"1", 256, false, false},
        {"null", 256, false, false},
        {R"(["a"])", 256, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json + " max " + std::to_string(c.maxBytes));
        const Json value = parseJson(c.json);
        if (c.textOk) {
            EXPECT_EQ(text(value, c.maxBytes), value.text);
        } else {
            expectInvalid([&] { text(value, c.maxBytes); }, "text");
        }
        if (c.tokenOk) {
            EXPECT_EQ(token(value, c.maxBytes), value.text);
        } else {
            expectInvalid([&] { token(value, c.maxBytes); }, "token");
        }
    }
}

TEST(JsonAccess, IntegerTakesOnlyPlainDecimalsInRange) {
    struct Case {
        std::string json;
        bool ok;
        int64_t value;
    };
    // Only digits with an optional leading minus are accepted, within int64_t. "-0" reads as 0,
    // 2^63 is one past the maximum, and a fraction or an exponent is rejected even when the value
    // is whole.
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"42", true, 42},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"100000000000000000000", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"-1E0", false, 0},
        {R"("1")", false, 0},
        {"true", false, 0},
        {"null", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Json value = parseJson(c.json);
        if (c.ok) {
            EXPECT_EQ(integer(value), c.value);
        } else {
            expectInvalid([&] { integer(value); }, "integer");
        }
    }
    // Values built by hand are held to the same literal rule.
    for (const char* literal : {"", "-", "+1", " 1", "1 ", "--1", "0x1"}) {
        // Json is built as {kind, text, items, members}. A Number kind with a text that is not a
        // plain decimal still fails, so integer checks the literal itself rather than the kind
        // alone.
        expectInvalid([&] { integer(Json{JsonKind::Number, literal, {}, {}}); }, literal);
    }
}

TEST(JsonAccess, Boolean) {
    // boolean accepts only the Boolean kind: a quoted "true", 1, null and an array holding true
    // all fail.
    EXPECT_TRUE(boolean(parseJson("true")));
    EXPECT_FALSE(boolean(parseJson("false")));
    for (const char* json : {R"("true")", "1", "null", "[true]"}) {
        const Json value = parseJson(json);
        expectInvalid([&] { boolean(value); }, json);
    }
}

TEST(JsonAccess, WipeZeroesEveryTextButKeepsKeys) {
    Json value =
        parseJson(R"({"token":"secret-token","list":["abc",12345,true,{"key":"v"}],"n":null})");
    // wipe overwrites the text of every scalar with NUL bytes of the same length, numbers and
    // booleans included: 12345 becomes five NULs. Kinds and member names stay as they were.
    wipe(value);
    auto zeroed = [](const Json& v, size_t length) { return v.text == std::string(length, '\0'); };
    EXPECT_TRUE(zeroed(member(value, "token"), 12));
    const Json& list = member(value, "list");
    ASSERT_EQ(list.items.size(), 4u);
    EXPECT_TRUE(zeroed(list.items[0], 3));
    EXPECT_TRUE(zeroed(list.items[1], 5));
    EXPECT_TRUE(zeroed(list.items[2], 4));
    EXPECT_TRUE(zeroed(member(list.items[3], "key"), 1));
    EXPECT_EQ(member(value, "n").kind, JsonKind::Null);
    EXPECT_EQ(list.items[3].members.begin()->first, "key");
}

// ---- Writing -----------------------------------------------------------------------------------

TEST(JsonParse, AFailedParseReleasesNothingUnwiped) {
    // A decrypted statement that breaks off after its secret: every place the parser keeps a
    // value in progress (an object member, an array element, a decoded escape) holds it. Member
    // names are not secret and are not wiped.
    const std::string secret = "Pq8Zr3Lk6Vt1-password-long-enough-for-the-heap";
    const std::string texts[] = {
        "{\"password\":\"" + secret + "\",\"next\":",
        "[\"" + secret + "\",\"" + secret + "\",",
        "{\"a\":[{\"b\":\"" + secret + "\"}],\"c\":[1,\"" + secret + "\"",
        "{\"p\":\"\\u0041\\n" + secret + "\",\"x\":}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The watch is built before the parse and read after it has thrown, so what it records
        // spans the whole failed parse, unwinding included.
        const testing::FreedMemoryWatch watch("Pq8Zr3Lk6Vt1");
        EXPECT_THROW(parseJson(text), std::runtime_error);
        EXPECT_EQ(watch.leakedBlocks(), 0u);
    }
}

TEST(JsonWrite, QuoteJson) {
    struct Case {
        std::string input;
        std::string quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\nb", R"("a\u000ab")"},
        {"\0\x1f\t\r"s, R"("\u0000\u001f\u0009\u000d")"},
        {"\"\\", R"("\"\\")"},
        {"/\x7F", "\"/\x7F\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteJson(c.input), c.quoted) << printable(c.input);
        // Each quoted form must parse back to the original bytes.
        EXPECT_EQ(parseJson(c.quoted).text, c.input) << printable(c.input);
    }
    // Ill-formed UTF-8 is rejected with the shared message: a bad lead byte, a truncated sequence,
    // an overlong form, an encoded surrogate or a stray continuation byte.
    for (const char* invalid : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\x80"}) {
        expectInvalid([&] { quoteJson(invalid); }, "quoteJson(" + printable(invalid) + ")");
    }
    // The writer scans whole words too: bytes to escape are found at every offset.
    for (size_t offset = 0; offset < 24; ++offset) {
        const std::string pad(offset, 'a');
        EXPECT_EQ(quoteJson(pad + "\x01\\" + pad + "\"" + pad),
                  "\"" + pad + "\\u0001\\\\" + pad + "\\\"" + pad + "\"")
            << "offset " << offset;
    }
}

TEST(JsonWrite, FormatJsonNumber) {
    struct Case {
        double value;
        const char* text;
    };
    // These cases show 17 significant digits with %g-style layout. 0.1 shows its binary rounding,
    // 1e16 stays positional while 1e17 switches to an exponent, and 1e-4 stays positional while
    // 1e-5 does not.
    const Case cases[] = {
        {0.1, "0.10000000000000001"},
        {1.0, "1"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {1e17, "1e+17"},
        {1e16, "10000000000000000"},
        {1e-5, "1.0000000000000001e-05"},
        {1e-4, "0.0001"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {DBL_TRUE_MIN, "4.9406564584124654e-324"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatJsonNumber(c.value), c.text);

    const double nonFinite[] = {std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
    // Infinities and NaN have no JSON number, so they are rejected.
    for (const double value : nonFinite) {
        expectInvalid([&] { formatJsonNumber(value); }, std::to_string(value));
    }
}

// The test process runs in the "C" locale, where snprintf is the reference for the format.
TEST(JsonWrite, FormatJsonNumberMatchesPrintfForArbitraryDoubles) {
    // A fixed seed makes every run compare the same doubles.
    std::mt19937_64 random(20240611);
    int compared = 0;
    while (compared < 20000) {
        // Random 64-bit patterns reinterpreted as doubles cover subnormals and extreme exponents.
        // The infinity and NaN patterns are skipped, and the loop runs until 20000 finite values
        // have been compared.
        const uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.17g", value);
        ASSERT_EQ(formatJsonNumber(value), expected) << "bits " << bits;
        ++compared;
    }
}

TEST(JsonWrite, SerializeGivesCompactTextThatParsesBack) {
    struct Case {
        std::string input;
        std::string serialized;
    };
    const Case cases[] = {
        {" null ", "null"},
        {"-1.50E+3", "-1.50E+3"},
        {R"( "a\n\/\u00e9\ud83d\ude00" )", "\"a\\u000a/\xC3\xA9\xF0\x9F\x98\x80\""},
        {"[ 1 , [ ] , { } , true , false , null ]", "[1,[],{},true,false,null]"},
        {R"({ "b" : { "y" : 2 , "x" : 1 } , "a\t" : [ "s" ] })",
         R"({"a\u0009":["s"],"b":{"x":1,"y":2}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.input));
        const Json value = parseJson(c.input);
        EXPECT_EQ(serializeJson(value), c.serialized);
        EXPECT_EQ(parseJson(c.serialized), value);
    }
    // Hand-built values that have no JSON text.
    expectInvalid([] { serializeJson(Json{JsonKind::Number, "1.", {}, {}}); }, "number 1.");
    expectInvalid([] { serializeJson(Json{JsonKind::Number, "", {}, {}}); }, "empty number");
    expectInvalid([] { serializeJson(Json{JsonKind::String, "\xFF", {}, {}}); }, "string \\xFF");
}

// ---- UTF-8 / UTF-16 ----------------------------------------------------------------------------

TEST(JsonUtf, ConvertsBoundaryScalarValues) {
    struct Case {
        std::string utf8;
        std::u16string wide;
    };
    // Each row sits at the first or last scalar value of an encoding length or next to the
    // surrogate range. The s suffix keeps the embedded NUL inside the string.
    const Case cases[] = {
        {"", u""},
        {"A\0z"s, u"A\0z"s},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x0080"},
        {"\xDF\xBF", u"\x07FF"},
        {"\xE0\xA0\x80", u"\x0800"},
        {"\xED\x9F\xBF", u"\xD7FF"},
        {"\xEE\x80\x80", u"\xE000"},
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"abcdefgh\xC3\xA9ijklmnop", u"abcdefgh\x00E9ijklmnop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.utf8));
        EXPECT_TRUE(isValidUtf8(c.utf8));
        EXPECT_EQ(utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
    }
}

TEST(JsonUtf, RoundTripsEveryScalarValue) {
    std::u16string all;
    // This reserves one unit per code point plus one more for each of the 0x100000 supplementary
    // ones, which is enough even though the surrogate range is skipped.
    all.reserve(0x110000 + 0x100000);
    size_t utf8Length = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<char16_t>(cp));
        } else {
            // For example, 0x1F600 - 0x10000 = 0xF600; shifting right by 10 gives 0x3D, so the
            // high unit is 0xD83D, and the low 10 bits 0x200 give 0xDE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        // The expected UTF-8 length follows the code point ranges: 1 byte below 0x80, 2 below
        // 0x800, 3 below 0x10000 and 4 above.
        utf8Length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    const std::string utf8 = wideToUtf8(all);
    EXPECT_EQ(utf8.size(), utf8Length);
    EXPECT_TRUE(isValidUtf8(utf8));
    // EXPECT_TRUE on == reports only the comparison result, so a failure does not print strings of
    // over a million units.
    EXPECT_TRUE(utf8ToWide(utf8) == all);
}

TEST(JsonUtf, RejectsIllFormedUtf8) {
    const std::string cases[] = {
        "\x80",                  // lone continuation byte
        "\xBF",                  //
        "\xC0\x80",              // overlong NUL
        "\xC1\xBF",              // overlong U+007F
        "\xE0\x80\x80",          // overlong three-byte
        "\xE0\x9F\xBF",          // overlong U+07FF
        "\xED\xA0\x80",          // encoded high surrogate
        "\xED\xBF\xBF",          // encoded low surrogate
        "\xF0\x80\x80\x80",      // overlong four-byte
        "\xF0\x8F\xBF\xBF",      // overlong U+FFFF
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "\xF5\x80\x80\x80",      // lead byte beyond the range
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFE",
        "\xFF",
        "\xC3",  // truncated sequences
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xC3"
        "A",  // continuation replaced by ASCII
        "\xE2\x82"
        "A",
        "\xF0\x9F\x98\xC3\xA9",  // truncated, followed by a valid sequence
    };
    for (const std::string& bytes : cases) {
        // The bad sequence is placed after 0, 5, 8 and 13 filler bytes and followed by valid text,
        // so a check cannot pass by stopping at the end of the input.
        for (const size_t offset : {0, 5, 8, 13}) {
            const std::string input = std::string(offset, 'x') + bytes + "tail-of-text";
            SCOPED_TRACE(printable(input));
            EXPECT_FALSE(isValidUtf8(input));
            expectInvalid([&] { utf8ToWide(input); }, "utf8ToWide");
        }
    }
}

TEST(JsonUtf, RejectsUnpairedSurrogates) {
    const std::u16string cases[] = {
        u"\xD800",
        u"\xDC00",
        u"a\xD83D",
        u"\xD83D"
        u"a",
        u"\xD83D\xD83D",
        u"\xDE00\xD83D",
        u"\xD83D\xDE00\xDE00",
    };
    for (const std::u16string& wide : cases) {
        // The label gives the unit count and the first unit as a number.
        expectInvalid([&] { wideToUtf8(wide); }, "wideToUtf8 of " + std::to_string(wide.size()) +
                                                     " units starting " + std::to_string(wide[0]));
    }
}

}  // namespace
}  // namespace qb

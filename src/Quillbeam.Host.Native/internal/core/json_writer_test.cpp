/*
 * Tests for JsonWriter and JsonArrayWriter. Each builder is chained member by member, and done()
 * returns the finished text. The tests compare that text byte for byte, or read it back with
 * parseJson. They cover escaping, the integer extremes, optional members, nesting, buffer growth
 * and the rejection of values that cannot be written as JSON.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace qb {
namespace {

TEST(JsonWriterTest, WritesMembersInOrderWithoutWhitespace) {
    // Every member kind in one chain. The expected text keeps the members in call order with no
    // spaces, and an empty list is still written as [].
    const std::string text = JsonWriter()
                                 .str("s", "a\"b\\c\n\x01")
                                 .num("min", std::numeric_limits<int64_t>::min())
                                 .num("max", std::numeric_limits<int64_t>::max())
                                 .real("r", 0.5)
                                 .flag("t", true)
                                 .flag("f", false)
                                 .null("n")
                                 .raw("pass", R"({"z":1})")
                                 .strings("list", {"x", "y"})
                                 .strings("none", {})
                                 .done();
    EXPECT_EQ(text,
              R"({"s":"a\"b\\c\u000a\u0001","min":-9223372036854775808,"max":9223372036854775807,)"
              R"("r":0.5,"t":true,"f":false,"n":null,"pass":{"z":1},"list":["x","y"],"none":[]})");
}

TEST(JsonWriterTest, OptionalMembersAreOmittedOrNull) {
    const std::string present = JsonWriter()
                                    .optStr("s", std::string("v"))
                                    .optNum("n", 7)
                                    .optFlag("b", false)
                                    .strOrNull("o", std::string("w"))
                                    .done();
    EXPECT_EQ(present, R"({"s":"v","n":7,"b":false,"o":"w"})");
    // With every value absent the opt* members vanish, but strOrNull still writes its key with
    // null.
    const std::string absent = JsonWriter()
                                   .optStr("s", std::nullopt)
                                   .optNum("n", std::nullopt)
                                   .optFlag("b", std::nullopt)
                                   .strOrNull("o", std::nullopt)
                                   .done();
    EXPECT_EQ(absent, R"({"o":null})");
    EXPECT_EQ(JsonWriter().done(), "{}");
    EXPECT_EQ(JsonArrayWriter().done(), "[]");
}

TEST(JsonWriterTest, NestsObjectsAndArrays) {
    JsonArrayWriter items;
    // raw puts its text in verbatim, so "null" becomes a JSON null element.
    items.object(JsonWriter().num("i", 1)).str("two").num(3).raw("null");
    const std::string text = JsonWriter()
                                 .object("o", JsonWriter().object("inner", JsonWriter()))
                                 .array("a", std::move(items))
                                 .done();
    EXPECT_EQ(text, R"({"o":{"inner":{}},"a":[{"i":1},"two",3,null]})");
}

// Many members of every length: the buffer grows by copying, and what comes out is still exactly
// the JSON text, which the parser reads back member for member.
TEST(JsonWriterTest, GrowingBufferKeepsTheTextIntact) {
    JsonWriter writer;
    Json expected;
    expected.kind = JsonKind::Object;
    for (int i = 0; i < 300; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        const std::string value(static_cast<size_t>(i), i % 2 == 0 ? 'x' : '\x1f');
        writer.str(key, value);
        expected.members[key] = Json{JsonKind::String, value, {}, {}};
    }
    const SecretString text = writer.doneSecret();
    EXPECT_EQ(parseJson(text.get()), expected);
}

TEST(JsonWriterTest, RejectsIllFormedValues) {
    // Bytes that are not well-formed UTF-8, in a value or in a key, throw std::runtime_error, and
    // so does a non-finite number.
    EXPECT_THROW(JsonWriter().str("k", "\xC3"), std::runtime_error);
    EXPECT_THROW(JsonWriter().str("\xFF", "v"), std::runtime_error);
    EXPECT_THROW(JsonWriter().real("k", std::numeric_limits<double>::infinity()),
                 std::runtime_error);
}

}  // namespace
}  // namespace qb

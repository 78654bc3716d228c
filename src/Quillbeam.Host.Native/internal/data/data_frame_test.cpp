/*
 * Tests of the data-frame format. The tests check the exact header bytes of one built frame and
 * its round trip through the parser. A table of edited frames is run against every validation rule
 * of parseDataFrame, and GUID text parsing and generation are checked too.
 */
#include "data/data_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "failure_message.h"

namespace qb::data {
namespace {

using qb::testing::failureOf;

// Its bytes 00 to ff appear in this order at header offsets 8 to 23.
const GuidBytes kId = guidBytes("00112233-4455-6677-8899-aabbccddeeff");

TEST(DataFrame, HeaderLayoutAndRoundTrip) {
    const Bytes frame = buildDataFrame(DataType::kListRequest, kId, 7, asBytes("{}"));
    // Magic, version 1, type 6 (ListRequest), two reserved zeros, the 16 ID bytes, sequence 7 as 8
    // big-endian bytes, length 2 as 4 bytes, then the payload.
    const Bytes expected = {'Q',  'B',  'D',  '3',  1,    6,    0,    0,    0x00, 0x11,
                            0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                            0xcc, 0xdd, 0xee, 0xff, 0,    0,    0,    0,    0,    0,
                            0,    7,    0,    0,    0,    2,    '{',  '}'};
    EXPECT_EQ(frame, expected);
    const DataFrame parsed = parseDataFrame(frame);
    EXPECT_EQ(parsed.type, DataType::kListRequest);
    EXPECT_EQ(guidText(parsed.id), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(parsed.sequence, 7u);
    EXPECT_EQ(asText(parsed.payload), "{}");
}

TEST(DataFrame, MalformedFramesAreRefused) {
    // Builds a frame of the given type, ID kId and sequence 1, whose payload is `payload` copies
    // of '{'. The parser does not parse JSON, so this counts as valid. The optional edit then
    // changes bytes of the finished frame.
    const auto frame = [](uint8_t type, size_t payload, const std::function<void(Bytes&)>& edit) {
        Bytes bytes = buildDataFrame(static_cast<DataType>(type), kId, 1, Bytes(payload, '{'));
        if (edit)
            edit(bytes);
        return bytes;
    };
    // The edits use the header offsets: 3 is the last magic byte, 4 the version, 5 the type, 7 the
    // second reserved byte, 8 to 23 the ID, 24 the sequence and 32 the length.
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {"list request", frame(6, 2, nullptr), true},
        {"upload finish of 32", frame(4, 32, nullptr), true},
        {"transfer cancel empty", frame(5, 0, nullptr), true},
        {"clipboard clear empty", frame(18, 0, nullptr), true},
        {"largest list request", frame(6, 32768, nullptr), true},
        {"largest sequence", frame(6, 2, [](Bytes& b) { storeBe64(&b[24], kMaxDataSequence); }),
         true},
        {"empty", {}, false},
        {"short header", Bytes(35, 0), false},
        {"magic", frame(6, 2, [](Bytes& b) { b[3] = '4'; }), false},
        {"version 2", frame(6, 2, [](Bytes& b) { b[4] = 2; }), false},
        {"version 0", frame(6, 2, [](Bytes& b) { b[4] = 0; }), false},
        {"type 0", frame(6, 2, [](Bytes& b) { b[5] = 0; }), false},
        {"type 23", frame(6, 2, [](Bytes& b) { b[5] = 23; }), false},
        {"reserved", frame(6, 2, [](Bytes& b) { b[7] = 1; }), false},
        {"zero id", frame(6, 2, [](Bytes& b) { std::fill(&b[8], &b[24], 0); }), false},
        {"sequence 0", frame(6, 2, [](Bytes& b) { storeBe64(&b[24], 0); }), false},
        {"sequence above int64",
         frame(6, 2, [](Bytes& b) { storeBe64(&b[24], kMaxDataSequence + 1); }), false},
        {"length short", frame(6, 2, [](Bytes& b) { storeBe32(&b[32], 1); }), false},
        {"length long", frame(6, 2, [](Bytes& b) { storeBe32(&b[32], 3); }), false},
        {"trailing byte", frame(6, 2, [](Bytes& b) { b.push_back('}'); }), false},
        {"upload finish of 31", frame(4, 31, nullptr), false},
        {"upload finish of 33", frame(4, 33, nullptr), false},
        {"transfer cancel with payload", frame(5, 1, nullptr), false},
        {"empty list request", frame(6, 0, nullptr), false},
        {"empty upload data", frame(3, 0, nullptr), false},
        {"oversized list request", frame(6, 32769, nullptr), false},
        {"oversized upload data", frame(3, 65537, nullptr), false},
    };
    for (const Case& c : cases) {
        // A valid frame must throw nothing, which failureOf reports as an empty text.
        EXPECT_EQ(failureOf([&] { parseDataFrame(c.bytes); }), c.valid ? "" : kInvalidProtocolData)
            << c.name;
    }
}

TEST(DataFrame, GuidTexts) {
    // guidText writes lower-case digits. Braces and a 35-character text are "Invalid protocol
    // data"; a non-hex digit or a wrong separator is kGuidTextInvalid.
    EXPECT_EQ(guidText(guidBytes("ABCDEF01-2345-6789-abcd-ef0123456789")),
              "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(failureOf([] { guidBytes("{abcdef01-2345-6789-abcd-ef0123456789}"); }),
              kInvalidProtocolData);
    EXPECT_EQ(failureOf([] { guidBytes("abcdef01-2345-6789-abcd-ef012345678"); }),
              kInvalidProtocolData);
    EXPECT_EQ(failureOf([] { guidBytes("abcdef01-2345-6789-abcd-ef012345678g"); }),
              kGuidTextInvalid);
    EXPECT_EQ(failureOf([] { guidBytes("abcdef01-2345-6789-abcd+ef0123456789"); }),
              kGuidTextInvalid);
    // Two new GUID texts must differ, and each has 36 characters.
    EXPECT_NE(newGuidText(), newGuidText());
    EXPECT_EQ(newGuidText().size(), 36u);
}

}  // namespace
}  // namespace qb::data

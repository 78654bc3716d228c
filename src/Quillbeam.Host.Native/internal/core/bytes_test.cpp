/*
 * Tests the big-endian ByteWriter, ByteReader and SpanWriter. It round-trips each field width,
 * writes the same fields into a caller's buffer with one slot filled in later, and checks that
 * every overrun or leftover fails with the fixed invalid-protocol-data message and leaves memory
 * past the bounds untouched.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Bytes, WriterAndReaderAgreeOnBigEndian) {
    ByteWriter writer;
    writer.ascii("QBM1").u8(1).u16(0x0203).u32(0x04050607).u64(0x08090A0B0C0D0E0Full).i32(-2);
    const Bytes bytes = writer.take();
    // 4 magic bytes plus u8, u16, u32, u64 and i32 give 23 bytes, with no padding or length prefix
    // between fields.
    ASSERT_EQ(bytes.size(), 4u + 1 + 2 + 4 + 8 + 4);
    // Index 5 is the first byte of the u16 (after 4 magic bytes and the u8), so 0x02 there shows
    // the high byte comes first; index 7 starts the u32.
    EXPECT_EQ(bytes[5], 0x02);
    EXPECT_EQ(bytes[7], 0x04);

    ByteReader reader(bytes);
    reader.expectMagic("QBM1");
    EXPECT_EQ(reader.u8(), 1);
    EXPECT_EQ(reader.u16(), 0x0203);
    EXPECT_EQ(reader.u32(), 0x04050607u);
    EXPECT_EQ(reader.u64(), 0x08090A0B0C0D0E0Full);
    EXPECT_EQ(reader.i32(), -2);
    reader.expectEnd();

    // The same fields placed into a caller's buffer.
    Bytes placed(bytes.size(), 0xEE);
    SpanWriter spanWriter(placed);
    spanWriter.ascii("QBM1").u8(1).u16(0x0203);
    // Reserves the 4 bytes at offset 7 where the u32 belongs, to be filled after the fields that
    // follow it.
    const std::span<uint8_t> filledLater = spanWriter.span(4);
    // The i32 -2 is stored as its two's-complement bytes FF FF FF FE, so raw bytes stand in for it
    // here.
    spanWriter.u64(0x08090A0B0C0D0E0Full).bytes(Bytes{0xFF, 0xFF, 0xFF, 0xFE});
    spanWriter.expectEnd();
    // Filling the reserved slot last must still give the same bytes as ByteWriter produced in one
    // pass.
    storeBe32(filledLater.data(), 0x04050607);
    EXPECT_EQ(placed, bytes);
}

TEST(Bytes, SpanWriterNeverWritesPastItsBuffer) {
    struct Case {
        const char* name;
        void (*write)(SpanWriter&);
    } cases[] = {
        {"u32", [](SpanWriter& w) { w.u32(1); }},
        {"u64", [](SpanWriter& w) { w.u64(1); }},
        {"bytes", [](SpanWriter& w) { w.bytes(Bytes(4, 1)); }},
        {"span", [](SpanWriter& w) { w.span(SIZE_MAX); }},
        {"after a field", [](SpanWriter& w) { w.u16(1).u16(1); }},
        {"not filled", [](SpanWriter& w) { w.u8(1).expectEnd(); }},
    };
    for (const Case& c : cases) {
        Bytes buffer(5, 0);
        // The writer sees only the first 3 of 5 bytes; bytes 3 and 4 act as guards that must stay
        // zero after every failure.
        SpanWriter writer(std::span<uint8_t>(buffer).first(3));
        try {
            c.write(writer);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "Invalid protocol data") << c.name;
        }
        EXPECT_EQ(buffer[3], 0) << c.name;
        EXPECT_EQ(buffer[4], 0) << c.name;
    }
}

TEST(Bytes, EveryOverrunFailsAsInvalidProtocolData) {
    const Bytes three{1, 2, 3};
    struct Case {
        const char* name;
        void (*read)(ByteReader&);
    } cases[] = {
        {"u32", [](ByteReader& r) { r.u32(); }},
        {"u64", [](ByteReader& r) { r.u64(); }},
        {"bytes", [](ByteReader& r) { r.bytes(4); }},
        {"skip past end", [](ByteReader& r) { r.skip(SIZE_MAX); }},
        {"magic", [](ByteReader& r) { r.expectMagic("ABCD"); }},
        {"wrong magic", [](ByteReader& r) { r.expectMagic("AB"); }},
        {"unread rest",
         [](ByteReader& r) {
             r.u8();
             r.expectEnd();
         }},
    };
    for (const Case& c : cases) {
        ByteReader reader(three);
        try {
            c.read(reader);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "Invalid protocol data") << c.name;
        }
    }
    // A read that fits succeeds: {1,2,3} gives u16 0x0102 and leaves 1 byte unread.
    ByteReader reader(three);
    EXPECT_EQ(reader.u16(), 0x0102);
    EXPECT_EQ(reader.remaining(), 1u);
}

}  // namespace
}  // namespace qb

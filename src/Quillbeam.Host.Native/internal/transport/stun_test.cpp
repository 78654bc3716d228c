/*
 * Checks the STUN helpers against fixed messages built from one transaction id: the 20-byte
 * binding request, the binding response with its XOR-masked address for IPv4 and IPv6, the
 * response parser's refusal of foreign or damaged messages, its skipping of unrelated attributes,
 * and the header-based message size used for stream framing. Each test builds a message, reads
 * fields at fixed offsets with loadBe16 and loadBe32, and parses it back. The refusal test mutates
 * a fresh copy of one good response per case.
 */
#include "transport/stun.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace qb {
namespace {

// Twelve distinct bytes, so a mask taken from the wrong position of the id changes the expected
// values.
const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Family 1 is the IPv4 family here; only the first four address bytes are set.
StunAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    StunAddress address;
    address.family = 1;
    address.address[0] = a;
    address.address[1] = b;
    address.address[2] = c;
    address.address[3] = d;
    address.port = port;
    return address;
}

TEST(StunTest, RequestIsTheTwentyByteBindingRequest) {
    const Bytes request = buildStunBindingRequest(kId);
    // Header only: type, a zero body length, the cookie and the 12 id bytes.
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(loadBe16(request.data()), 0x0001);
    EXPECT_EQ(loadBe16(request.data() + 2), 0);
    EXPECT_EQ(loadBe32(request.data() + 4), 0x2112A442u);
    EXPECT_EQ(parseStunBindingRequest(request), kId);
    EXPECT_TRUE(looksLikeStun(request));
}

TEST(StunTest, ResponseRoundTripsBothFamiliesWithRfcXorEncoding) {
    const StunAddress v4 = ipv4(127, 0, 0, 1, 40000);
    const Bytes response = buildStunBindingResponse(kId, v4);
    // 32 bytes: the 20-byte header, a 4-byte attribute header at offset 20, then reserved byte 24,
    // family 25, port 26 to 27 and address 28 to 31.
    ASSERT_EQ(response.size(), 32u);
    // RFC 5389: port XOR 0x2112, IPv4 address XOR the cookie.
    EXPECT_EQ(loadBe16(response.data() + 26), 40000 ^ 0x2112);
    EXPECT_EQ(loadBe32(response.data() + 28), 0x7F000001u ^ 0x2112A442u);
    EXPECT_EQ(parseStunBindingResponse(response, kId), v4);

    StunAddress v6;
    v6.family = 2;
    v6.address[15] = 1;  // ::1
    v6.port = 5;
    const Bytes response6 = buildStunBindingResponse(kId, v6);
    // 44 bytes: the same layout with a 16-byte address at offsets 28 to 43, so 43 is the last
    // address byte.
    ASSERT_EQ(response6.size(), 44u);
    EXPECT_EQ(response6[43], 1 ^ kId[11]);  // the low bytes are masked with the transaction id
    EXPECT_EQ(parseStunBindingResponse(response6, kId), v6);
}

TEST(StunTest, ResponseParserRefusesForeignOrMalformedMessages) {
    const Bytes good = buildStunBindingResponse(kId, ipv4(10, 0, 0, 2, 1234));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> mutate;
    };
    const Case cases[] = {
        {"other transaction", [](Bytes& m) { m[19] ^= 1; }},
        {"request type", [](Bytes& m) { m[1] = 0x01, m[0] = 0; }},
        {"error response type", [](Bytes& m) { m[0] = 0x01, m[1] = 0x11; }},
        {"bad cookie", [](Bytes& m) { m[4] ^= 1; }},
        {"length beyond the message", [](Bytes& m) { m[3] += 4; }},
        {"unaligned length",
         [](Bytes& m) {
             // Length 11 and a 31-byte message agree with each other, but the length is not a
             // multiple of four.
             m[3] -= 1;
             m.pop_back();
         }},
        {"truncated header", [](Bytes& m) { m.resize(19); }},
        {"no mapped address", [](Bytes& m) { m[21] = 0x01; }},  // MAPPED-ADDRESS, not XOR
        {"unknown family", [](Bytes& m) { m[25] = 3; }},
        {"family 2 with IPv4 length", [](Bytes& m) { m[25] = 2; }},
        {"port decoding to zero", [](Bytes& m) { m[26] = 0x21, m[27] = 0x12; }},
        {"attribute longer than the message", [](Bytes& m) { m[23] = 12; }},
        {"oversized",
         [](Bytes& m) {
             // 496 body bytes, the same length the framing test below refuses.
             m.resize(516, 0);
             storeBe16(m.data() + 2, static_cast<uint16_t>(m.size() - 20));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = good;
        c.mutate(message);
        EXPECT_THROW(parseStunBindingResponse(message, kId), std::runtime_error);
    }
}

TEST(StunTest, ResponseParserSkipsOtherAttributes) {
    Bytes message = buildStunBindingResponse(kId, ipv4(192, 168, 1, 9, 3478));
    // Put a 5-byte SOFTWARE attribute (padded to 8) in front of the mapped address.
    const Bytes software = {0x80, 0x22, 0x00, 0x05, 'q', 'b', '-', 'b', 'r', 0, 0, 0};
    // Offset 20 is the first attribute, so SOFTWARE now precedes the XOR address; the header
    // length is then rewritten from 12 to 24.
    message.insert(message.begin() + 20, software.begin(), software.end());
    storeBe16(message.data() + 2, static_cast<uint16_t>(message.size() - 20));
    EXPECT_EQ(parseStunBindingResponse(message, kId), ipv4(192, 168, 1, 9, 3478));
}

TEST(StunTest, StreamFramingReadsTheLengthFromTheHeader) {
    const Bytes response = buildStunBindingResponse(kId, ipv4(127, 0, 0, 1, 9));
    EXPECT_EQ(stunMessageSize(response), response.size());
    Bytes tooLong = response;
    // 496 body bytes make a 516-byte message, which the size check refuses.
    storeBe16(tooLong.data() + 2, 496);
    EXPECT_THROW(stunMessageSize(tooLong), std::runtime_error);
    // The cookie sits at offset 4 as in STUN, but the leading bytes are not a STUN message type,
    // so neither check may accept the message on the cookie alone.
    const Bytes relayLike = {'Q', 'B', 'R', '1', 0x21, 0x12, 0xA4, 0x42, 0, 0,
                             0,   0,   0,   0,   0,    0,    0,    0,    0, 0};
    EXPECT_FALSE(looksLikeStun(relayLike));
    EXPECT_FALSE(parseStunBindingRequest(relayLike).has_value());
}

}  // namespace
}  // namespace qb

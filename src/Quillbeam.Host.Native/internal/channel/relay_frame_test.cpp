/*
 * Exercises the relay frame module with gtest. It covers the byte layout and sequence counting of
 * built frames, each way checkRelayFrame refuses a frame and the message it uses, the sequence-0
 * rule, allocation size checks and ReplayWindow's edges. Most frame cases start from one valid
 * frame and change a single byte, so each check in checkRelayFrame is reached on its own.
 */
#include "channel/relay_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include "failure_message.h"

namespace qb {
namespace {

Bytes filled(size_t size, uint8_t value) {
    return Bytes(size, value);
}

using testing::failureOf;

struct RelayFrameTest : ::testing::Test {
    // Sender and receiver are separate allocations with the same id and key. Frames built by one
    // verify under the other, while only the sender's counter moves.
    Bytes id = filled(16, 0xA1);
    Bytes key = filled(32, 0x5C);
    RelayAllocation sender{id, key};
    RelayAllocation receiver{id, key};

    // Only channel 2 has an allocation, so frames for channels 1 and 3 fail the lookup. The local
    // role defaults to 1, the role every built frame here carries unless a case changes it.
    uint8_t check(ByteView frame, uint8_t localRole = 1) {
        return checkRelayFrame(frame, localRole,
                               [&](uint8_t channel) { return channel == 2 ? &receiver : nullptr; });
    }
};

TEST_F(RelayFrameTest, BuildsTheDocumentedLayoutAndCounts) {
    const Bytes payload = filled(70, 0x33);
    const Bytes frame = buildRelayFrame(sender, kRelayKindData, 2, 1, payload);
    ASSERT_EQ(frame.size(), 70u + 50u);
    EXPECT_EQ(asText(ByteView(frame).first(4)), "QBR1");
    EXPECT_EQ(frame[4], 1);
    EXPECT_EQ(frame[5], kRelayKindData);
    EXPECT_EQ(frame[6], 2);
    EXPECT_EQ(frame[7], 1);
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 24), id);
    // The first frame from a fresh allocation carries sequence 1.
    EXPECT_EQ(loadBe64(frame.data() + 24), 1u);
    EXPECT_EQ(loadBe16(frame.data() + 32), 70u);
    // The mac is the truncated HMAC-SHA-256 of everything before it.
    const SecretBytes mac = hmacSha256(key, ByteView(frame).first(frame.size() - 16));
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 16, frame.end() - 16));

    EXPECT_EQ(check(frame), 2);
    // The next build carries sequence 2 and leaves the counter at 2.
    EXPECT_EQ(loadBe64(buildRelayFrame(sender, kRelayKindBindAck, 2, 1, {}).data() + 24), 2u);
    EXPECT_EQ(sender.relaySequence(), 2u);
}

TEST_F(RelayFrameTest, ReceiverRefusesEveryMalformedOrForeignFrame) {
    // The good frame is 116 bytes with sequence 1. Each case either copies it or builds a new
    // frame, so the cases do not affect one another; new builds advance the sender's counter,
    // which the receiver does not track.
    const Bytes good = buildRelayFrame(sender, kRelayKindData, 2, 1, filled(66, 7));
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* failure;
    };
    const Case cases[] = {
        {"49 bytes", [&] { return filled(49, 0); }, kInvalidProtocolData},
        {"1233 bytes",
         [&] { return buildRelayFrame(sender, kRelayKindData, 2, 1, filled(1182, 1)); }, nullptr},
        {"wrong magic",
         [&] {
             Bytes f = good;
             // Byte 3 is the last magic byte.
             f[3] = '2';
             return f;
         },
         kInvalidProtocolData},
        {"wrong version",
         [&] {
             Bytes f = good;
             f[4] = 2;
             return f;
         },
         kInvalidProtocolData},
        {"other role", [&] { return buildRelayFrame(sender, kRelayKindData, 2, 2, filled(66, 7)); },
         kInvalidProtocolData},
        {"length field off by one",
         [&] {
             Bytes f = good;
             // Byte 33 is the low byte of the length 66; flipping bit 0 makes 67, so length + 50
             // no longer equals 116.
             f[33] ^= 1;
             return f;
         },
         kInvalidProtocolData},
        {"channel without allocation",
         [&] { return buildRelayFrame(sender, kRelayKindData, 1, 1, filled(66, 7)); },
         kInvalidProtocolData},
        {"other allocation id",
         [&] {
             Bytes f = good;
             // Byte 20 lies inside the allocation id (bytes 8..23), so the id comparison fails
             // before the mac is looked at.
             f[20] ^= 1;
             return f;
         },
         kInvalidProtocolData},
        {"flipped payload bit",
         [&] {
             Bytes f = good;
             // Byte 40 lies inside the payload (bytes 34..99). The structure still holds, so only
             // the mac catches the change.
             f[40] ^= 1;
             return f;
         },
         kRelayAuthenticationFailed},
        {"flipped mac bit",
         [&] {
             Bytes f = good;
             // Flips the top bit of the mac's last byte.
             f.back() ^= 0x80;
             return f;
         },
         kRelayAuthenticationFailed},
        {"empty data frame", [&] { return buildRelayFrame(sender, kRelayKindData, 2, 1, {}); },
         kInvalidProtocolData},
        {"bind request towards a side",
         [&] { return buildRelayFrame(sender, kRelayKindBindRequest, 2, 1, {}); },
         kInvalidProtocolData},
        {"ack with payload",
         [&] { return buildRelayFrame(sender, kRelayKindBindAck, 2, 1, filled(1, 0)); },
         kInvalidProtocolData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = c.make();
        // A null failure marks the size-limit case, which is checked in both directions below.
        if (c.failure == nullptr) {
            // The largest payload gives the largest frame, which is accepted; one more byte is not.
            EXPECT_EQ(frame.size(), kRelayFrameMaxSize);
            EXPECT_EQ(check(frame), 2);
            Bytes longer = frame;
            longer.push_back(0);
            EXPECT_EQ(failureOf([&] { check(longer); }), kInvalidProtocolData);
            continue;
        }
        EXPECT_EQ(failureOf([&] { check(frame); }), c.failure);
    }
    // 1183 bytes is one past the largest payload, so building fails before any frame exists.
    EXPECT_EQ(failureOf([&] { buildRelayFrame(sender, kRelayKindData, 2, 1, filled(1183, 0)); }),
              kInvalidProtocolData);
}

TEST_F(RelayFrameTest, RelaySequenceZeroIsRefusedEvenWithAValidMac) {
    Bytes frame = buildRelayFrame(sender, kRelayKindBindAck, 2, 1, {});
    // Sequence 0 is written over the built value and a fresh mac is computed with the same key.
    // The frame therefore passes the mac check and is refused only by the sequence rule.
    storeBe64(frame.data() + 24, 0);
    std::array<uint8_t, 16> mac{};
    sender.computeMac(ByteView(frame).first(34), mac);
    std::copy(mac.begin(), mac.end(), frame.begin() + 34);
    EXPECT_EQ(failureOf([&] { check(frame); }), kInvalidProtocolData);
}

TEST(RelayAllocationTest, RefusesWrongSizes) {
    // A 15-byte id, then a 31-byte key, each one byte short.
    EXPECT_THROW(RelayAllocation(filled(15, 0), filled(32, 0)), std::runtime_error);
    EXPECT_THROW(RelayAllocation(filled(16, 0), filled(31, 0)), std::runtime_error);
}

TEST(ReplayWindowTest, AcceptsOnceWithinTheWindow) {
    ReplayWindow window;
    EXPECT_FALSE(window.accept(0));
    // From an empty window, 5000 is a jump of more than 4096 and clears the ring. 904 is then
    // exactly highest - 4096 and is refused; 905 is the lowest sequence accepted.
    EXPECT_TRUE(window.accept(5000));
    EXPECT_FALSE(window.accept(904));
    EXPECT_TRUE(window.accept(905));
    EXPECT_FALSE(window.accept(905));
    EXPECT_FALSE(window.accept(5000));
    EXPECT_TRUE(window.accept(4999));
    // Sliding up releases the slots of sequences that left the window without confusing them
    // with the new ones that share their slot.
    EXPECT_TRUE(window.accept(5000 + 4096));
    EXPECT_FALSE(window.accept(5000));
    EXPECT_TRUE(window.accept(5001));
    EXPECT_FALSE(window.accept(5001));
    EXPECT_TRUE(window.accept(100000));
    // 95905 is the lowest sequence inside the window below 100000; 95904 sits on the edge.
    EXPECT_TRUE(window.accept(100000 - 4095));
    EXPECT_FALSE(window.accept(100000 - 4096));
}

}  // namespace
}  // namespace qb

/*
 * Tests the managed envelope: the byte layout it seals, the order of checks when opening, the
 * sequence limits of both versions, random nonces in version 1, and the symmetric version-1 key
 * agreement. Pair builds a sender and receiver whose keys mirror each other. The tests then
 * corrupt single bytes at the documented offsets to show which check rejects each change.
 */
#include "channel/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

// For version 2 the sender seals with `a` and the receiver opens with `a`, while `b` serves the
// other direction. For version 1 both states use `a` both ways, matching the single shared key.
struct Pair {
    Bytes a = randomBytes(32);
    Bytes b = randomBytes(32);
    EnvelopeState sender;
    EnvelopeState receiver;
    explicit Pair(bool version1 = false, std::string label = "sess-1")
        : sender(a, version1 ? a : b, version1, label),
          receiver(version1 ? a : b, a, version1, label) {}
};

Bytes segment(size_t size, uint8_t fill = 0x5A) {
    return Bytes(size, fill);
}

TEST(EnvelopeTest, SealsTheDocumentedLayoutAndOpens) {
    Pair pair;
    // A 22-byte segment gives the smallest valid envelope: 22 + 44 = 66 bytes.
    const Bytes first = sealEnvelope(pair.sender, 3, segment(22));
    ASSERT_EQ(first.size(), 66u);
    EXPECT_EQ(asText(ByteView(first).first(4)), "QBE1");
    EXPECT_EQ(first[4], 2);
    EXPECT_EQ(first[5], 3);
    EXPECT_EQ(loadBe64(first.data() + 6), 1u);
    EXPECT_EQ(loadBe16(first.data() + 14), 22u);
    // The expected nonce for sequence 1 is the four prefix bytes followed by the sequence as 8
    // big-endian bytes.
    const uint8_t nonce[] = {'Q', 'B', 'E', '2', 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(nonce, nonce + 12, first.begin() + 16));

    // 1408 + 44 = 1452, the largest envelope allowed.
    const Bytes second = sealEnvelope(pair.sender, 3, segment(1408, 7));
    EXPECT_EQ(second.size(), 1452u);
    EXPECT_EQ(pair.sender.sendSequence(), 2u);

    const OpenedEnvelope opened = openEnvelope(pair.receiver, 3, second);
    EXPECT_EQ(opened.sequence, 2u);
    EXPECT_EQ(Bytes(opened.segment.begin(), opened.segment.end()), segment(1408, 7));
    // Opening an earlier envelope after a later one still works, because openEnvelope keeps no
    // replay state.
    EXPECT_EQ(openEnvelope(pair.receiver, 3, first).sequence, 1u);

    // A segment that would make an envelope above 1452 bytes is refused before sealing.
    EXPECT_EQ(failureOf([&] { sealEnvelope(pair.sender, 3, segment(1409)); }),
              kInvalidProtocolData);
    // The refused seal did not advance the sequence.
    EXPECT_EQ(pair.sender.sendSequence(), 2u);
}

TEST(EnvelopeTest, OpeningChecksInOrder) {
    Pair pair;
    const Bytes good = sealEnvelope(pair.sender, 1, segment(100));
    // Each change works on a fresh copy of `good`, so the cases do not affect one another.
    const auto changed = [&](const std::function<void(Bytes&)>& change) {
        Bytes e = good;
        change(e);
        return e;
    };
    // Rewrites the sequence and keeps the nonce consistent with it, so that only the named
    // check can fail.
    const auto withSequence = [&](uint64_t sequence) {
        // Offset 6 is the header's sequence, and offset 20 is the sequence inside the nonce (nonce
        // at 16, after its 4-byte prefix).
        return changed([&](Bytes& e) {
            storeBe64(e.data() + 6, sequence);
            storeBe64(e.data() + 20, sequence);
        });
    };
    struct Case {
        const char* name;
        Bytes envelope;
        uint8_t channel;
        const char* failure;
    };
    // The cases follow the order of the checks in openEnvelope. Flipping byte 15 changes the
    // length to 101 or 99, and byte 27 is the last nonce byte. Sequence 2 with a matching nonce
    // passes every structural check but changes the authenticated header, so only the tag check
    // catches it.
    const Case cases[] = {
        {"65 bytes", Bytes(good.begin(), good.begin() + 65), 1, kInvalidProtocolData},
        {"1453 bytes", changed([](Bytes& e) { e.resize(1453); }), 1, kInvalidProtocolData},
        {"magic", changed([](Bytes& e) { e[3] = '2'; }), 1, kInvalidProtocolData},
        {"version 1 under version-2 keys", changed([](Bytes& e) { e[4] = 1; }), 1,
         kInvalidProtocolData},
        {"other channel", good, 2, kInvalidProtocolData},
        {"length field", changed([](Bytes& e) { e[15] ^= 1; }), 1, kInvalidProtocolData},
        {"sequence 0", withSequence(0), 1, kInvalidProtocolData},
        {"nonce not derived from the sequence", changed([](Bytes& e) { e[27] ^= 1; }), 1,
         kManagedAuthenticationFailed},
        {"nonce prefix", changed([](Bytes& e) { e[19] = '1'; }), 1, kManagedAuthenticationFailed},
        {"sequence beyond the version-2 limit", withSequence(0x100000000), 1,
         kManagedAuthenticationFailed},
        {"sequence changed with its nonce", withSequence(2), 1, kCryptographyFailed},
        {"ciphertext bit", changed([](Bytes& e) { e[40] ^= 1; }), 1, kCryptographyFailed},
        {"tag bit", changed([](Bytes& e) { e.back() ^= 1; }), 1, kCryptographyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { openEnvelope(pair.receiver, c.channel, c.envelope); }),
                  c.failure);
    }
    // The nonce rule fails as an authentication error, before any decryption.
    EXPECT_THROW(openEnvelope(pair.receiver, 1, cases[7].envelope), ManagedAuthenticationError);
    // A failed open leaves the state usable, and the label is part of the authenticated data.
    EXPECT_EQ(openEnvelope(pair.receiver, 1, good).sequence, 1u);
    // The keys and version match the receiver, but the label differs, so the additional data
    // differs and the tag check fails.
    EnvelopeState otherLabel(pair.b, pair.a, false, "sess-2");
    EXPECT_EQ(failureOf([&] { openEnvelope(otherLabel, 1, good); }), kCryptographyFailed);
}

TEST(EnvelopeTest, SequenceLimits) {
    Pair v2;
    // Sealing after limit - 1 produces exactly the limit. The two failed seals that follow both
    // leave the sequence there.
    v2.sender.skipSendSequenceForTest(kEnvelopeV2SequenceLimit - 1);
    const Bytes last = sealEnvelope(v2.sender, 1, segment(22));
    EXPECT_EQ(openEnvelope(v2.receiver, 1, last).sequence, kEnvelopeV2SequenceLimit);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(sealEnvelope(v2.sender, 1, segment(22)), ManagedAuthenticationError);
    }
    EXPECT_EQ(v2.sender.sendSequence(), kEnvelopeV2SequenceLimit);

    Pair v1(true);
    // Version 1 has no 0xFFFFFFFF limit, so it seals and opens the sequence after it.
    v1.sender.skipSendSequenceForTest(kEnvelopeV2SequenceLimit);
    const Bytes beyond = sealEnvelope(v1.sender, 2, segment(30));
    EXPECT_EQ(beyond[4], 1);
    EXPECT_EQ(openEnvelope(v1.receiver, 2, beyond).sequence, kEnvelopeV2SequenceLimit + 1);
    // At 2^64 - 1 the next sequence would wrap, which even version 1 refuses.
    v1.sender.skipSendSequenceForTest(~uint64_t{0});
    EXPECT_EQ(failureOf([&] { sealEnvelope(v1.sender, 2, segment(30)); }), kInvalidProtocolData);
}

TEST(EnvelopeTest, VersionOneUsesRandomNoncesAndItsOwnAad) {
    Pair v1(true);
    const Bytes a = sealEnvelope(v1.sender, 1, segment(40));
    const Bytes b = sealEnvelope(v1.sender, 1, segment(40));
    // Bytes 16 to 27 are the nonce; two seals in a row giving equal random nonces is not expected.
    EXPECT_FALSE(std::equal(a.begin() + 16, a.begin() + 28, b.begin() + 16));
    EXPECT_EQ(openEnvelope(v1.receiver, 1, b).sequence, 2u);
    // A version-2 receiver with the same key refuses the version byte.
    EnvelopeState v2(v1.a, v1.a, false, "sess-1");
    EXPECT_EQ(failureOf([&] { openEnvelope(v2, 1, a); }), kInvalidProtocolData);
}

TEST(EnvelopeTest, VersionOneKeyIsSymmetric) {
    // Whichever side's key sorts first, both sides derive the same key per label and channel.
    for (int round = 0; round < 6; ++round) {
        const auto one = Exchange::generate();
        const auto two = Exchange::generate();
        const SecretBytes k12 = deriveRelayV1Key(*one, two->publicKeySpki, "sess-1", 1);
        EXPECT_EQ(k12, deriveRelayV1Key(*two, one->publicKeySpki, "sess-1", 1));
        EXPECT_EQ(k12.size(), 32u);
        EXPECT_NE(k12, deriveRelayV1Key(*one, two->publicKeySpki, "sess-1", 2));
        EXPECT_NE(k12, deriveRelayV1Key(*one, two->publicKeySpki, "sess-2", 1));
    }
}

}  // namespace
}  // namespace qb

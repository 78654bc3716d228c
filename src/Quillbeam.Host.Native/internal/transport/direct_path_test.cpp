// The direct path's pure parts: candidate texts, the path hello checks of both roles and the path
// proof.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/errors.h"
#include "crypto/crypto.h"
#include "failure_message.h"
#include "transport/direct_path.h"
#include "transport/segment.h"

namespace qb {
namespace {

using testing::failureOf;

// Each text either parses to the expected kind, host and port or yields nothing. Rejected cases
// cover port 0, port 65536, IPv6 without brackets, an unknown scheme, an empty host and an
// over-long host. Each accepted text must also be rebuilt exactly from its resolved address.
TEST(DirectPathTest, CandidateTexts) {
    struct Case {
        std::string text;
        std::optional<CandidateKind> kind;
        std::string host;
        uint16_t port;
    };
    // The rejected cases carry an empty host and port 0 only to fill the struct; the loop skips to
    // the next case before comparing them.
    const Case cases[] = {
        {"udp://192.0.2.1:5000", CandidateKind::Udp, "192.0.2.1", 5000},
        {"tcp://[2001:db8::1]:65535", CandidateKind::Tcp, "2001:db8::1", 65535},
        {"tcp-so://198.51.100.7:1", CandidateKind::TcpSo, "198.51.100.7", 1},
        {"udp://192.0.2.1:0", std::nullopt, "", 0},
        {"udp://192.0.2.1:65536", std::nullopt, "", 0},
        {"udp://2001:db8::1:5000", std::nullopt, "", 0},  // IPv6 without brackets
        {"quic://192.0.2.1:5000", std::nullopt, "", 0},
        {"udp://:5000", std::nullopt, "", 0},
        {"udp://" + std::string(510, 'a') + ":5000", std::nullopt, "", 0},  // over 512
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<CandidateText> parsed = parseCandidateText(c.text);
        // ASSERT ends this case on a mismatch, so the dereference of c.kind below runs only when a
        // kind is expected.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->kind, *c.kind);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        // The text written for the resolved address is the text read.
        const auto address = resolveEndpoint(parsed->host, parsed->port, true, nullptr, 1000, "x");
        // Each host here is an address literal, so exactly one address is expected.
        ASSERT_EQ(address.size(), 1u);
        EXPECT_EQ(candidateText(parsed->kind, address.front()), c.text);
    }
}

// Wraps a nonce as a channel-1 segment. PathHello gets sequence and count 0; any other type gets 1
// and 1, so the Fragment case below differs from a hello in its type and numbering.
SecretBytes helloSegment(ByteView nonce, SegmentType type = SegmentType::PathHello) {
    Segment segment;
    segment.type = type;
    segment.channel = 1;
    segment.sequence = type == SegmentType::PathHello ? 0 : 1;
    segment.count = type == SegmentType::PathHello ? 0 : 1;
    segment.payload = nonce;
    return buildSegment(segment);
}

TEST(DirectPathTest, UdpHelloChecks) {
    const Bytes fromOperator = newPathNonce(2, false);
    // Not const: byte 1 is changed below to mark that the host has heard the operator.
    Bytes fromHost = newPathNonce(1, false);
    ASSERT_EQ(fromHost.size(), 33u);
    EXPECT_EQ(fromHost[0], 1);
    EXPECT_EQ(fromHost[1], 0);

    // The host takes the operator's first hello; the operator ignores the host's hellos until the
    // host has heard it (byte 1 set).
    EXPECT_EQ(checkUdpPathHello(helloSegment(fromOperator), 1, false), fromOperator);
    // A role-2 receiver returns nothing for a host nonce whose byte 1 is still 0, without raising
    // a failure.
    EXPECT_EQ(checkUdpPathHello(helloSegment(fromHost), 2, false), std::nullopt);
    fromHost[1] = 1;
    EXPECT_EQ(checkUdpPathHello(helloSegment(fromHost), 2, false), fromHost);

    // Wrong sender role, wrong shapes, and the ordered bridge's tag.
    EXPECT_EQ(failureOf([&] { checkUdpPathHello(helloSegment(fromHost), 1, false); }),
              kInvalidProtocolData);
    // A receiver that expects the ordered bridge rejects a 33-byte nonce with its own message.
    EXPECT_EQ(failureOf([&] { checkUdpPathHello(helloSegment(fromOperator), 1, true); }),
              "Ordered UDP capability missing");
    const Bytes ordered = newPathNonce(2, true);
    ASSERT_EQ(ordered.size(), 41u);
    EXPECT_EQ(checkUdpPathHello(helloSegment(ordered), 1, true), ordered);
    // The reverse case: a 41-byte ordered nonce is rejected when the ordered bridge is not
    // expected.
    EXPECT_EQ(failureOf([&] { checkUdpPathHello(helloSegment(ordered), 1, false); }),
              "Invalid UDP path hello");
    EXPECT_EQ(failureOf([&] {
                  checkUdpPathHello(helloSegment(fromOperator, SegmentType::Fragment), 1, false);
              }),
              "Invalid UDP path hello");
    // Three raw bytes are not a segment at all, and give the same failure as a wrong segment type.
    EXPECT_EQ(failureOf([&] {
                  checkUdpPathHello(Bytes{1, 2, 3}, 1, false);
              }),
              "Invalid UDP path hello");

    // Over TCP only the 33-byte nonce of the other role is a hello.
    EXPECT_EQ(checkTcpPathHello(helloSegment(fromOperator), 1), fromOperator);
    // Receiving as role 2 a nonce that role 2 made is a wrong-role hello.
    EXPECT_EQ(failureOf([&] { checkTcpPathHello(helloSegment(fromOperator), 2); }),
              kInvalidProtocolData);
    // TCP takes no ordered nonce: the 41-byte form is invalid protocol data here, not a capability
    // failure.
    EXPECT_EQ(failureOf([&] { checkTcpPathHello(helloSegment(ordered), 1); }),
              kInvalidProtocolData);
}

TEST(DirectPathTest, SealedHelloOpensUnderThePathKeyOnly) {
    const Bytes pathKey = randomBytes(32);
    EnvelopeState sender(pathKey, pathKey, true, "session-1");
    EnvelopeState receiver(pathKey, pathKey, true, "session-1");
    const Bytes nonce = newPathNonce(2, false);
    const Bytes envelope = sealPathHello(sender, nonce);
    // For a 33-byte nonce the sealed length is fixed, so it can be compared exactly.
    EXPECT_EQ(envelope.size(), 55u + kEnvelopeOverhead);
    // The opened segment must pass the same check as an unsealed hello and give back the nonce
    // unchanged.
    EXPECT_EQ(checkUdpPathHello(openEnvelope(receiver, 1, envelope).segment, 1, false), nonce);
    const Bytes otherKey = randomBytes(32);
    EnvelopeState stranger(otherKey, otherKey, true, "session-1");
    // The same session label under a different key must fail to open. Only the presence of a
    // failure is checked, not its text.
    EXPECT_FALSE(failureOf([&] { openEnvelope(stranger, 1, envelope); }).empty());
}

TEST(DirectPathTest, ProofBindsKeyCarrierAndNonceOrder) {
    const Bytes key = randomBytes(32);
    const Bytes host = newPathNonce(1, false);
    const Bytes viewer = newPathNonce(2, false);
    const std::string proof = pathProof(key, "udp", host, viewer);
    // The proof is rebuilt by hand: a label line, then the carrier line, then the host nonce
    // followed by the viewer nonce.
    std::string message = "Quillbeam.ManagedDirect.Path.v1\nudp\n";
    message.append(asText(host)).append(asText(viewer));
    const SecretBytes mac = hmacSha256(key, asBytes(message));
    // The proof must be the base64 form of HMAC-SHA256 under the key over that message.
    EXPECT_EQ(proof, base64Encode(mac));
    // Swapping the nonces must change the proof, so the order of the nonces is bound.
    EXPECT_NE(pathProof(key, "udp", viewer, host), proof);  // swapped nonces
    EXPECT_NE(pathProof(key, "tcp", host, viewer), proof);
    EXPECT_NE(pathProof(key, "udp-ordered-bridge-v1", host, viewer), proof);
    EXPECT_NE(pathProof(randomBytes(32), "udp", host, viewer), proof);
}

}  // namespace
}  // namespace qb

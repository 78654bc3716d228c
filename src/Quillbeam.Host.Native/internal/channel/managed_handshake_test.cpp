/*
 * Tests the managed handshake end to end: the binary and JSON transcript forms, what
 * transcriptBytes and parseTranscript refuse, key agreement and separation between roles, channels
 * and carriers, exact signature checks, and carryHandshake for both roles. One RSA identity is
 * shared by the whole suite through a static pointer, while each test gets fresh host and operator
 * P-256 exchanges. The host run's posted body is taken apart and replayed to the operator run as
 * the scripted broker's answer, so the two roles meet only through that JSON.
 */
#include "channel/managed_handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "crypto/identity.h"
#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

// A standard Base64 RSA SPKI with a modulus of `bits` bits (not a real key: import and size checks
// do not need primes).
std::string fakeRsaSpki(int bits) {
    // bits / 8 bytes with the top bit set gives a modulus of exactly `bits` bits (1024 gives 128
    // bytes, first byte at least 0x80); the low bit makes it odd. The exponent bytes are 65537 in
    // big-endian.
    Bytes modulus = randomBytes(static_cast<size_t>(bits / 8));
    modulus[0] |= 0x80;
    modulus.back() |= 1;
    const uint8_t exponent[] = {0x01, 0x00, 0x01};
    return base64Encode(rsaSpkiFromComponents(modulus, exponent));
}

// The same text with its padding removed (valid for the lenient decoder, not canonical).
std::string unpadded(std::string text) {
    // A 91-byte SPKI leaves 1 byte over a multiple of 3, so its standard Base64 ends in "==" and
    // both characters are removed here.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

class ManagedHandshakeTest : public ::testing::Test {
protected:
    // The identity must be static because the signer lambda in hostContext has no captures and can
    // reach it only this way.
    static void SetUpTestSuite() { identity_ = new Identity(); }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }

    // Capabilities 15 lies inside the accepted 1..63; the identity key is already Base64 while the
    // ephemeral SPKIs are encoded here.
    HandshakeTranscript transcript(const std::string& carrier = "relay") const {
        return HandshakeTranscript{"sess-1",
                                   15,
                                   carrier,
                                   identity_->publicKeySpki(),
                                   base64Encode(host->publicKeySpki),
                                   base64Encode(operator_->publicKeySpki)};
    }

    // Role 1 context: no exchange, since the host's key is passed to carryHandshake directly. The
    // commitment is upper-case hex of operator_'s SPKI, so it matches peerOf(*operator_).
    ManagedAuthContext hostContext() const {
        ManagedAuthContext context;
        context.hostIdentityPublicKey = identity_->publicKeySpki();
        context.operatorKeyCommitment = hexUpper(sha256(operator_->publicKeySpki));
        context.signer = [](ByteView data) { return identity_->sign(data); };
        return context;
    }

    // Role 2 context: the operator's own key plus the upper-case fingerprint it expects the host
    // identity to have.
    ManagedAuthContext operatorContext() const {
        ManagedAuthContext context;
        context.exchange = operator_;
        context.hostIdentityFingerprint = identity_->fingerprint();
        return context;
    }

    // Aggregate order is sessionId, capabilities, role, carrier, openPath, openBodyPrefix,
    // peerPath, peerHeaders; postedHandshake stays null. The prefix has no closing brace, which is
    // why the posted body is checked against "{\"channel\":1,\"handshake\"..." later.
    HandshakeCarriage carriage(uint8_t role) const {
        return HandshakeCarriage{
            "sess-1", 15, role, "relay", "/open", "{\"channel\":1", "/peer", "X-Relay: k\r\n"};
    }

    // The peer response the host sees once the operator has opened.
    Json peerOf(const Exchange& peer, const std::string& extra = "", int version = 2) const {
        // `extra` is spliced just before the closing brace, so it must start with a comma.
        return parseJson("{\"ready\":true,\"peerKeyExchangePublicKey\":\"" +
                         base64Encode(peer.publicKeySpki) +
                         "\",\"peerAuthVersion\":" + std::to_string(version) + extra + "}");
    }

    static Identity* identity_;
    // Default member initializers give every test its own key pairs.
    std::shared_ptr<const Exchange> host = Exchange::generate();
    std::shared_ptr<const Exchange> operator_ = Exchange::generate();
};

Identity* ManagedHandshakeTest::identity_ = nullptr;

TEST_F(ManagedHandshakeTest, TranscriptBytesHaveTheCanonicalLayout) {
    const HandshakeTranscript t = transcript();
    const Bytes bytes = transcriptBytes(t);
    ByteReader reader(bytes);
    // Each item is a u32 length followed by that many bytes.
    const auto item = [&] { return asText(reader.bytes(reader.u32())); };
    EXPECT_EQ(item(), "Quillbeam.ManagedHandshake.v2");
    EXPECT_EQ(item(), "P256-RSAPSS-SHA256-HKDFSHA256-AES256GCM");
    EXPECT_EQ(item(), "sess-1");
    // Capabilities are an item too: length 4, then the value 15.
    EXPECT_EQ(reader.u32(), 4u);
    EXPECT_EQ(reader.u32(), 15u);
    EXPECT_EQ(item(), "relay");
    // The identity item holds the raw SPKI bytes, so re-encoding them must give back the Base64
    // text.
    EXPECT_EQ(base64Encode(asBytes(item())), identity_->publicKeySpki());
    EXPECT_EQ(asText(reader.bytes(reader.u32())).size(), 91u);
    EXPECT_EQ(asText(reader.bytes(reader.u32())).size(), 91u);
    EXPECT_TRUE(reader.atEnd());

    // The JSON form round-trips through the parser in its fixed member order.
    const std::string json = transcriptJson(t);
    // rfind at position 0 returning 0 is a prefix test.
    EXPECT_EQ(json.rfind("{\"sessionId\":\"sess-1\",\"capabilities\":15,\"carrier\":\"relay\","
                         "\"hostIdentityPublicKey\":",
                         0),
              0u);
    EXPECT_EQ(parseTranscript(parseJson(json)), t);
}

TEST_F(ManagedHandshakeTest, TranscriptRefusals) {
    // The right P-256 header and total size, with every remaining byte 0x01, so only the point
    // content can cause the refusal.
    Bytes offCurve(p256SpkiPrefix.begin(), p256SpkiPrefix.end());
    offCurve.resize(kP256SpkiSize, 0x01);
    const std::string urlSafe = [&] {
        // An SPKI whose standard encoding has a '/' or '+', written in the URL-safe alphabet.
        for (;;) {
            // Keys are drawn until the standard text holds '+' or '/'; otherwise the conversion
            // would change nothing and the case would pass for the wrong reason.
            const std::string text = base64Encode(Exchange::generate()->publicKeySpki);
            if (text.find_first_of("+/") == std::string::npos)
                continue;
            std::string converted = text;
            for (char& c : converted)
                c = c == '+' ? '-' : c == '/' ? '_' : c;
            return converted;
        }
    }();
    struct Case {
        const char* name;
        std::function<void(HandshakeTranscript&)> change;
    };
    const Case cases[] = {
        {"equal ephemeral keys",
         [](auto& t) { t.operatorEphemeralPublicKey = t.hostEphemeralPublicKey; }},
        {"key off the curve",
         [&](auto& t) { t.operatorEphemeralPublicKey = base64Encode(offCurve); }},
        {"ephemeral key of another curve size",
         [](auto& t) { t.hostEphemeralPublicKey = base64Encode(randomBytes(90)); }},
        {"1024-bit identity", [](auto& t) { t.hostIdentityPublicKey = fakeRsaSpki(1024); }},
        {"8192-bit identity", [](auto& t) { t.hostIdentityPublicKey = fakeRsaSpki(8192); }},
        {"identity that is not RSA",
         [](auto& t) { t.hostIdentityPublicKey = t.hostEphemeralPublicKey; }},
        {"identity without padding",
         [](auto& t) {
             // An ASSERT failing here only returns from this lambda; the case then runs with the
             // unchanged identity.
             const std::string padded = fakeRsaSpki(3072);
             ASSERT_EQ(padded.back(), '=');
             t.hostIdentityPublicKey = unpadded(padded);
         }},
        {"ephemeral key without padding",
         [](auto& t) { t.hostEphemeralPublicKey = unpadded(t.hostEphemeralPublicKey); }},
        {"URL-safe alphabet", [&](auto& t) { t.operatorEphemeralPublicKey = urlSafe; }},
        {"empty session id", [](auto& t) { t.sessionId.clear(); }},
        {"129-byte session id", [](auto& t) { t.sessionId.assign(129, 'a'); }},
        {"space in the session id", [](auto& t) { t.sessionId = "a b"; }},
        {"unknown carrier", [](auto& t) { t.carrier = "tcp"; }},
        {"capabilities 0", [](auto& t) { t.capabilities = 0; }},
        {"capabilities 64", [](auto& t) { t.capabilities = 64; }},
    };
    // The unchanged transcript is accepted, so each case's refusal comes from its one change.
    ASSERT_NO_THROW(transcriptBytes(transcript()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTranscript t = transcript();
        c.change(t);
        // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the type;
        // any other exception type passes the catch by and fails the expectation.
        EXPECT_THROW(
            try { transcriptBytes(t); } catch (const ManagedAuthenticationError& e) {
                EXPECT_STREQ(e.what(), kManagedAuthenticationFailed);
                throw;
            },
            ManagedAuthenticationError);
    }
    // A well-formed 4096-bit identity is the largest accepted.
    HandshakeTranscript large = transcript();
    // 4096 bits is accepted while 8192 above is refused, fixing the upper bound of the accepted
    // size.
    large.hostIdentityPublicKey = fakeRsaSpki(4096);
    EXPECT_NO_THROW(transcriptBytes(large));
}

TEST_F(ManagedHandshakeTest, ParseTranscriptBoundsItsMembers) {
    const std::string good = transcriptJson(transcript());
    // Only the first match is replaced; "15" first appears as the capabilities value, before any
    // key text.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string json = good;
        json.replace(json.find(from), from.size(), to);
        return json;
    };
    EXPECT_EQ(failureOf([&] { parseTranscript(parseJson(replaced("15", "64"))); }),
              kManagedAuthenticationFailed);
    EXPECT_EQ(failureOf([&] { parseTranscript(parseJson(replaced("15", "0"))); }),
              kManagedAuthenticationFailed);
    EXPECT_EQ(
        failureOf([&] {
            // A 17-character carrier fails in the member accessor with the generic protocol text,
            // before any carrier validation.
            parseTranscript(parseJson(replaced("\"relay\"", "\"" + std::string(17, 'r') + "\"")));
        }),
        kInvalidProtocolData);
    // Renaming the member makes "carrier" missing, which also fails in the accessor.
    EXPECT_EQ(
        failureOf([&] { parseTranscript(parseJson(replaced("\"carrier\"", "\"carrierX\""))); }),
        kInvalidProtocolData);
}

TEST_F(ManagedHandshakeTest, KeysAgreeAcrossRolesAndSeparateByChannelAndCarrier) {
    const HandshakeTranscript t = transcript();
    const ChannelKeys hostKeys = deriveChannelKeys(*host, t, 1, 1);
    const ChannelKeys operatorKeys = deriveChannelKeys(*operator_, t, 2, 1);
    // The host's send key is the operator's receive key and the other way round, for the same
    // channel and transcript.
    EXPECT_EQ(hostKeys.sendKey, operatorKeys.receiveKey);
    EXPECT_EQ(hostKeys.receiveKey, operatorKeys.sendKey);
    EXPECT_NE(hostKeys.sendKey, hostKeys.receiveKey);
    // 32 bytes, the key size of the AES-256-GCM named in the suite.
    EXPECT_EQ(hostKeys.sendKey.size(), 32u);

    struct Variant {
        const char* name;
        HandshakeTranscript transcript;
        uint8_t channel;
    };
    const Variant variants[] = {
        {"channel 2", t, 2},
        {"channel 3", t, 3},
        {"carrier direct", transcript("direct"), 1},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const ChannelKeys other = deriveChannelKeys(*host, v.transcript, 1, v.channel);
        // Every changed key is compared with both channel-1 relay keys, so no direction is reused
        // across channels or carriers.
        for (const SecretBytes* before : {&hostKeys.sendKey, &hostKeys.receiveKey}) {
            EXPECT_NE(other.sendKey, *before);
            EXPECT_NE(other.receiveKey, *before);
        }
    }
    // The path key hangs off the host-to-operator key of channel 1 and differs from it.
    const SecretBytes pathKey = derivePathKey(hostKeys.sendKey);
    // Both sides hold the same channel-1 host-to-operator key, so they reach the same path key.
    EXPECT_EQ(pathKey, derivePathKey(operatorKeys.receiveKey));
    EXPECT_NE(pathKey, hostKeys.sendKey);

    // The local key must be the transcript's key of the role; role and channel are checked.
    struct Misuse {
        uint8_t role;
        uint8_t channel;
        const Exchange* exchange;
    };
    // In order: host key under role 2, operator key under role 1, role 3, channel 4, channel 0;
    // all fail with the same text.
    for (const Misuse& m :
         {Misuse{2, 1, host.get()}, Misuse{1, 1, operator_.get()}, Misuse{3, 1, host.get()},
          Misuse{1, 4, host.get()}, Misuse{1, 0, host.get()}}) {
        EXPECT_EQ(failureOf([&] { deriveChannelKeys(*m.exchange, t, m.role, m.channel); }),
                  kManagedAuthenticationFailed);
    }
}

TEST_F(ManagedHandshakeTest, SignatureVerificationIsExact) {
    const HandshakeTranscript t = transcript();
    const std::string signature = base64Encode(identity_->sign(transcriptBytes(t)));
    std::string lowerFingerprint = identity_->fingerprint();
    for (char& c : lowerFingerprint)
        c = static_cast<char>(std::tolower(c));
    HandshakeTranscript otherCarrier = t;
    otherCarrier.carrier = "direct";
    std::string flipped = signature;
    // Changing one character at index 10 alters the signature bytes rather than its padding.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

    EXPECT_TRUE(verifyTranscriptSignature(t, signature, identity_->fingerprint()));
    // The fingerprint comparison is case-sensitive: the same digits in lower case are refused.
    EXPECT_FALSE(verifyTranscriptSignature(t, signature, lowerFingerprint));
    // Right length, wrong value.
    EXPECT_FALSE(verifyTranscriptSignature(t, signature, std::string(64, 'A')));
    EXPECT_FALSE(verifyTranscriptSignature(otherCarrier, signature, identity_->fingerprint()));
    EXPECT_FALSE(verifyTranscriptSignature(t, flipped, identity_->fingerprint()));
    // Padding is replaced by one more character, so the text is no longer canonical Base64.
    EXPECT_FALSE(verifyTranscriptSignature(t, unpadded(signature) + "A", identity_->fingerprint()));
    EXPECT_FALSE(verifyTranscriptSignature(t, "", identity_->fingerprint()));
}

// A scripted broker: records POSTs, answers GETs from a queue (the last answer repeats).
struct ScriptedBroker {
    std::vector<std::pair<std::string, std::string>> posts;
    std::vector<Json> answers;
    size_t gets = 0;
    // The lambda captures this, so the broker must outlive the returned call.
    BrokerCall call() {
        return [this](const std::string& path, const std::optional<std::string>& body,
                      std::string_view) {
            if (body) {
                posts.emplace_back(path, *body);
                return parseJson("{}");
            }
            ++gets;
            // gets is incremented first, so the first GET gets answers[0]; later GETs stop at the
            // last answer (size 1, gets 3 gives index 0).
            return answers.empty() ? parseJson("{}") : answers[std::min(gets, answers.size()) - 1];
        };
    }
};

TEST_F(ManagedHandshakeTest, HostSignsAndOperatorVerifies) {
    const std::atomic<bool> cancel{false};
    ScriptedBroker hostSide;
    const ManagedAuthContext hostCtx = hostContext();
    const HandshakeTranscript sent =
        carryHandshake(hostSide.call(), &hostCtx, *host, carriage(1), peerOf(*operator_), cancel);
    ASSERT_EQ(hostSide.posts.size(), 1u);
    EXPECT_EQ(hostSide.posts[0].first, "/open");
    const std::string& body = hostSide.posts[0].second;
    ASSERT_EQ(body.rfind("{\"channel\":1,\"handshake\":{\"transcript\":{", 0), 0u);
    const Json posted = parseJson(body);

    // The operator first sees no handshake, then the host's.
    ScriptedBroker operatorSide;
    // The posted "handshake" member is re-serialized and offered to the operator as peerHandshake.
    const std::string handshake = serializeJson(member(posted, "handshake"));
    operatorSide.answers = {peerOf(*host, ",\"peerHandshake\":" + handshake)};
    const ManagedAuthContext operatorCtx = operatorContext();
    // The first peer response has peerHandshake null, so the operator polls; exactly one GET then
    // yields the host's handshake.
    const HandshakeTranscript received =
        carryHandshake(operatorSide.call(), &operatorCtx, *operator_, carriage(2),
                       peerOf(*host, ",\"peerHandshake\":null"), cancel);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(operatorSide.gets, 1u);
    // Channel 3 keys agree when each side derives from the transcript it holds.
    EXPECT_EQ(deriveChannelKeys(*host, sent, 1, 3).sendKey,
              deriveChannelKeys(*operator_, received, 2, 3).receiveKey);

    // The operator refuses the same proof under an expected fingerprint of another case, and a
    // transcript naming other parameters.
    ManagedAuthContext lower = operatorContext();
    for (char& c : lower.hostIdentityFingerprint)
        c = static_cast<char>(std::tolower(c));
    HandshakeCarriage otherCaps = carriage(2);
    otherCaps.capabilities = 7;
    HandshakeCarriage otherCarrier = carriage(2);
    otherCarrier.carrier = "direct";
    // Lower-case expected fingerprint, capabilities 7 instead of the signed 15, and carrier direct
    // instead of the signed relay; each starts from a response that already carries the host's
    // handshake.
    const std::vector<std::pair<const ManagedAuthContext*, HandshakeCarriage>> refusals = {
        {&lower, carriage(2)}, {&operatorCtx, otherCaps}, {&operatorCtx, otherCarrier}};
    for (const auto& refusal : refusals) {
        EXPECT_EQ(failureOf([&] {
                      carryHandshake(operatorSide.call(), refusal.first, *operator_, refusal.second,
                                     operatorSide.answers[0], cancel);
                  }),
                  kManagedTranscriptVerificationFailed);
    }
    // A host key other than the one the broker showed as the peer's.
    const auto stranger = Exchange::generate();
    EXPECT_EQ(failureOf([&] {
                  carryHandshake(operatorSide.call(), &operatorCtx, *operator_, carriage(2),
                                 peerOf(*stranger, ",\"peerHandshake\":" + handshake), cancel);
              }),
              kManagedTranscriptVerificationFailed);
}

TEST_F(ManagedHandshakeTest, CarryRefusals) {
    // Already cancelled, so role 2 stops polling without waiting the 12000 ms.
    const std::atomic<bool> cancelled{true};
    ScriptedBroker broker;
    const ManagedAuthContext hostCtx = hostContext();
    ManagedAuthContext lowerCommitment = hostContext();
    for (char& c : lowerCommitment.operatorKeyCommitment)
        c = static_cast<char>(std::tolower(c));
    ManagedAuthContext noSigner = hostContext();
    noSigner.signer = nullptr;
    const ManagedAuthContext operatorCtx = operatorContext();
    const auto stranger = Exchange::generate();

    struct Case {
        const char* name;
        const ManagedAuthContext* context;
        uint8_t role;
        Json peer;
        const char* failure;
    };
    const Case cases[] = {
        {"no context", nullptr, 1, peerOf(*operator_), kManagedContextUnavailable},
        {"version 1 peer", &hostCtx, 1, peerOf(*operator_, "", 1), kManagedV2PeerRequired},
        {"peer without a version", &hostCtx, 1,
         parseJson("{\"peerKeyExchangePublicKey\":\"AAAA\",\"peerAuthVersion\":null}"),
         kManagedV2PeerRequired},
        {"commitment in lower case", &lowerCommitment, 1, peerOf(*operator_),
         kOperatorKeyCommitmentMismatch},
        {"no signer", &noSigner, 1, peerOf(*operator_), kOperatorKeyCommitmentMismatch},
        {"another operator key", &hostCtx, 1, peerOf(*stranger), kOperatorKeyCommitmentMismatch},
        {"no signed proof before cancel", &operatorCtx, 2, peerOf(*host),
         kManagedSignedProofUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The local exchange follows the role: host for role 1, operator for role 2.
        const Exchange& local = c.role == 1 ? *host : *operator_;
        EXPECT_EQ(failureOf([&] {
                      carryHandshake(broker.call(), c.context, local, carriage(c.role), c.peer,
                                     cancelled);
                  }),
                  c.failure);
    }
    // Every refusal happens before role 1's post, so nothing reaches the broker.
    EXPECT_TRUE(broker.posts.empty());
}

}  // namespace
}  // namespace qb

/*
 * Builds, checks, signs and verifies the managed handshake transcript, and derives the channel
 * keys from it. transcriptBytes validates every field and encodes the length-prefixed bytes that
 * are both signed and hashed into the key salt. transcriptJson and parseTranscript carry the
 * transcript through the broker. In carryHandshake, role 1 checks the peer's key commitment, signs
 * and posts the transcript. Role 2 polls the broker until a signed transcript appears, then checks
 * it against what it already knows and verifies the signature with verifyTranscriptSignature.
 * deriveChannelKeys then turns the ECDH secret into one key per direction and channel.
 */
#include "channel/managed_handshake.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"

namespace qb {
namespace {

constexpr size_t kMaxSessionIdBytes = 128;
constexpr size_t kMaxIdentityBytes = 1024;
constexpr size_t kMaxEphemeralBytes = 256;
constexpr size_t kMaxSignatureBytes = 512;
// These character limits are the Base64 lengths of the byte limits: 512 bytes need 684 characters
// and 256 bytes need 344.
constexpr size_t kMaxSignatureChars = 684;
constexpr size_t kMaxEphemeralChars = 344;
constexpr int kMinIdentityBits = 2048;
constexpr int kMaxIdentityBits = 4096;
constexpr int kPssSaltLength = 32;
// The operator side gives up waiting for the signed transcript after 12000 ms. While waiting it
// polls every 75 ms and checks for cancellation every 5 ms.
constexpr uint64_t kSignedProofBudgetMs = 12000;
constexpr auto kPollStep = std::chrono::milliseconds(75);
constexpr auto kCancelCheckStep = std::chrono::milliseconds(5);

[[noreturn]] void fail(const char* text) {
    throw ManagedAuthenticationError(text);
}

struct X509PubkeyDeleter {
    void operator()(X509_PUBKEY* key) const noexcept { X509_PUBKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Decodes Base64 that base64Encode reproduces exactly, within `maxBytes`.
Bytes decodeCanonicalKey(std::string_view text, size_t maxBytes) {
    // Any decode failure, including non-canonical text or too many bytes, is reported as the
    // generic authentication failure.
    try {
        return base64DecodeCanonical(text, maxBytes);
    } catch (const std::runtime_error&) {
        fail(kManagedAuthenticationFailed);
    }
}

// Imports an RSA SubjectPublicKeyInfo whose algorithm is rsaEncryption and whose DER is the
// canonical encoding of the key it holds. Null when any of that does not hold.
EvpPkeyPtr importCanonicalRsaSpki(ByteView der) {
    // The cursor must end exactly at the end of the input, so trailing bytes after the structure
    // are refused.
    const uint8_t* cursor = der.data();
    std::unique_ptr<X509_PUBKEY, X509PubkeyDeleter> spki(
        d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    if (!spki || cursor != der.data() + der.size())
        return nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, spki.get()) != 1 ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
        return nullptr;
    }
    EvpPkeyPtr key(X509_PUBKEY_get(spki.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return nullptr;
    // Rebuilt from the key's own modulus and exponent: equal only for canonical DER throughout,
    // including the inner RSAPublicKey that the outer structure carries as opaque bits.
    try {
        // The comparison is constant-time, and a throw while rebuilding the key counts as a
        // mismatch.
        if (!constantTimeEquals(rsaSpkiFromKey(key.get()), der))
            return nullptr;
    } catch (const std::runtime_error&) {
        return nullptr;
    }
    return key;
}

void appendItem(ByteWriter& out, ByteView item) {
    // Each item is a 4-byte length followed by its bytes, so the boundary between adjacent fields
    // can never shift.
    out.u32(static_cast<uint32_t>(item.size())).bytes(item);
}

// A missing or non-integer member gives false instead of an exception, so callers can choose which
// failure to report.
bool peerAuthVersionIsTwo(const Json& response) {
    try {
        return has(response, "peerAuthVersion") &&
               integer(member(response, "peerAuthVersion")) == 2;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<const Exchange> Exchange::generate() {
    EcdhKeyPair pair = ecdhGenerate();
    auto exchange = std::make_shared<Exchange>();
    exchange->privateKey = std::move(pair.privateKey);
    exchange->publicKeySpki = std::move(pair.publicSpki);
    return exchange;
}

Bytes transcriptBytes(const HandshakeTranscript& t) {
    // 1. Plain fields.
    if (t.sessionId.empty() || t.sessionId.size() > kMaxSessionIdBytes)
        fail(kManagedAuthenticationFailed);
    // Only printable ASCII from '!' to '~' is allowed, so spaces and control characters are
    // refused.
    for (const char c : t.sessionId) {
        if (c < 0x21 || c > 0x7E)
            fail(kManagedAuthenticationFailed);
    }
    if (t.carrier != "direct" && t.carrier != "relay")
        fail(kManagedAuthenticationFailed);
    // The accepted range is 1 to 63, the same range parseTranscript enforces.
    if (t.capabilities <= 0 || t.capabilities >= 64)
        fail(kManagedAuthenticationFailed);

    // 2. Canonical Base64 of the three keys.
    const Bytes identity = decodeCanonicalKey(t.hostIdentityPublicKey, kMaxIdentityBytes);
    const Bytes hostEphemeral = decodeCanonicalKey(t.hostEphemeralPublicKey, kMaxEphemeralBytes);
    const Bytes operatorEphemeral =
        decodeCanonicalKey(t.operatorEphemeralPublicKey, kMaxEphemeralBytes);

    // 3. Two distinct P-256 SPKIs.
    for (const Bytes* key : {&hostEphemeral, &operatorEphemeral}) {
        if (key->size() != kP256SpkiSize ||
            !constantTimeEquals(ByteView(*key).first(p256SpkiPrefix.size()), p256SpkiPrefix)) {
            fail(kManagedAuthenticationFailed);
        }
    }
    if (constantTimeEquals(hostEphemeral, operatorEphemeral))
        fail(kManagedAuthenticationFailed);

    // 4. Both are points of the curve: an agreement with a throw-away key accepts only those.
    const EcdhKeyPair probe = ecdhGenerate();
    for (const Bytes* key : {&hostEphemeral, &operatorEphemeral}) {
        try {
            SecretBytes discarded = ecdhAgree(probe.privateKey.get(), *key);
        } catch (const std::runtime_error&) {
            fail(kManagedAuthenticationFailed);
        }
    }

    // 5. An RSA identity key of 2048 to 4096 bits in canonical DER.
    const EvpPkeyPtr rsa = importCanonicalRsaSpki(identity);
    if (!rsa)
        fail(kManagedAuthenticationFailed);
    const int bits = EVP_PKEY_get_bits(rsa.get());
    if (bits < kMinIdentityBits || bits > kMaxIdentityBits)
        fail(kManagedAuthenticationFailed);

    // The 64 bytes of headroom cover the 36 bytes of length prefixes and the 4-byte capabilities
    // value.
    ByteWriter out(64 + kHandshakeProtocol.size() + kHandshakeSuite.size() + t.sessionId.size() +
                   identity.size() + 2 * kP256SpkiSize);
    appendItem(out, asBytes(kHandshakeProtocol));
    appendItem(out, asBytes(kHandshakeSuite));
    appendItem(out, asBytes(t.sessionId));
    // Capabilities are encoded like an item: a length of 4, then the value as a u32.
    out.u32(4).u32(static_cast<uint32_t>(t.capabilities));
    appendItem(out, asBytes(t.carrier));
    appendItem(out, identity);
    appendItem(out, hostEphemeral);
    appendItem(out, operatorEphemeral);
    return out.take();
}

// Builds the JSON by hand, with the fields in a fixed order and capabilities as a bare number.
std::string transcriptJson(const HandshakeTranscript& t) {
    std::string out;
    out.reserve(160 + t.sessionId.size() + t.hostIdentityPublicKey.size() +
                t.hostEphemeralPublicKey.size() + t.operatorEphemeralPublicKey.size());
    out += "{\"sessionId\":";
    out += quoteJson(t.sessionId);
    out += ",\"capabilities\":";
    out += std::to_string(t.capabilities);
    out += ",\"carrier\":";
    out += quoteJson(t.carrier);
    out += ",\"hostIdentityPublicKey\":";
    out += quoteJson(t.hostIdentityPublicKey);
    out += ",\"hostEphemeralPublicKey\":";
    out += quoteJson(t.hostEphemeralPublicKey);
    out += ",\"operatorEphemeralPublicKey\":";
    out += quoteJson(t.operatorEphemeralPublicKey);
    out += '}';
    return out;
}

HandshakeTranscript parseTranscript(const Json& object) {
    HandshakeTranscript t;
    // Capabilities are range-checked here; the other fields are only length-limited, and
    // transcriptBytes checks them fully later. 1368 characters is the Base64 length of the
    // 1024-byte identity limit.
    const int64_t capabilities = integer(member(object, "capabilities"));
    if (capabilities < 1 || capabilities > 63)
        fail(kManagedAuthenticationFailed);
    t.capabilities = static_cast<int32_t>(capabilities);
    t.sessionId = text(member(object, "sessionId"), 128);
    t.carrier = text(member(object, "carrier"), 16);
    t.hostIdentityPublicKey = text(member(object, "hostIdentityPublicKey"), 1368);
    t.hostEphemeralPublicKey = text(member(object, "hostEphemeralPublicKey"), kMaxEphemeralChars);
    t.operatorEphemeralPublicKey =
        text(member(object, "operatorEphemeralPublicKey"), kMaxEphemeralChars);
    return t;
}

bool verifyTranscriptSignature(const HandshakeTranscript& transcript,
                               std::string_view signatureBase64,
                               std::string_view expectedFingerprint) noexcept {
    try {
        // The expected fingerprint must be 64 upper-case hex characters, because the identity's
        // SHA-256 is compared as upper-case hex text.
        if (expectedFingerprint.size() != 64)
            return false;
        const Bytes identity =
            base64DecodeCanonical(transcript.hostIdentityPublicKey, kMaxIdentityBytes);
        if (hexUpper(sha256(identity)) != expectedFingerprint)
            return false;
        // An invalid transcript throws here and ends up as false through the catch-all below.
        const Bytes signed_ = transcriptBytes(transcript);
        const Bytes signature = base64DecodeCanonical(signatureBase64, kMaxSignatureBytes);
        const EvpPkeyPtr key = importCanonicalRsaSpki(identity);
        if (!key)
            return false;
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
        // Verification uses RSA-PSS with SHA-256, MGF1 with SHA-256 and a 32-byte salt; every
        // setup step must succeed.
        EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
        if (!ctx ||
            EVP_DigestVerifyInit_ex(ctx.get(), &pkeyCtx, "SHA256", nullptr, nullptr, key.get(),
                                    nullptr) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(pkeyCtx, "SHA256", nullptr) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, kPssSaltLength) != 1) {
            return false;
        }
        return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signed_.data(),
                                signed_.size()) == 1;
    } catch (...) {
        // Any exception becomes false, which keeps the noexcept promise.
        return false;
    }
}

ChannelKeys deriveChannelKeys(const Exchange& exchange, const HandshakeTranscript& transcript,
                              uint8_t role, uint8_t channel) {
    // Role 1 is the side whose own key is the host ephemeral field, and role 2 the operator side.
    // Channels 1 to 3 are accepted.
    if ((role != 1 && role != 2) || channel < 1 || channel > 3)
        fail(kManagedAuthenticationFailed);
    const std::string local = base64Encode(exchange.publicKeySpki);
    const std::string& ownField =
        role == 1 ? transcript.hostEphemeralPublicKey : transcript.operatorEphemeralPublicKey;
    const std::string& peerField =
        role == 1 ? transcript.operatorEphemeralPublicKey : transcript.hostEphemeralPublicKey;
    // This side's own public key must appear in its own field of the transcript. This stops keys
    // from being derived for a transcript that names another key.
    if (local != ownField)
        fail(kManagedAuthenticationFailed);
    Bytes peer;
    try {
        peer = base64Decode(peerField, kMaxEphemeralBytes);
    } catch (const std::runtime_error&) {
        fail(kManagedAuthenticationFailed);
    }
    const SecretBytes shared = ecdhAgree(exchange.privateKey.get(), peer);
    // The salt is the hash of the validated transcript bytes, so any change to the transcript
    // gives different keys. transcriptBytes also throws on an invalid transcript here.
    Bytes salt = sha256(transcriptBytes(transcript));
    const SecretBytes prk = hkdfExtract(salt, shared);
    wipeVector(salt);

    const auto keyFor = [&](std::string_view direction) {
        std::string info(kHandshakeProtocol);
        info += '\n';
        // The channel becomes one digit: channel 2 gives info of the protocol text, "\n2\n" and
        // the direction.
        info += static_cast<char>('0' + channel);
        info += '\n';
        info += direction;
        return hkdfExpand32(prk, asBytes(info));
    };
    SecretBytes hostToOperator = keyFor("host-to-operator");
    SecretBytes operatorToHost = keyFor("operator-to-host");
    // Both sides compute both directions. The host receives host-to-operator first and the
    // operator receives operator-to-host first, so each side's first key is the one it sends with.
    if (role == 1)
        return ChannelKeys{std::move(hostToOperator), std::move(operatorToHost)};
    return ChannelKeys{std::move(operatorToHost), std::move(hostToOperator)};
}

SecretBytes derivePathKey(ByteView hostToOperatorKey) {
    static constexpr uint8_t kZeroSalt[32] = {};
    const SecretBytes prk = hkdfExtract(ByteView(kZeroSalt, sizeof kZeroSalt), hostToOperatorKey);
    // The path key depends only on the host-to-operator key, which both sides hold.
    return hkdfExpand32(prk, asBytes("Quillbeam.ManagedPath.v2"));
}

HandshakeTranscript carryHandshake(const BrokerCall& broker, const ManagedAuthContext* context,
                                   const Exchange& exchange, const HandshakeCarriage& carriage,
                                   Json peerResponse, const std::atomic<bool>& cancel) {
    // The context is checked first, so a missing context fails with its own code before any other
    // check.
    if (context == nullptr)
        fail(kManagedContextUnavailable);
    if (carriage.role != 1 && carriage.role != 2)
        fail(kManagedAuthenticationFailed);
    // The first peer response must already declare version 2; otherwise the peer is reported as
    // not supporting it.
    if (!peerAuthVersionIsTwo(peerResponse))
        fail(kManagedV2PeerRequired);
    const std::string peerKey =
        text(member(peerResponse, "peerKeyExchangePublicKey"), kMaxEphemeralChars);
    const std::string localKey = base64Encode(exchange.publicKeySpki);

    // Role 1 signs. It refuses unless there is a signer and the peer's key matches the stored
    // commitment, which is the upper-case hex SHA-256 of the key's DER.
    if (carriage.role == 1) {
        if (!context->signer || context->operatorKeyCommitment.empty())
            fail(kOperatorKeyCommitmentMismatch);
        Bytes peerDer;
        try {
            peerDer = base64Decode(peerKey, kMaxEphemeralBytes);
        } catch (const std::runtime_error&) {
            fail(kOperatorKeyCommitmentMismatch);
        }
        if (hexUpper(sha256(peerDer)) != context->operatorKeyCommitment)
            fail(kOperatorKeyCommitmentMismatch);
        HandshakeTranscript transcript{carriage.sessionId, carriage.capabilities,
                                       carriage.carrier,   context->hostIdentityPublicKey,
                                       localKey,           peerKey};
        const Bytes signature = context->signer(transcriptBytes(transcript));
        std::string handshake = "{\"transcript\":";
        handshake += transcriptJson(transcript);
        handshake += ",\"signature\":";
        handshake += quoteJson(base64Encode(signature));
        handshake += "}";
        // openBodyPrefix is a JSON object without its closing brace. The handshake member and the
        // final '}' complete it.
        std::string body = carriage.openBodyPrefix;
        body += ",\"handshake\":";
        body += handshake;
        body += "}";
        broker(carriage.openPath, body, {});
        // The posted handshake is stored only after the broker call returns, so a failed post
        // leaves the caller's copy untouched.
        if (carriage.postedHandshake != nullptr)
            *carriage.postedHandshake = std::move(handshake);
        return transcript;
    }

    // Role 2 waits until a response carries peerHandshake. It fails once cancellation is set or
    // 12000 ms have passed since the start.
    const uint64_t start = monotonicMillis();
    while (!has(peerResponse, "peerHandshake")) {
        if (cancel.load() || monotonicMillis() - start >= kSignedProofBudgetMs)
            fail(kManagedSignedProofUnavailable);
        // A cancelled wait ends at once, not after its pause.
        const auto pauseEnd = std::chrono::steady_clock::now() + kPollStep;
        // The pause is cut into 5 ms sleeps, so cancellation is seen within one step instead of
        // after the full 75 ms.
        while (!cancel.load() && std::chrono::steady_clock::now() < pauseEnd)
            std::this_thread::sleep_for(kCancelCheckStep);
        if (cancel.load())
            fail(kManagedSignedProofUnavailable);
        peerResponse = broker(carriage.peerPath, std::nullopt, carriage.peerHeaders);
    }
    // The response that finally carries the handshake must still declare version 2.
    if (!peerAuthVersionIsTwo(peerResponse))
        fail(kManagedTranscriptVerificationFailed);
    const Json& handshake = member(peerResponse, "peerHandshake");
    HandshakeTranscript transcript = parseTranscript(member(handshake, "transcript"));
    const std::string hostKey =
        text(member(peerResponse, "peerKeyExchangePublicKey"), kMaxEphemeralChars);
    const std::string signature = text(member(handshake, "signature"), kMaxSignatureChars);
    // Every transcript field this side already knows must match: the session, capabilities,
    // carrier, its own key as operator, and the host key the broker reported. The RSA signature
    // must then verify under the identity whose fingerprint is in the context.
    if (transcript.sessionId != carriage.sessionId ||
        transcript.capabilities != carriage.capabilities ||
        transcript.carrier != carriage.carrier ||
        transcript.operatorEphemeralPublicKey != localKey ||
        transcript.hostEphemeralPublicKey != hostKey ||
        !verifyTranscriptSignature(transcript, signature, context->hostIdentityFingerprint)) {
        fail(kManagedTranscriptVerificationFailed);
    }
    return transcript;
}

}  // namespace qb

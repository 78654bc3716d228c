// The managed handshake "Quillbeam.ManagedHandshake.v2": ephemeral P-256 ECDH between host and
// operator, an RSA-PSS signature by the host identity over a canonical transcript, and HKDF-SHA256
// keys per channel and direction for the envelope. The broker only carries the messages; a
// substituted key fails the operator's signature check or the host's key commitment check.
//
// Roles: 1 is the host, 2 the operator. Both sides are implemented; the host program runs role 1.
//
// Every failure of this unit is a ManagedAuthenticationError with one of the k* texts below;
// failures of the broker calls keep their own types.
//
// Threading: the free functions are thread-safe. A ManagedAuthContext is shared read-only between
// concurrent connection attempts; an Exchange is immutable after creation and may be used for
// agreements from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/json.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb {

inline constexpr const char* kManagedAuthenticationFailed = "Managed authentication failed";
inline constexpr const char* kManagedContextUnavailable =
    "Managed authenticated context unavailable";
inline constexpr const char* kManagedV2PeerRequired = "Managed v2 peer required";
inline constexpr const char* kOperatorKeyCommitmentMismatch = "Operator key commitment mismatch";
inline constexpr const char* kManagedSignedProofUnavailable = "Managed signed proof unavailable";
inline constexpr const char* kManagedTranscriptVerificationFailed =
    "Managed transcript verification failed";

inline constexpr std::string_view kHandshakeProtocol = "Quillbeam.ManagedHandshake.v2";
inline constexpr std::string_view kHandshakeSuite = "P256-RSAPSS-SHA256-HKDFSHA256-AES256GCM";

// One P-256 key pair. Role 1 makes a new one for every connection attempt; role 2 uses the one
// made in advance in its ManagedAuthContext (its SPKI hash is the operator key commitment).
struct Exchange {
    EvpPkeyPtr privateKey;
    Bytes publicKeySpki;  // 91 bytes

    static std::shared_ptr<const Exchange> generate();
};

// Created by the runtime per approved request and shared read-only by the session's transports.
struct ManagedAuthContext {
    std::shared_ptr<const Exchange> exchange;  // role 2's ephemeral key
    std::string hostIdentityPublicKey;         // standard Base64 of the host identity SPKI
    std::string hostIdentityFingerprint;       // role 2: 64 upper-case hex digits expected
    std::string operatorKeyCommitment;         // role 1: hexUpper(sha256(operator SPKI))
    std::function<Bytes(ByteView)> signer;     // role 1: the host identity's sign operation
};

struct HandshakeTranscript {
    std::string sessionId;
    int32_t capabilities = 0;
    std::string carrier;  // "direct" or "relay"
    std::string hostIdentityPublicKey;
    std::string hostEphemeralPublicKey;
    std::string operatorEphemeralPublicKey;

    friend bool operator==(const HandshakeTranscript&, const HandshakeTranscript&) = default;
};

// Keys of one channel as seen by one role; wiped when released.
struct ChannelKeys {
    SecretBytes sendKey;
    SecretBytes receiveKey;
};

// Validates the transcript and returns its canonical binary form: eight length-prefixed items
// (protocol, suite, session id, capabilities, carrier, identity SPKI, host and operator ephemeral
// SPKI). Every violation fails with kManagedAuthenticationFailed; a refusal of the crypto library
// while making the throw-away curve check key keeps its own text.
Bytes transcriptBytes(const HandshakeTranscript& transcript);

// The JSON object sent to the peer, members in the fixed order, without white space.
std::string transcriptJson(const HandshakeTranscript& transcript);

// Reads a transcript object. Capabilities outside 1..63: kManagedAuthenticationFailed; a missing
// or too long member: "Invalid protocol data" (the accessor's failure). Does not validate the keys;
// transcriptBytes does.
HandshakeTranscript parseTranscript(const Json& object);

// True only when the fingerprint is exactly hexUpper(sha256(identity SPKI)), the transcript is
// valid, the signature is canonical Base64 of at most 512 bytes and verifies as RSA-PSS/SHA-256
// with MGF1-SHA-256 and a 32-byte salt. Never throws.
bool verifyTranscriptSignature(const HandshakeTranscript& transcript,
                               std::string_view signatureBase64,
                               std::string_view expectedFingerprint) noexcept;

// The envelope keys of `channel` (1..3) for `role` (1 or 2). The exchange's SPKI must be the
// transcript's key of that role.
ChannelKeys deriveChannelKeys(const Exchange& exchange, const HandshakeTranscript& transcript,
                              uint8_t role, uint8_t channel);

// The direct path key from the host-to-operator key of channel 1.
SecretBytes derivePathKey(ByteView hostToOperatorKey);

// A broker call: POST when `body` is set, GET otherwise; `extraHeaders` are complete header lines.
// The transport binds it to its BrokerClient; tests bind it to a script.
using BrokerCall =
    std::function<Json(const std::string& path, const std::optional<std::string>& body,
                       std::string_view extraHeaders)>;

struct HandshakeCarriage {
    std::string sessionId;
    int32_t capabilities = 0;
    uint8_t role = 0;
    std::string carrier;         // "direct" or "relay"
    std::string openPath;        // role 1 posts the signed transcript here
    std::string openBodyPrefix;  // the open body without its closing brace
    std::string peerPath;        // role 2 polls it for the host's signed transcript
    std::string_view peerHeaders;
    // Role 1: receives the "handshake" member's JSON text as posted, for later open requests.
    std::string* postedHandshake = nullptr;
};

// Runs the message exchange once the peer has reported "ready": role 1 checks the operator key
// commitment, signs the transcript and posts it; role 2 polls for the host's signed transcript (75
// ms steps, 12000 ms from the first check, or until `cancel`) and verifies it. `peerResponse` is
// the latest peer response; `context` may be null ("Managed authenticated context unavailable").
// Returns the transcript both sides derive their keys from.
HandshakeTranscript carryHandshake(const BrokerCall& broker, const ManagedAuthContext* context,
                                   const Exchange& exchange, const HandshakeCarriage& carriage,
                                   Json peerResponse, const std::atomic<bool>& cancel);

}  // namespace qb

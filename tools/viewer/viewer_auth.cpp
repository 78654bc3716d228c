/*
 * Builds the encrypted password proof that a viewer attaches to an access request for a host. It
 * first checks that the host's DER public key hashes to the claimed fingerprint. It then writes a
 * JSON statement into a wiping buffer; the statement holds the challenge, the locator, the
 * requested capabilities, a fresh client nonce and the password. The statement is sealed with
 * AES-GCM under a random 32-byte content key, with the challenge, locator and fingerprint bound as
 * additional data. The content key is wrapped with RSA-OAEP for the host's key, and the result is
 * a JSON object carrying both in Base64 beside the plain identifiers.
 */
#include "viewer_auth.h"

#include <stdexcept>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb::viewer {

std::string buildUnattendedAuthentication(const ProofInput& input) {
    const Bytes spki = base64Decode(input.hostPublicKeySpki, 4096);
    // The fingerprint must be the upper-case hex SHA-256 of exactly these DER bytes, so a
    // fingerprint from one key cannot be paired with another key.
    if (hexUpper(sha256(spki)) != input.hostKeyFingerprint) {
        throw std::runtime_error("Host key does not match its fingerprint");
    }
    // Dropping dashes makes "123-456" and "123456" yield the same locator, both in the statement
    // and in the additional data below.
    std::string locator;
    for (char c : input.hostLocator) {
        if (c != '-')
            locator += c;
    }
    // Zero means now, and the division truncates: 5999 ms becomes 5 s.
    const int64_t created =
        input.createdUnixSeconds != 0 ? input.createdUnixSeconds : unixMillisNow() / 1000;

    // The password is written straight into the writer's wiping buffer.
    const SecretString statement = JsonWriter()
                                       .str("challengeId", input.challengeId)
                                       .str("challengeNonce", input.challengeNonce)
                                       .str("hostLocator", locator)
                                       .str("hostKeyFingerprint", input.hostKeyFingerprint)
                                       .num("requestedCapabilities", input.requestedCapabilities)
                                       .num("createdUnixSeconds", created)
                                       .str("clientNonce", base64Encode(randomBytes(16)))
                                       .str("password", input.password)
                                       .optStr("operatorKeyCommitment", input.operatorKeyCommitment)
                                       .optFlag("sessionContinuity", input.sessionContinuity)
                                       .doneSecret();

    // These fields travel in the clear but are authenticated by the GCM tag. A ciphertext moved
    // into a request with another challenge, locator or fingerprint fails to decrypt. Newlines
    // keep adjacent fields from running together.
    const std::string aad = "Quillbeam-Unattended-Authentication-v1\n" + input.challengeId + "\n" +
                            input.challengeNonce + "\n" + locator + "\n" + input.hostKeyFingerprint;
    SecretBytes contentKey(32);
    randomBytes(contentKey);
    const Bytes nonce = randomBytes(12);
    // GCM keeps the length, so the ciphertext is as long as the statement; the tag is 16 bytes and
    // the nonce 12.
    Bytes ciphertext(statement.get().size());
    Bytes tag(16);
    aesGcm(true, contentKey, nonce, asBytes(statement.get()), asBytes(aad), tag, ciphertext);
    // Only the 32-byte content key is RSA-encrypted; recovering the statement needs the host's
    // private key.
    const Bytes encryptedKey = rsaOaepEncrypt(spki, contentKey);

    return JsonWriter()
        .str("hostKeyFingerprint", input.hostKeyFingerprint)
        .str("challengeId", input.challengeId)
        .str("challengeNonce", input.challengeNonce)
        .str("encryptedKey", base64Encode(encryptedKey))
        .str("nonce", base64Encode(nonce))
        .str("authenticationTag", base64Encode(tag))
        .str("ciphertext", base64Encode(ciphertext))
        .done();
}

}  // namespace qb::viewer

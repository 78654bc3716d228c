#include "viewer_auth.h"

#include <stdexcept>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb::viewer {

std::string buildUnattendedAuthentication(const ProofInput& input) {
    const Bytes spki = base64Decode(input.hostPublicKeySpki, 4096);
    if (hexUpper(sha256(spki)) != input.hostKeyFingerprint) {
        throw std::runtime_error("Host key does not match its fingerprint");
    }
    std::string locator;
    for (char c : input.hostLocator) {
        if (c != '-') locator += c;
    }
    const int64_t created =
        input.createdUnixSeconds != 0 ? input.createdUnixSeconds : unixMillisNow() / 1000;

    SecretString statement("{\"challengeId\":" + quoteJson(input.challengeId) +
                           ",\"challengeNonce\":" + quoteJson(input.challengeNonce) +
                           ",\"hostLocator\":" + quoteJson(locator) +
                           ",\"hostKeyFingerprint\":" + quoteJson(input.hostKeyFingerprint) +
                           ",\"requestedCapabilities\":" +
                           std::to_string(input.requestedCapabilities) +
                           ",\"createdUnixSeconds\":" + std::to_string(created) +
                           ",\"clientNonce\":" + quoteJson(base64Encode(randomBytes(16))));
    SecretString password(quoteJson(input.password));
    statement.get() += ",\"password\":" + password.get();
    if (input.operatorKeyCommitment) {
        statement.get() += ",\"operatorKeyCommitment\":" + quoteJson(*input.operatorKeyCommitment);
    }
    if (input.sessionContinuity) {
        statement.get() += std::string(",\"sessionContinuity\":") +
                           (*input.sessionContinuity ? "true" : "false");
    }
    statement.get() += "}";

    const std::string aad = "Quillbeam-Unattended-Authentication-v1\n" + input.challengeId + "\n" +
                            input.challengeNonce + "\n" + locator + "\n" + input.hostKeyFingerprint;
    SecretBytes contentKey(32);
    randomBytes(contentKey);
    const Bytes nonce = randomBytes(12);
    Bytes ciphertext(statement.get().size());
    Bytes tag(16);
    aesGcm(true, contentKey, nonce, asBytes(statement.get()), asBytes(aad), tag, ciphertext);
    const Bytes encryptedKey = rsaOaepEncrypt(spki, contentKey);

    return "{\"hostKeyFingerprint\":" + quoteJson(input.hostKeyFingerprint) +
           ",\"challengeId\":" + quoteJson(input.challengeId) +
           ",\"challengeNonce\":" + quoteJson(input.challengeNonce) +
           ",\"encryptedKey\":" + quoteJson(base64Encode(encryptedKey)) +
           ",\"nonce\":" + quoteJson(base64Encode(nonce)) +
           ",\"authenticationTag\":" + quoteJson(base64Encode(tag)) +
           ",\"ciphertext\":" + quoteJson(base64Encode(ciphertext)) + "}";
}

}  // namespace qb::viewer

/*
 * Checks a viewer's encrypted password proof. checkProof returns false on a mismatch and lets
 * malformed members or failed decoding and decryption throw. The noexcept entry point resets the
 * caller's outputs, runs the check into locals, and copies them out only on success, turning any
 * exception into false. The order is: request shape, outer envelope and fingerprint, content-key
 * decryption, AES-GCM decryption bound to challenge, locator and fingerprint, statement members,
 * time window, password rules, verifier, then outputs.
 */
#include "runtime/request_authentication.h"

#include <utility>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/scope_exit.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb {

namespace {

// The AAD starts with this label, which must match the viewer's byte for byte, trailing newline
// included.
constexpr std::string_view kAadLabel = "Quillbeam-Unattended-Authentication-v1\n";
// The bounds are inclusive: 120 s either way passes and 121 s fails.
constexpr int64_t kMaxClockSkewSeconds = 120;
constexpr size_t kMaxOuterText = 4096;
constexpr size_t kMaxInnerText = 4096;
// Password lengths are counted in UTF-16 units, not bytes.
constexpr size_t kMinPasswordUnits = 10;
constexpr size_t kMaxPasswordUnits = 128;
constexpr size_t kCommitmentLength = 64;

// Presence of a member, null or not (has() ignores null members).
bool hasMemberEvenNull(const Json& object, std::string_view key) {
    // Finds the key even when its value is null, so "serviceBinding": null still refuses the
    // request.
    return object.kind == JsonKind::Object && object.members.find(key) != object.members.end();
}

// "QB7K-4M2P" becomes "QB7K4M2P", the form the viewer binds.
std::string withoutDashes(std::string_view locator) {
    std::string out;
    out.reserve(locator.size());
    for (const char c : locator) {
        if (c != '-')
            out.push_back(c);
    }
    return out;
}

// Printable ASCII or any unit from U+00A0 up; control characters, DEL and C1 controls fail.
bool isAllowedPasswordUnit(char16_t unit) {
    // Tab, other C0 controls, 0x7F and 0x80–0x9F fail; surrogate units pass because they lie above
    // 0xA0.
    return (unit >= 0x20 && unit <= 0x7E) || unit >= 0xA0;
}

bool isUpperHexDigest(std::string_view value) {
    if (value.size() != kCommitmentLength)
        return false;
    for (const char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The checks in order; throws or returns false on the first failure.
bool checkProof(int64_t nowUnixMillis, const Identity& identity, const Json& request,
                std::string_view hostLocator, bool wantCommitment, std::string& commitment,
                bool wantContinuity, bool& continuity, std::string& replayKey) {
    // The request: no service members at all (even null), a proof, and no direct discovery proof
    // unless the identity is bound to a fixed locator.
    if (request.kind != JsonKind::Object || hasMemberEvenNull(request, "serviceBinding") ||
        hasMemberEvenNull(request, "serviceChallenge") ||
        !has(request, "unattendedAuthentication")) {
        return false;
    }
    // has() ignores null members, so a null directDiscoveryProof does not trigger this refusal.
    if (has(request, "directDiscoveryProof") && identity.fixedHostLocator().empty())
        return false;

    const Json& outer = member(request, "unattendedAuthentication");
    if (outer.kind != JsonKind::Object || hasMemberEvenNull(outer, "serviceBinding") ||
        hasMemberEvenNull(outer, "serviceChallenge")) {
        return false;
    }
    // The fingerprint is compared before any decryption, so a proof for another identity fails
    // without the costly steps.
    if (text(member(outer, "hostKeyFingerprint"), 64) != identity.fingerprint())
        return false;
    const std::string challengeId = token(member(outer, "challengeId"), 128);
    const std::string challengeNonce = token(member(outer, "challengeNonce"), 256);

    const SecretBytes encryptedKey =
        base64DecodeSecret(text(member(outer, "encryptedKey"), kMaxOuterText), kMaxOuterText);
    const SecretBytes contentKey = identity.decrypt(encryptedKey);

    // The locator is bound twice: here and in the statement.
    const std::string locator = withoutDashes(hostLocator);
    // The AAD is label, challengeId, '\n', challengeNonce, '\n', locator, '\n', fingerprint, and
    // the + 3 reserves those three newlines. A change to any part makes the GCM tag fail, so the
    // outer challenge values and the host's own locator are authenticated.
    std::string aad;
    aad.reserve(kAadLabel.size() + challengeId.size() + challengeNonce.size() + locator.size() +
                identity.fingerprint().size() + 3);
    aad.append(kAadLabel).append(challengeId).append(1, '\n').append(challengeNonce);
    aad.append(1, '\n').append(locator).append(1, '\n').append(identity.fingerprint());

    const Bytes nonce = base64Decode(text(member(outer, "nonce"), kMaxOuterText), kAesGcmNonceSize);
    Bytes tag =
        base64Decode(text(member(outer, "authenticationTag"), kMaxOuterText), kAesGcmTagSize);
    // The lengths are checked exactly here; an 11-byte nonce is refused.
    if (nonce.size() != kAesGcmNonceSize || tag.size() != kAesGcmTagSize)
        return false;
    const Bytes ciphertext =
        base64Decode(text(member(outer, "ciphertext"), kMaxOuterText), kMaxOuterText);
    // GCM plaintext is as long as its ciphertext.
    SecretBytes plaintext(ciphertext.size());
    aesGcm(false, contentKey, nonce, ciphertext, asBytes(aad), tag, plaintext);

    Json statement = parseJson(asText(plaintext));
    // Wipes the parsed statement on every exit from here on, exceptions included.
    const ScopeExit wipeStatement([&statement] { wipe(statement); });

    // The statement repeats the outer values inside authenticated data. requestedCapabilities is
    // compared with the request's own member, so a missing or altered value in the request denies
    // the proof.
    if (text(member(statement, "challengeId"), kMaxInnerText) != challengeId ||
        text(member(statement, "challengeNonce"), kMaxInnerText) != challengeNonce ||
        text(member(statement, "hostLocator"), kMaxInnerText) != locator ||
        text(member(statement, "hostKeyFingerprint"), kMaxInnerText) != identity.fingerprint() ||
        integer(member(statement, "requestedCapabilities")) !=
            integer(member(request, "requestedCapabilities"))) {
        return false;
    }

    // Whole seconds, rounded toward zero.
    const int64_t now = nowUnixMillis / 1000;
    const int64_t created = integer(member(statement, "createdUnixSeconds"));
    if (created < now - kMaxClockSkewSeconds || created > now + kMaxClockSkewSeconds)
        return false;

    const std::string clientNonce = text(member(statement, "clientNonce"), 256);
    // The client nonce is half of the replay key, so it must not be empty.
    if (clientNonce.empty())
        return false;

    std::string password = text(member(statement, "password"), 512);
    const ScopeExit wipePassword([&password] { wipeString(password); });
    // The rules run on the UTF-16 form, where a character outside the BMP counts as two units.
    std::u16string widePassword = utf8ToWide(password);
    const ScopeExit wipeWidePassword([&widePassword] { wipeString(widePassword); });
    if (widePassword.size() < kMinPasswordUnits || widePassword.size() > kMaxPasswordUnits) {
        return false;
    }
    for (const char16_t unit : widePassword) {
        if (!isAllowedPasswordUnit(unit))
            return false;
    }
    // The costly derivation runs only after the cheap rules pass; the comparison takes constant
    // time so timing does not reveal how much matched.
    const SecretBytes derived = identity.derivePasswordVerifier(password);
    if (!constantTimeEquals(derived, identity.passwordVerifier()))
        return false;

    if (wantCommitment) {
        // Demanded only when the caller asked; then a missing or malformed commitment denies the
        // whole proof.
        commitment = text(member(statement, "operatorKeyCommitment"), kCommitmentLength);
        if (!isUpperHexDigest(commitment))
            return false;
    }
    if (wantContinuity && has(statement, "sessionContinuity")) {
        // Read only when present and non-null; a value that is not a boolean denies the proof, but
        // only when continuity was asked for.
        continuity = boolean(member(statement, "sessionContinuity"));
    }
    replayKey = challengeId;
    // For example, "ch-7f3a\ncn-01".
    replayKey.append(1, '\n').append(clientNonce);
    return true;
}

}  // namespace

bool verifyUnattendedAuthenticationAt(int64_t nowUnixMillis, const Identity& identity,
                                      const Json& request, std::string_view hostLocator,
                                      std::string* operatorKeyCommitment, bool* sessionContinuity,
                                      std::string* replayKey) noexcept {
    // The outputs are reset first, so a denied call never leaves values from an earlier one.
    if (operatorKeyCommitment != nullptr)
        operatorKeyCommitment->clear();
    if (sessionContinuity != nullptr)
        *sessionContinuity = false;
    if (replayKey != nullptr)
        replayKey->clear();
    try {
        std::string commitment;
        bool continuity = false;
        std::string key;
        // The results go to locals and reach the caller's outputs only once every check has
        // passed.
        if (!checkProof(nowUnixMillis, identity, request, hostLocator,
                        operatorKeyCommitment != nullptr, commitment, sessionContinuity != nullptr,
                        continuity, key)) {
            return false;
        }
        if (replayKey != nullptr)
            *replayKey = std::move(key);
        if (operatorKeyCommitment != nullptr)
            *operatorKeyCommitment = std::move(commitment);
        if (sessionContinuity != nullptr)
            *sessionContinuity = continuity;
        return true;
    } catch (...) {
        // Malformed members, decoding and decryption failures, allocation failures: all deny.
        return false;
    }
}

bool verifyUnattendedAuthentication(const Identity& identity, const Json& request,
                                    std::string_view hostLocator,
                                    std::string* operatorKeyCommitment, bool* sessionContinuity,
                                    std::string* replayKey) noexcept {
    return verifyUnattendedAuthenticationAt(unixMillisNow(), identity, request, hostLocator,
                                            operatorKeyCommitment, sessionContinuity, replayKey);
}

}  // namespace qb

// The temporary host identity of one sharing run: an RSA-2048 key pair that proves to the operator
// which host it talks to, and the random access password the user reads out. The password itself
// never leaves the host; the broker sees only the public key and its fingerprint.
//
// Ownership and threading: the runtime owns the identity (std::unique_ptr) for one sharing run. It
// is built on the runtime thread and has no mutable state afterwards, so sign(), decrypt() and the
// accessors may be called from any thread at the same time without a lock. The key operations are
// virtual so that an identity whose key lives elsewhere (or a test double) can replace them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb {

class Identity {
public:
    static constexpr int kKeyBits = 2048;
    static constexpr uint64_t kPasswordIterations = 600000;
    static constexpr size_t kPasswordLength = 19;
    static constexpr size_t kSaltSize = 32;
    // The fixed start of every generated password: one upper-case letter, one lower-case letter
    // and one punctuation character; 16 random URL-safe Base64 characters follow.
    static constexpr std::string_view kPasswordPrefix = "Qm#";

    // Generates a new key pair, password, salt and verifier. Takes a few hundred milliseconds
    // (RSA key generation and PBKDF2); keep it off latency-sensitive paths. Throws
    // "Windows cryptography failed" when the library refuses; nothing is left behind.
    Identity();
    virtual ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // RSASSA-PSS (RFC 8017) over SHA-256 of `data`, MGF1-SHA-256, salt length 32: 256 bytes for a
    // 2048-bit key.
    virtual Bytes sign(ByteView data) const;
    // RSAES-OAEP (RFC 8017) with SHA-256 and MGF1-SHA-256, empty label. The plaintext must be
    // exactly 32 bytes (an AES-256 key): another length is "Invalid protocol data", a refusal of
    // the library (a malformed ciphertext) "Windows cryptography failed".
    virtual SecretBytes decrypt(ByteView ciphertext) const;

    // PBKDF2-SHA-256 of the candidate's bytes (UTF-8) with this identity's salt and iteration
    // count. Compare the result with passwordVerifier() using constantTimeEquals.
    SecretBytes derivePasswordVerifier(std::string_view candidate) const;

    // Standard Base64 of the RSA SubjectPublicKeyInfo DER.
    const std::string& publicKeySpki() const { return publicKeySpki_; }
    // 64 upper-case hexadecimal digits of SHA-256 of the SubjectPublicKeyInfo DER.
    const std::string& fingerprint() const { return fingerprint_; }
    // The access password shown to the user, kept (and wiped on destruction) for the whole run.
    const std::string& password() const { return password_.get(); }
    ByteView passwordSalt() const { return passwordSalt_; }
    ByteView passwordVerifier() const { return passwordVerifier_; }
    uint64_t iterations() const { return iterations_; }
    // The host locator the identity is bound to; always empty for a generated identity.
    const std::string& fixedHostLocator() const { return fixedHostLocator_; }

protected:
    // An identity over an existing RSA key pair and a given password, with a fresh salt and the
    // given iteration count (1 to 2^31-1). For identities whose key comes from elsewhere.
    Identity(EvpPkeyPtr keyPair, SecretString password, uint64_t iterations);

    // The key pair; never null.
    EVP_PKEY* keyPair() const { return keyPair_.get(); }

private:
    EvpPkeyPtr keyPair_;
    std::string publicKeySpki_;
    std::string fingerprint_;
    SecretString password_;
    SecretBytes passwordSalt_;
    SecretBytes passwordVerifier_;
    uint64_t iterations_ = 0;
    std::string fixedHostLocator_;
};

}  // namespace qb

/*
 * Creates and uses the host's RSA identity: a new or given key pair, a password, and what is
 * derived from both when the object is built. Construction encodes the public key as
 * SubjectPublicKeyInfo DER and keeps its Base64 text, plus the upper-case hex SHA-256 of that DER
 * as a fingerprint. It then draws a fresh salt and stores the PBKDF2 verifier of the password.
 * sign makes RSA-PSS signatures, decrypt opens RSA-OAEP messages that must carry a 32-byte secret,
 * and derivePasswordVerifier repeats the PBKDF2 step for a candidate with the stored salt and
 * iteration count.
 */
#include "crypto/identity.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <utility>

#include "core/errors.h"

namespace qb {

namespace {

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The PSS salt length in bytes, equal to the SHA-256 digest size.
constexpr int kPssSaltLength = 32;
// decrypt accepts only plaintexts of exactly this many bytes.
constexpr size_t kDecryptedKeySize = 32;
constexpr size_t kPasswordRandomBytes = 16;

// Throws on any failure of the one-call key generation, so callers never receive a null key from
// here.
EvpPkeyPtr generateRsaKey() {
    EvpPkeyPtr key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(Identity::kKeyBits)));
    if (!key)
        throwCryptographyFailed();
    return key;
}

// The fixed prefix, then one character of the RFC 4648 URL-safe alphabet per random byte: 96 random
// bits. The alphabet has 64 characters, a divisor of 256, so "b & 63" is uniform.
SecretString generatePassword() {
    static constexpr char kUrlSafeAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The random bytes are held in SecretBytes so they are wiped once the characters have been
    // made.
    SecretBytes random(kPasswordRandomBytes);
    randomBytes(random);
    SecretString password;
    std::string& text = password.get();
    // Reserved up front so that the text is never reallocated (an old buffer would not be wiped).
    text.reserve(Identity::kPasswordLength);
    text.append(Identity::kPasswordPrefix);
    for (const uint8_t b : random)
        text.push_back(kUrlSafeAlphabet[b & 63]);
    return password;
}

}  // namespace

// Delegates, so a generated key and password go through the same checks and derivations as given
// ones, with kPasswordIterations as the count.
Identity::Identity() : Identity(generateRsaKey(), generatePassword(), kPasswordIterations) {}

Identity::Identity(EvpPkeyPtr keyPair, SecretString password, uint64_t iterations)
    : keyPair_(std::move(keyPair)), password_(std::move(password)), iterations_(iterations) {
    // Members wipe and free themselves if anything below throws.
    if (!keyPair_)
        throwCryptographyFailed();
    // The DER is built once and serves both the Base64 text and the fingerprint, so the two always
    // describe the same bytes.
    const Bytes der = rsaSpkiFromKey(keyPair_.get());
    publicKeySpki_ = base64Encode(der);
    fingerprint_ = hexUpper(sha256(der));
    // A new salt per object means two identities with the same password still store different
    // verifiers.
    passwordSalt_.resize(kSaltSize);
    randomBytes(passwordSalt_);
    // Must follow the salt draw, since the verifier depends on the salt.
    passwordVerifier_ = pbkdf2Sha256(asBytes(password_.get()), passwordSalt_, iterations_);
}

Identity::~Identity() = default;

Bytes Identity::sign(ByteView data) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), &pkeyCtx, "SHA256", nullptr, nullptr, keyPair_.get(),
                              nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pkeyCtx, "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, kPssSaltLength) != 1) {
        throwCryptographyFailed();
    }
    static constexpr uint8_t kEmpty[1] = {0};
    // An empty input still passes a non-null pointer, with length zero.
    const uint8_t* input = data.empty() ? kEmpty : data.data();
    size_t length = 0;
    // The first call, with a null buffer, only reports the signature size. A size of zero is
    // treated as a failure, because the second call needs a real buffer.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, input, data.size()) != 1 || length == 0) {
        throwCryptographyFailed();
    }
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, input, data.size()) != 1) {
        throwCryptographyFailed();
    }
    // Shrinks the buffer to the length the second call actually wrote.
    signature.resize(length);
    return signature;
}

SecretBytes Identity::decrypt(ByteView ciphertext) const {
    // An empty ciphertext is refused with the same error as a failed decryption, before any
    // library call.
    if (ciphertext.empty())
        throwCryptographyFailed();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair_.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
        throwCryptographyFailed();
    }
    size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1) {
        throwCryptographyFailed();
    }
    // The library wants room for a whole modulus (256 bytes for RSA-2048).
    SecretBytes plaintext(length);
    if (EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                         ciphertext.size()) != 1) {
        throwCryptographyFailed();
    }
    // A well-formed OAEP message of the wrong size is a protocol error, while a padding or key
    // failure above is a cryptography failure.
    if (length != kDecryptedKeySize)
        throwInvalidProtocolData();
    plaintext.resize(kDecryptedKeySize);  // the buffer keeps its capacity and is wiped whole
    return plaintext;
}

// Equals passwordVerifier_ exactly when the candidate equals the password, because the salt and
// iteration count are those used at construction; comparing the two is left to the caller.
SecretBytes Identity::derivePasswordVerifier(std::string_view candidate) const {
    return pbkdf2Sha256(asBytes(candidate), passwordSalt_, iterations_);
}

}  // namespace qb

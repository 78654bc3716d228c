/*
 * Tests of Identity against OpenSSL as an independent check. One identity is built lazily and
 * shared by most tests, and helpers turn its Base64 public key back into an OpenSSL key, encrypt
 * to it the way a viewer does and verify its signatures. The tests then check the public key's
 * encoding and fingerprint, the password's shape and verifier, the signature scheme, the length
 * rule of decrypt() and that two identities share no key, password or salt. Only
 * EachIdentityIsFresh pays for a second key generation.
 */
#include "crypto/identity.h"
#include "failure_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace qb {
namespace {

// Key generation and 600,000 PBKDF2 iterations are slow: one identity serves the whole binary.
const Identity& sharedIdentity() {
    // A function-local static: it is built on the first call, and C++ makes that first build
    // thread-safe. It lives until the test binary exits.
    static const Identity identity;
    return identity;
}

using testing::failureOf;

EvpPkeyPtr publicKeyOf(const Identity& identity) {
    // Turns the Base64 SubjectPublicKeyInfo text back into the DER bytes that d2i_PUBKEY reads.
    const Bytes der = base64Decode(identity.publicKeySpki(), 4096);
    const unsigned char* p = der.data();
    // d2i_PUBKEY moves p past the bytes it consumed. The next check therefore fails if anything
    // trails the DER structure.
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size());
    return key;
}

// Encrypts as a viewer does: RSA-OAEP with SHA-256 and MGF1-SHA-256 under the public key.
Bytes oaepEncrypt(EVP_PKEY* publicKey, ByteView plaintext, const char* digest = "SHA256") {
    // The && chain below stops at the first failing step. The context is freed afterwards in every
    // case, and EVP_PKEY_CTX_free accepts null.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr);
    // Twice the 256-byte block of a 2048-bit key. On input, length tells OpenSSL the capacity; on
    // return it holds the real ciphertext size, and the buffer is cut to that size.
    Bytes out(512);
    size_t length = out.size();
    // The one digest name sets both the OAEP hash and the MGF1 hash. The "SHA1" case therefore
    // yields a ciphertext that the identity's SHA-256 decryption cannot open.
    const bool ok =
        ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, digest, nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, digest, nullptr) == 1 &&
        EVP_PKEY_encrypt(ctx, out.data(), &length, plaintext.data(), plaintext.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(length);
    return out;
}

bool pssVerifies(EVP_PKEY* publicKey, ByteView data, ByteView signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkeyCtx = nullptr;
    // Sets exactly the parameters sign() promises: PSS padding, MGF1-SHA-256 and a 32-byte salt.
    // pkeyCtx belongs to ctx, so only ctx is freed.
    const bool ok =
        ctx != nullptr &&
        EVP_DigestVerifyInit_ex(ctx, &pkeyCtx, "SHA256", nullptr, nullptr, publicKey, nullptr) ==
            1 &&
        EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pkeyCtx, "SHA256", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, 32) == 1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST(IdentityTest, PublicKeyIsCanonicalRsa2048SpkiWithItsFingerprint) {
    const Identity& identity = sharedIdentity();
    // The DER is compared below, byte for byte, with OpenSSL's own encoding of the parsed key.
    const Bytes der = base64DecodeCanonical(identity.publicKeySpki(), 4096);
    const EvpPkeyPtr key = publicKeyOf(identity);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_is_a(key.get(), "RSA"), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    // Our own DER building and OpenSSL's encoder agree byte for byte.
    unsigned char* reencoded = nullptr;
    // With a null output pointer, i2d_PUBKEY allocates the buffer itself. That buffer is released
    // with OPENSSL_free once the comparison is done.
    const int length = i2d_PUBKEY(key.get(), &reencoded);
    ASSERT_GT(length, 0);
    EXPECT_EQ(Bytes(reencoded, reencoded + length), der);
    OPENSSL_free(reencoded);

    // SHA-256 yields 32 bytes, and upper-case hex writes each byte as two digits: 64 characters.
    EXPECT_EQ(identity.fingerprint(), hexUpper(sha256(der)));
    EXPECT_EQ(identity.fingerprint().size(), 64u);
    EXPECT_TRUE(identity.fixedHostLocator().empty());
}

TEST(IdentityTest, PasswordShapeAndVerifier) {
    const Identity& identity = sharedIdentity();
    const std::string& password = identity.password();
    // 19 characters: the 3-character prefix followed by 16 random characters.
    ASSERT_EQ(password.size(), 19u);
    EXPECT_EQ(password.substr(0, 3), Identity::kPasswordPrefix);
    const std::string_view urlSafe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Every character after the prefix must belong to the URL-safe Base64 alphabet. Streaming c
    // names the offending character in the failure message.
    for (const char c : password.substr(3))
        EXPECT_NE(urlSafe.find(c), std::string_view::npos) << c;

    EXPECT_EQ(identity.passwordSalt().size(), 32u);
    EXPECT_EQ(identity.iterations(), 600000u);
    ASSERT_EQ(identity.passwordVerifier().size(), 32u);
    // Recomputing the verifier from the shown password, with the stored salt and 600,000
    // iterations, must give back the stored verifier.
    EXPECT_TRUE(
        constantTimeEquals(identity.derivePasswordVerifier(password), identity.passwordVerifier()));
    std::string other = password;
    // The last character always changes: 'A' becomes 'B' and any other character becomes 'A'. The
    // result is a different candidate of the same length.
    other.back() = other.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(
        constantTimeEquals(identity.derivePasswordVerifier(other), identity.passwordVerifier()));
}

TEST(IdentityTest, SignatureIsRsaPssSha256WithSalt32) {
    const Identity& identity = sharedIdentity();
    const EvpPkeyPtr key = publicKeyOf(identity);
    ASSERT_TRUE(key);
    // 1000 bytes of 0x42. Flipping the low bit of the last byte must break verification, and a
    // signature over empty input must verify too.
    const Bytes data(1000, 0x42);
    const Bytes signature = identity.sign(data);
    // 2048 bits / 8 = 256 bytes, the size of the modulus.
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(pssVerifies(key.get(), data, signature));
    Bytes altered = data;
    altered[999] ^= 1;
    EXPECT_FALSE(pssVerifies(key.get(), altered, signature));
    EXPECT_TRUE(pssVerifies(key.get(), {}, identity.sign({})));
}

TEST(IdentityTest, DecryptAcceptsOnly32ByteOaepSha256Plaintexts) {
    const Identity& identity = sharedIdentity();
    const EvpPkeyPtr key = publicKeyOf(identity);
    ASSERT_TRUE(key);
    // A 32-byte plaintext, the only length decrypt() accepts, must come back unchanged.
    const Bytes secret = randomBytes(32);
    const SecretBytes decrypted = identity.decrypt(oaepEncrypt(key.get(), secret));
    EXPECT_EQ(Bytes(decrypted.begin(), decrypted.end()), secret);

    struct Case {
        const char* name;
        Bytes ciphertext;
        const char* failure;
    };
    // 31, 16 and 33 bytes decrypt correctly but fail the length rule, so they are "Invalid
    // protocol data". An OAEP-SHA-1 block, random bytes of 256 or 255 and an empty input are
    // refused by the library, so they are "Windows cryptography failed".
    const Case cases[] = {
        {"31 bytes", oaepEncrypt(key.get(), randomBytes(31)), kInvalidProtocolData},
        {"16 bytes", oaepEncrypt(key.get(), randomBytes(16)), kInvalidProtocolData},
        {"33 bytes", oaepEncrypt(key.get(), randomBytes(33)), kInvalidProtocolData},
        {"OAEP with SHA-1", oaepEncrypt(key.get(), secret, "SHA1"), kCryptographyFailed},
        {"random block", randomBytes(256), kCryptographyFailed},
        {"short block", randomBytes(255), kCryptographyFailed},
        {"empty", Bytes{}, kCryptographyFailed},
    };
    for (const Case& c : cases) {
        // failureOf gives the text of the exception the call threw; the name of each case is
        // streamed into any failure message.
        EXPECT_EQ(failureOf([&] { identity.decrypt(c.ciphertext); }), c.failure) << c.name;
    }
}

TEST(IdentityTest, EachIdentityIsFresh) {
    const Identity& first = sharedIdentity();
    // A second full key generation and PBKDF2 run, and the slowest step of the binary.
    const Identity second;
    EXPECT_NE(first.publicKeySpki(), second.publicKeySpki());
    EXPECT_NE(first.fingerprint(), second.fingerprint());
    EXPECT_NE(first.password(), second.password());
    // Two salts of 32 random bytes each must differ.
    EXPECT_FALSE(constantTimeEquals(first.passwordSalt(), second.passwordSalt()));
}

}  // namespace
}  // namespace qb

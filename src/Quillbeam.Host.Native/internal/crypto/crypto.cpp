/*
 * Wraps OpenSSL for the host's protocol primitives: hashing, HMAC and HKDF steps, PBKDF2,
 * AES-256-GCM, P-256 key agreement and RSA-OAEP encryption to DER public keys, plus Base64, hex
 * and UTC timestamp text. Errors split two ways: malformed or out-of-range input goes to
 * throwInvalidProtocolData, while a failing library call goes to throwCryptographyFailed, which
 * first empties the thread's OpenSSL error queue. Algorithms are fetched once into function
 * statics and shared. HmacSha256Key and AesGcmKey instead keep a context initialised with their
 * key and restart it on every call, so calls on one such object change it and must not overlap. A
 * failing AES call wipes the output and, when encrypting, the tag before it throws.
 */
#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "core/errors.h"

namespace qb {

void throwCryptographyFailed() {
    // Stale entries would confuse the next OpenSSL user on this thread (TLS reads them).
    ERR_clear_error();
    throw std::runtime_error(kCryptographyFailed);
}

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

namespace {

// OpenSSL takes int lengths; larger inputs are fed in pieces of this size.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct BignumDeleter {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

// Algorithms are fetched once per process: a fetched algorithm is immutable and shareable, and
// fetching per call costs more than the work on a short message. They live until exit.
const EVP_MD* sha256Digest() {
    // The static is initialised only once, so a failed fetch leaves it null for the rest of the
    // process. Every later call then throws instead of fetching again; the two fetchers below
    // behave the same way.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (digest == nullptr)
        throwCryptographyFailed();
    return digest;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr)
        throwCryptographyFailed();
    return mac;
}

const EVP_CIPHER* aes256GcmCipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr)
        throwCryptographyFailed();
    return cipher;
}

void appendBytes(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// --- Random bytes and hashing ---------------------------------------------------------------

void randomBytes(std::span<uint8_t> out) {
    // Each RAND_bytes call fills at most kMaxChunk bytes, so its count fits in an int. An empty
    // span makes no call at all.
    for (size_t offset = 0; offset < out.size(); offset += kMaxChunk) {
        const size_t count = std::min(kMaxChunk, out.size() - offset);
        if (RAND_bytes(out.data() + offset, static_cast<int>(count)) != 1) {
            throwCryptographyFailed();
        }
    }
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
}

Bytes sha256(ByteView data) {
    Bytes out(kSha256Size);
    unsigned int length = 0;
    // EVP_Digest reports how many bytes it wrote; any length other than kSha256Size is treated as
    // a library failure.
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, sha256Digest(), nullptr) != 1 ||
        length != kSha256Size) {
        throwCryptographyFailed();
    }
    return out;
}

HmacSha256Key::HmacSha256Key(ByteView key) {
    // Empty keys are refused here; hmacSha256 deals with that case before it constructs a key
    // object.
    if (key.empty())
        throwInvalidProtocolData();
    ctx_ = EVP_MAC_CTX_new(hmacAlgorithm());
    if (ctx_ == nullptr)
        throwCryptographyFailed();
    // The digest name is a mutable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const pointer. A size of 0 lets it use the string's own length.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) {
        // The context is freed by hand because a constructor that throws never runs the
        // destructor.
        EVP_MAC_CTX_free(ctx_);
        throwCryptographyFailed();
    }
}

HmacSha256Key::~HmacSha256Key() {
    EVP_MAC_CTX_free(ctx_);
}

SecretBytes HmacSha256Key::mac(std::span<const ByteView> parts) {
    SecretBytes out(kSha256Size);
    // Delegates to the fixed-size overload, so the result is exactly one digest long.
    mac(parts, std::span<uint8_t, kSha256Size>(out.data(), kSha256Size));
    return out;
}

void HmacSha256Key::mac(std::span<const ByteView> parts, std::span<uint8_t, kSha256Size> out) {
    // A null key restarts the MAC with the key already set.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1)
        throwCryptographyFailed();
    // Parts are fed in order, so the MAC covers their concatenation: {"ab","c"} and {"a","bc"}
    // give the same value. Empty parts make no update call.
    for (const ByteView part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx_, part.data(), part.size()) != 1) {
            throwCryptographyFailed();
        }
    }
    size_t length = 0;
    if (EVP_MAC_final(ctx_, out.data(), &length, out.size()) != 1 || length != kSha256Size) {
        throwCryptographyFailed();
    }
}

SecretBytes hmacSha256(ByteView key, ByteView data) {
    // An empty key gives the plain SHA-256 of data rather than an HMAC, because HmacSha256Key
    // refuses empty keys.
    if (key.empty()) {
        Bytes digest = sha256(data);
        return SecretBytes(digest.begin(), digest.end());
    }
    HmacSha256Key keyed(key);
    return keyed.mac(data);
}

// Extraction is an HMAC keyed with the salt, so an empty salt takes the SHA-256 branch of
// hmacSha256.
SecretBytes hkdfExtract(ByteView salt, ByteView ikm) {
    return hmacSha256(salt, ikm);
}

// Computes the first expand block, HMAC(prk, info followed by 0x01), which is the whole output for
// 32 bytes. For example, info "abc" gives the 4-byte message 61 62 63 01.
SecretBytes hkdfExpand32(ByteView prk, ByteView info) {
    SecretBytes block;
    block.reserve(info.size() + 1);
    block.assign(info.begin(), info.end());
    block.push_back(0x01);
    return hmacSha256(prk, block);
}

SecretBytes pbkdf2Sha256(ByteView password, ByteView salt, uint64_t iterations) {
    // Every length and the iteration count are passed to OpenSSL as int, so values above INT_MAX
    // are refused instead of being truncated.
    if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
        salt.size() > INT_MAX) {
        throwInvalidProtocolData();
    }
    static constexpr uint8_t kEmpty[1] = {0};
    SecretBytes out(kSha256Size);
    // Empty inputs still get a non-null pointer, to a one-byte array, while their length stays 0.
    const uint8_t* passwordData = password.empty() ? kEmpty : password.data();
    const uint8_t* saltData = salt.empty() ? kEmpty : salt.data();
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passwordData),
                          static_cast<int>(password.size()), saltData,
                          static_cast<int>(salt.size()), static_cast<int>(iterations),
                          sha256Digest(), static_cast<int>(out.size()), out.data()) != 1) {
        throwCryptographyFailed();
    }
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) noexcept {
    // Only the length can show through timing, because CRYPTO_memcmp takes the same time for any
    // contents of a given size.
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- AES-256-GCM ------------------------------------------------------------------------------

AesGcmKey::AesGcmKey(ByteView key) {
    if (key.size() != kAesGcmKeySize)
        throwInvalidProtocolData();
    const EVP_CIPHER* cipher = aes256GcmCipher();
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr)
        throwCryptographyFailed();
    // Only the key is set here, with no nonce. apply supplies a nonce on each call and keeps this
    // key schedule.
    if (EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, 1, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule
        throwCryptographyFailed();
    }
}

AesGcmKey::~AesGcmKey() {
    EVP_CIPHER_CTX_free(ctx_);
}

void AesGcmKey::apply(bool encrypt, ByteView nonce, ByteView input, ByteView aad,
                      std::span<uint8_t> tag, std::span<uint8_t> output) {
    // Arguments are checked before any cipher work, and the output is wiped, so a refused call
    // never leaves stale data in it.
    if (nonce.size() != kAesGcmNonceSize || tag.size() != kAesGcmTagSize ||
        output.size() != input.size()) {
        wipeBytes(output.data(), output.size());
        throwInvalidProtocolData();
    }

    enum class Outcome { Ok, ProviderFailed, WrongLength };
    // The lambda reports an outcome instead of throwing, so every failure path shares the wiping
    // below.
    const auto run = [&]() -> Outcome {
        // A null key keeps the key schedule; only the nonce and the direction are set.
        if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) !=
            1) {
            return Outcome::ProviderFailed;
        }
        int length = 0;
        // AAD is fed with a null output pointer, which GCM takes as authenticated-only data. It
        // has to come before the plaintext or ciphertext.
        for (size_t offset = 0; offset < aad.size(); offset += kMaxChunk) {
            const size_t count = std::min(kMaxChunk, aad.size() - offset);
            if (EVP_CipherUpdate(ctx_, nullptr, &length, aad.data() + offset,
                                 static_cast<int>(count)) != 1) {
                return Outcome::ProviderFailed;
            }
        }
        size_t written = 0;
        // Output goes to the same offset as its input because GCM produces one byte per input
        // byte; written adds up what OpenSSL reports for each piece.
        for (size_t offset = 0; offset < input.size(); offset += kMaxChunk) {
            const size_t count = std::min(kMaxChunk, input.size() - offset);
            if (EVP_CipherUpdate(ctx_, output.data() + offset, &length, input.data() + offset,
                                 static_cast<int>(count)) != 1 ||
                length < 0) {
                return Outcome::ProviderFailed;
            }
            written += static_cast<size_t>(length);
        }
        // When decrypting, the expected tag must be set before finalisation, and a tag mismatch
        // makes the final call fail.
        if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG,
                                            static_cast<int>(tag.size()), tag.data()) != 1) {
            return Outcome::ProviderFailed;
        }
        // finalBlock receives only what finalisation emits. For GCM that is nothing, which the
        // next check enforces.
        uint8_t finalBlock[16];
        if (EVP_CipherFinal_ex(ctx_, finalBlock, &length) != 1)
            return Outcome::ProviderFailed;
        if (length != 0)
            return Outcome::WrongLength;  // GCM is a stream mode
        // The tag exists only after finalisation, so when encrypting it is read last.
        if (encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG,
                                           static_cast<int>(tag.size()), tag.data()) != 1) {
            return Outcome::ProviderFailed;
        }
        return written == input.size() ? Outcome::Ok : Outcome::WrongLength;
    };

    const Outcome outcome = run();
    if (outcome == Outcome::Ok)
        return;
    // A tag mismatch on decryption arrives here as ProviderFailed, so forged input ends with
    // zeroed output and throwCryptographyFailed. The tag is wiped only when encrypting, because on
    // decryption it is the caller's input.
    wipeBytes(output.data(), output.size());
    if (encrypt)
        wipeBytes(tag.data(), tag.size());
    if (outcome == Outcome::WrongLength)
        throwInvalidProtocolData();
    throwCryptographyFailed();
}

void aesGcm(bool encrypt, ByteView key, ByteView nonce, ByteView input, ByteView aad,
            std::span<uint8_t> tag, std::span<uint8_t> output) {
    if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize ||
        tag.size() != kAesGcmTagSize || output.size() != input.size()) {
        wipeBytes(output.data(), output.size());
        throwInvalidProtocolData();
    }
    // The key is held in an optional so that a failing constructor can be caught and the output
    // wiped before the exception moves on.
    std::optional<AesGcmKey> keyed;
    try {
        keyed.emplace(key);
    } catch (...) {
        wipeBytes(output.data(), output.size());
        throw;
    }
    keyed->apply(encrypt, nonce, input, aad, tag, output);
}

// --- P-256 ECDH -------------------------------------------------------------------------------

EcdhKeyPair ecdhGenerate() {
    char curve[] = "P-256";
    EcdhKeyPair pair;
    pair.privateKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!pair.privateKey)
        throwCryptographyFailed();

    // An uncompressed P-256 point is one tag byte followed by two 32-byte coordinates.
    uint8_t point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pair.privateKey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point, sizeof(point), &length) != 1) {
        throwCryptographyFailed();
    }
    // The encoded point must be the uncompressed form: tag 04, X, Y.
    if (length != sizeof(point) || point[0] != 0x04)
        throwInvalidProtocolData();
    // The prefix already ends with the 04 tag, so only X and Y are appended and the point's own
    // tag byte is skipped.
    pair.publicSpki.reserve(kP256SpkiSize);
    pair.publicSpki.assign(p256SpkiPrefix.begin(), p256SpkiPrefix.end());
    pair.publicSpki.insert(pair.publicSpki.end(), point + 1, point + sizeof(point));
    return pair;
}

SecretBytes ecdhAgree(EVP_PKEY* privateKey, ByteView peerSpki) {
    // Both the total size and the whole fixed prefix must match, so only an uncompressed P-256 key
    // in exactly this encoding gets as far as import.
    if (peerSpki.size() != kP256SpkiSize)
        throwInvalidProtocolData();
    if (CRYPTO_memcmp(peerSpki.data(), p256SpkiPrefix.data(), p256SpkiPrefix.size()) != 0) {
        throwInvalidProtocolData();
    }
    if (privateKey == nullptr)
        throwCryptographyFailed();

    // The last prefix byte is the point tag, so the encoded point starts one byte before X.
    constexpr size_t kPointOffset = p256SpkiPrefix.size() - 1;
    // prime256v1 is OpenSSL's name for the P-256 curve, matching the keys that ecdhGenerate makes.
    char group[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(peerSpki.data() + kPointOffset),
                                          kP256SpkiSize - kPointOffset),
        OSSL_PARAM_construct_end()};
    PkeyCtxPtr importCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* rawPeer = nullptr;
    // Import decodes the point and refuses one that is not on the curve.
    if (!importCtx || EVP_PKEY_fromdata_init(importCtx.get()) != 1 ||
        EVP_PKEY_fromdata(importCtx.get(), &rawPeer, EVP_PKEY_PUBLIC_KEY,
                          const_cast<OSSL_PARAM*>(params)) != 1) {
        throwCryptographyFailed();
    }
    // Ownership of the imported key moves into peer here, so it is freed on every later throw.
    const EvpPkeyPtr peer(rawPeer);

    PkeyCtxPtr deriveCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    // The first derive call only asks for the secret's size. The second one fills the buffer, and
    // its length is checked again.
    size_t length = 0;
    // set_peer also validates the peer key against the private key's group.
    if (!deriveCtx || EVP_PKEY_derive_init(deriveCtx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(deriveCtx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(deriveCtx.get(), nullptr, &length) != 1) {
        throwCryptographyFailed();
    }
    if (length != kSha256Size)
        throwInvalidProtocolData();
    SecretBytes secret(length);
    if (EVP_PKEY_derive(deriveCtx.get(), secret.data(), &length) != 1)
        throwCryptographyFailed();
    if (length != kSha256Size)
        throwInvalidProtocolData();
    return secret;
}

// --- DER and RSA public keys ----------------------------------------------------------------

Bytes derTlv(uint8_t tag, ByteView content) {
    // Up to 65535 bytes fit the short form or the 0x81 and 0x82 long forms. For example, 100 bytes
    // give length 64, 200 give 81 C8, and 300 give 82 01 2C.
    const size_t size = content.size();
    if (size > 65535)
        throwInvalidProtocolData();
    Bytes out;
    out.reserve(4 + size);
    out.push_back(tag);
    if (size < 128) {
        out.push_back(static_cast<uint8_t>(size));
    } else if (size < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(size));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    }
    appendBytes(out, content);
    return out;
}

Bytes derUnsignedInteger(ByteView magnitude) {
    // Leading zero bytes are stripped, and one is added back only where needed. {00, 80} becomes
    // 02 02 00 80, {01, 00, 01} becomes 02 03 01 00 01, and an empty or all-zero input becomes 02
    // 01 00.
    size_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0)
        ++first;
    const ByteView significant = magnitude.subspan(first);
    Bytes content;
    content.reserve(significant.size() + 1);
    // Zero is one 0x00 byte; a set top bit would read as negative without a leading 0x00.
    if (significant.empty() || (significant[0] & 0x80) != 0)
        content.push_back(0x00);
    appendBytes(content, significant);
    return derTlv(0x02, content);
}

Bytes rsaSpkiFromComponents(ByteView modulus, ByteView exponent) {
    // AlgorithmIdentifier { rsaEncryption (1.2.840.113549.1.1.1), NULL }.
    static constexpr uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // Builds the RSAPublicKey as a SEQUENCE of modulus and exponent, wraps it in a BIT STRING
    // after the algorithm identifier, and closes everything in an outer SEQUENCE. Content over
    // 65535 bytes at any level makes derTlv throw.
    Bytes integers = derUnsignedInteger(modulus);
    appendBytes(integers, derUnsignedInteger(exponent));
    const Bytes rsaPublicKey = derTlv(0x30, integers);

    Bytes bitContent;
    bitContent.reserve(1 + rsaPublicKey.size());
    bitContent.push_back(0x00);  // no unused bits
    appendBytes(bitContent, rsaPublicKey);

    Bytes spkiContent(std::begin(kRsaAlgorithm), std::end(kRsaAlgorithm));
    appendBytes(spkiContent, derTlv(0x03, bitContent));
    return derTlv(0x30, spkiContent);
}

Bytes rsaSpkiFromKey(const EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1)
        throwCryptographyFailed();
    // Each component comes out as an unpadded big-endian magnitude. A zero value gives an empty
    // vector, which derUnsignedInteger encodes as 0.
    const auto component = [key](const char* name) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
            throwCryptographyFailed();
        const BignumPtr value(raw);
        Bytes out(static_cast<size_t>(BN_num_bytes(value.get())));
        if (!out.empty() && BN_bn2bin(value.get(), out.data()) != static_cast<int>(out.size())) {
            throwCryptographyFailed();
        }
        return out;
    };
    return rsaSpkiFromComponents(component(OSSL_PKEY_PARAM_RSA_N),
                                 component(OSSL_PKEY_PARAM_RSA_E));
}

Bytes rsaOaepEncrypt(ByteView spkiDer, ByteView plaintext) {
    // d2i_PUBKEY advances p past what it parsed, and requiring p to reach the end refuses trailing
    // bytes after the key.
    const unsigned char* p = spkiDer.data();
    const EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
    if (!key || p != spkiDer.data() + spkiDer.size() || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        // The error queue is cleared here because this path reports invalid data rather than going
        // through throwCryptographyFailed.
        ERR_clear_error();
        throwInvalidProtocolData();
    }
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    // SHA-256 serves as both the OAEP hash and the MGF1 hash. The first encrypt call only reports
    // the largest possible output size.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1) {
        throwCryptographyFailed();
    }
    Bytes out(length);
    if (EVP_PKEY_encrypt(context.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1) {
        throwCryptographyFailed();
    }
    // The result is shrunk to the length the second call actually wrote.
    out.resize(length);
    return out;
}

// --- Text encodings ---------------------------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character of either alphabet, or -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    // '-' and '_' are the URL-safe forms of 62 and 63.
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

template <class Out>
Out decodeBase64(std::string_view text, size_t maxBytes) {
    const size_t length = text.size();
    if (length == 0)
        throwInvalidProtocolData();
    // At most 4 * ceil(maxBytes / 3) + 8 characters, computed without overflow.
    const size_t maxGroups = maxBytes / 3 + (maxBytes % 3 != 0 ? 1 : 0);
    if (length > 8 && (length - 8 + 3) / 4 > maxGroups)
        throwInvalidProtocolData();

    // Missing padding counts as present; then at most two "=" may end the text.
    const size_t paddedLength = length + (4 - length % 4) % 4;
    size_t dataChars = length;
    while (dataChars > 0 && text[dataChars - 1] == '=')
        --dataChars;
    const size_t padding = paddedLength - dataChars;
    if (padding > 2)
        throwInvalidProtocolData();
    // An "=" inside the data part fails here, since only the trailing ones were counted as
    // padding.
    for (size_t i = 0; i < dataChars; ++i) {
        if (base64Value(text[i]) < 0)
            throwInvalidProtocolData();
    }
    // Each padded group of four characters yields three bytes, less one per missing character. For
    // example, "QUJD" gives 3 bytes and "QUI" gives 2.
    const size_t decodedSize = paddedLength / 4 * 3 - padding;
    if (decodedSize == 0 || decodedSize > maxBytes)
        throwInvalidProtocolData();

    Out out(decodedSize);
    uint32_t accumulator = 0;
    int bits = 0;
    size_t written = 0;
    for (size_t i = 0; i < dataChars; ++i) {
        // The 24-bit mask keeps the accumulator bounded. bits drops below 8 after each emitted
        // byte, so the shift never loses pending bits.
        accumulator = ((accumulator << 6) | static_cast<uint32_t>(base64Value(text[i]))) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<uint8_t>(accumulator >> bits);
        }
    }
    // The bits left over in a partial last group are ignored.
    wipeBytes(&accumulator, sizeof(accumulator));
    if (written != decodedSize)
        throwInvalidProtocolData();
    return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(group >> 18) & 63]);
        out.push_back(kBase64Alphabet[(group >> 12) & 63]);
        out.push_back(kBase64Alphabet[(group >> 6) & 63]);
        out.push_back(kBase64Alphabet[group & 63]);
    }
    // A remainder of 1 byte gives two characters and "==", and a remainder of 2 gives three
    // characters and "=". For example, the single byte 0x41 encodes as "QQ==".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const uint32_t group =
            (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out.push_back(kBase64Alphabet[(group >> 18) & 63]);
        out.push_back(kBase64Alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Bytes base64Decode(std::string_view text, size_t maxBytes) {
    return decodeBase64<Bytes>(text, maxBytes);
}

SecretBytes base64DecodeSecret(std::string_view text, size_t maxBytes) {
    return decodeBase64<SecretBytes>(text, maxBytes);
}

Bytes base64DecodeCanonical(std::string_view text, size_t maxBytes) {
    Bytes out = decodeBase64<Bytes>(text, maxBytes);
    // Re-encoding must reproduce the text exactly, so URL-safe characters, missing padding and
    // non-zero leftover bits are all refused. For example, "QR==" decodes to 0x41 but re-encodes
    // as "QQ==".
    if (base64Encode(out) != text)
        throwInvalidProtocolData();
    return out;
}

std::string hexUpper(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// --- UTC timestamps ---------------------------------------------------------------------------

namespace {

constexpr int64_t kMillisPerDay = 86400000;
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 9999;

bool isLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for the years used here).
int64_t daysFromCivil(int year, int month, int day) {
    // The year is shifted to start in March, so a leap day ends it, and 400-year eras of 146097
    // days then make the count regular. For example, 1970-01-01 gives y 1969, era 4, yearOfEra
    // 369, dayOfYear 306, dayOfEra 135080, and 4 × 146097 + 135080 − 719468 = 0.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    // Counts days from 1 March: March is 0, January and February are 306 and 337 onwards.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
    int year;
    int month;
    int day;
};

CivilDate civilFromDays(int64_t days) {
    // This inverts daysFromCivil, and after the offset, day 0 is 0000-03-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

// These bounds are the first millisecond of 1601-01-01 and the last millisecond of 9999-12-31, so
// formatted years always have four digits.
const int64_t kMinUnixMillis = daysFromCivil(kMinYear, 1, 1) * kMillisPerDay;
const int64_t kMaxUnixMillis = (daysFromCivil(kMaxYear, 12, 31) + 1) * kMillisPerDay - 1;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal value of text[offset, offset + count), which must be all digits.
int readDigits(std::string_view text, size_t offset, size_t count) {
    // Callers read at most four digits, so the value cannot overflow an int.
    int value = 0;
    for (size_t i = offset; i < offset + count; ++i) {
        if (!isDigit(text[i]))
            throwInvalidProtocolData();
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

int64_t parseUtcTimestamp(std::string_view text) {
    // Requiring at least 20 characters makes every fixed index, up to position 19, valid.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        throwInvalidProtocolData();
    }
    const int year = readDigits(text, 0, 4);
    const int month = readDigits(text, 5, 2);
    const int day = readDigits(text, 8, 2);
    const int hour = readDigits(text, 11, 2);
    const int minute = readDigits(text, 14, 2);
    const int second = readDigits(text, 17, 2);

    size_t position = 19;
    // A fraction of any number of digits is accepted but dropped, so the result is always a whole
    // second.
    if (text[position] == '.') {
        ++position;
        const size_t fractionStart = position;
        while (position < text.size() && isDigit(text[position]))
            ++position;
        if (position == fractionStart)
            throwInvalidProtocolData();
    }
    const std::string_view zone = text.substr(position);
    if (zone != "Z" && zone != "+00:00")
        throwInvalidProtocolData();

    // Days are checked against the month and the leap year, so 2023-02-29 is refused; a second of
    // 60 is refused too.
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
        throwInvalidProtocolData();
    }
    return daysFromCivil(year, month, day) * kMillisPerDay +
           (int64_t{hour} * 3600 + int64_t{minute} * 60 + second) * 1000;
}

std::string formatUtcTimestamp(int64_t unixMillis) {
    if (unixMillis < kMinUnixMillis || unixMillis > kMaxUnixMillis)
        throwInvalidProtocolData();
    // Floor division: times before 1970 are negative.
    int64_t days = unixMillis / kMillisPerDay;
    int64_t millisOfDay = unixMillis % kMillisPerDay;
    // For example, −1 ms gives days 0 and remainder −1, which is corrected to day −1 at 86399999
    // ms, that is 1969-12-31T23:59:59.999.
    if (millisOfDay < 0) {
        millisOfDay += kMillisPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    const auto part = [](int64_t value) { return static_cast<unsigned>(value); };
    char buffer[40];
    const int written = std::snprintf(
        buffer, sizeof(buffer), "%04u-%02u-%02uT%02u:%02u:%02u.%03u+00:00", part(date.year),
        part(date.month), part(date.day), part(millisOfDay / 3600000),
        part(millisOfDay / 60000 % 60), part(millisOfDay / 1000 % 60), part(millisOfDay % 1000));
    // The fixed format is 29 characters: 10 for the date, "T", 8 for the time, 4 for the
    // milliseconds and 6 for the zone.
    if (written != 29)
        throwInvalidProtocolData();
    return std::string(buffer, static_cast<size_t>(written));
}

}  // namespace qb

// The cryptographic and encoding toolbox of the host: random bytes, SHA-256, HMAC, HKDF, PBKDF2,
// AES-256-GCM, P-256 ECDH, RSA SubjectPublicKeyInfo building, DER pieces, Base64, hex and UTC
// timestamps. Every function is a strict wrapper over OpenSSL 3 and fails in one of two ways:
//   - kCryptographyFailed ("Windows cryptography failed") when the library refuses an operation,
//     including an AES-GCM tag mismatch;
//   - kInvalidProtocolData for a malformed size or encoding.
// No function keeps keys between calls. Results that hold key material are SecretBytes, which wipe
// themselves when released.
//
// Threading: the free functions are safe to call from any thread. AesGcmKey and HmacSha256Key are
// thread-compatible: one object serves one thread at a time (the owner's lock or confinement).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/secret.h"

namespace qb {

inline constexpr const char* kCryptographyFailed = "Windows cryptography failed";

// Throws std::runtime_error("Windows cryptography failed").
[[noreturn]] void throwCryptographyFailed();

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
// An owned OpenSSL key; freeing it also clears its private components.
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kP256SpkiSize = 91;

// The DER prefix of every P-256 public key: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING (no unused bits) holding the uncompressed point tag 04 }, followed by X and Y (32
// bytes each, big-endian).
inline constexpr std::array<uint8_t, 27> p256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// --- Random bytes and hashing ---------------------------------------------------------------

// Fills `out` from the system's cryptographic generator.
void randomBytes(std::span<uint8_t> out);
Bytes randomBytes(size_t count);

// SHA-256 (FIPS 180-4): 32 bytes.
Bytes sha256(ByteView data);

// HMAC-SHA-256 (RFC 2104): 32 bytes. An empty key means plain SHA-256 of the data (not HMAC with an
// empty key); peers compute it the same way.
SecretBytes hmacSha256(ByteView key, ByteView data);

// RFC 5869 extract with SHA-256: hmacSha256(salt, ikm). Through hmacSha256, an empty salt gives
// SHA-256 of ikm rather than RFC 5869's all-zero salt; every salt the protocol uses is non-empty.
SecretBytes hkdfExtract(ByteView salt, ByteView ikm);
// RFC 5869 expand with SHA-256 for an output of exactly 32 bytes: hmacSha256(prk, info || 0x01).
SecretBytes hkdfExpand32(ByteView prk, ByteView info);

// PBKDF2 with HMAC-SHA-256 (RFC 8018), 32 bytes. `iterations` must be 1 to 2^31-1, otherwise
// "Invalid protocol data".
SecretBytes pbkdf2Sha256(ByteView password, ByteView salt, uint64_t iterations);

// True when both views have the same length and the same bytes. The byte comparison always
// examines every byte; only the lengths are compared early.
bool constantTimeEquals(ByteView a, ByteView b) noexcept;

// HMAC-SHA-256 with a key set once, for MACs computed per message. The key must not be empty.
class HmacSha256Key {
public:
    explicit HmacSha256Key(ByteView key);
    ~HmacSha256Key();
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;

    // The 32-byte MAC of the concatenation of `parts`.
    SecretBytes mac(std::span<const ByteView> parts);
    // The same into `out`, without allocating (per-datagram use).
    void mac(std::span<const ByteView> parts, std::span<uint8_t, kSha256Size> out);
    SecretBytes mac(ByteView data) { return mac(std::span<const ByteView>(&data, 1)); }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

// --- AES-256-GCM ------------------------------------------------------------------------------

// AES-256-GCM (NIST SP 800-38D). Key 32 bytes, nonce 12 bytes, tag 16 bytes, AAD of any length; a
// wrong size fails with "Invalid protocol data" before any cipher work. `output` must have the
// input's size (otherwise "Invalid protocol data"); it may be the same buffer as `input`, but must
// not overlap it otherwise. Encrypting writes the tag into `tag`; decrypting checks it and fails
// with "Windows cryptography failed" on a mismatch. After any failure `output` holds only zeros.
void aesGcm(bool encrypt, ByteView key, ByteView nonce, ByteView input, ByteView aad,
            std::span<uint8_t> tag, std::span<uint8_t> output);

// AES-256-GCM with the key schedule set up once: keep one per channel direction. Behaves exactly
// like aesGcm with the key given at construction; a failed decryption leaves the object usable.
class AesGcmKey {
public:
    explicit AesGcmKey(ByteView key);
    ~AesGcmKey();
    AesGcmKey(const AesGcmKey&) = delete;
    AesGcmKey& operator=(const AesGcmKey&) = delete;

    void apply(bool encrypt, ByteView nonce, ByteView input, ByteView aad, std::span<uint8_t> tag,
               std::span<uint8_t> output);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// --- P-256 ECDH -------------------------------------------------------------------------------

struct EcdhKeyPair {
    EvpPkeyPtr privateKey;
    Bytes publicSpki;  // 91 bytes: p256SpkiPrefix, X, Y
};

// A new P-256 key pair.
EcdhKeyPair ecdhGenerate();

// ECDH on P-256 (SEC 1, NIST SP 800-56A) with a peer key in the 91-byte SPKI form: the X coordinate
// of the shared point, 32 bytes big-endian. A peer key of another size or another prefix (checked
// over all 27 bytes without early exit) is "Invalid protocol data"; a point that is not on the
// curve is refused by the library ("Windows cryptography failed"). `privateKey` must not be null.
SecretBytes ecdhAgree(EVP_PKEY* privateKey, ByteView peerSpki);

// --- DER and RSA public keys ----------------------------------------------------------------

// One DER element: tag, definite length (1, 2 or 3 bytes), content. Content above 65535 bytes is
// "Invalid protocol data".
Bytes derTlv(uint8_t tag, ByteView content);
// The DER INTEGER of a big-endian unsigned magnitude, in minimal form: leading zero bytes are
// dropped and one 0x00 is put back when the top bit of the first byte is set. An empty or all-zero
// magnitude is the INTEGER 0.
Bytes derUnsignedInteger(ByteView magnitude);

// The SubjectPublicKeyInfo DER of an RSA key (rsaEncryption with NULL parameters, BIT STRING of
// the PKCS #1 RSAPublicKey) from its big-endian modulus and public exponent.
Bytes rsaSpkiFromComponents(ByteView modulus, ByteView exponent);
// The same for an OpenSSL RSA key (private or public).
Bytes rsaSpkiFromKey(const EVP_PKEY* key);
// RSAES-OAEP with SHA-256 and MGF1-SHA-256, empty label, for the RSA key in `spkiDer` (the
// viewer's side of the password proof). A key that is not RSA: "Invalid protocol data".
Bytes rsaOaepEncrypt(ByteView spkiDer, ByteView plaintext);

// --- Text encodings ---------------------------------------------------------------------------

// RFC 4648 standard alphabet with "=" padding, no line breaks; empty input gives "".
std::string base64Encode(ByteView bytes);

// Lenient RFC 4648 decoding with a bound of maxBytes decoded bytes: standard or URL-safe alphabet
// (even mixed), padding optional, unused trailing bits ignored. Fails with "Invalid protocol data"
// when the text is empty or longer than 4 * ceil(maxBytes / 3) + 8 characters, holds any other
// character or a misplaced "=", or decodes to 0 bytes or to more than maxBytes.
Bytes base64Decode(std::string_view text, size_t maxBytes);
// The same, into memory that is wiped when released (for keys and other secrets).
SecretBytes base64DecodeSecret(std::string_view text, size_t maxBytes);
// base64Decode, accepting only text that base64Encode reproduces exactly (padding required, the
// standard alphabet only, unused bits zero). For Base64 texts that are signed or hashed.
Bytes base64DecodeCanonical(std::string_view text, size_t maxBytes);

// Two upper-case hexadecimal digits per byte, no separators.
std::string hexUpper(ByteView bytes);

// --- UTC timestamps ---------------------------------------------------------------------------

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)" into Unix milliseconds truncated to the whole
// second. The date must exist in the Gregorian calendar between the years 1601 and 9999; hour,
// minute and second must be below 24, 60 and 60. Anything else is "Invalid protocol data".
int64_t parseUtcTimestamp(std::string_view text);
// The program's own form "YYYY-MM-DDTHH:MM:SS.mmm+00:00". Times outside the years 1601 to 9999 are
// "Invalid protocol data".
std::string formatUtcTimestamp(int64_t unixMillis);

}  // namespace qb

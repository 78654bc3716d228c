/*
 * Checks the crypto toolbox against published known answers and against its own error rules:
 * hashes, HMAC, HKDF and PBKDF2 by digest vectors; AES-256-GCM in both the plain and the keyed
 * form; ECDH agreement against OpenSSL's own derivation; DER length and integer forms; Base64
 * through its lenient and canonical decoders; hex; constant-time comparison; and UTC timestamps.
 * Small helpers turn hex text into bytes and back. failureOf reduces a throwing call to its
 * message, so each refusal is compared with kInvalidProtocolData or kCryptographyFailed. Cases are
 * tables walked in loops, with SCOPED_TRACE or streamed values naming the failing row.
 */
#include "crypto/crypto.h"
#include "failure_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

namespace qb {
namespace {

// Reads pairs of hex digits in either case into bytes. The loop stops when fewer than two digits
// remain, so a trailing odd digit is dropped and empty text gives empty Bytes, which the vectors
// use for empty plaintext and AAD.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Takes any container with data() and size(), so both Bytes and SecretBytes results can be
// compared as upper-case text.
template <class Container>
std::string toHex(const Container& bytes) {
    return hexUpper(ByteView(bytes.data(), bytes.size()));
}

// The vectors are written in lower case while hexUpper emits upper case, so every expectation
// passes through this before comparison.
std::string upper(std::string_view hex) {
    std::string out(hex);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

using testing::failureOf;

// Used after every refused AES-GCM call, because a failure must leave the output all zeros even
// when the buffer was prefilled with 0xAA.
bool allZero(ByteView bytes) {
    for (const uint8_t b : bytes) {
        if (b != 0)
            return false;
    }
    return true;
}

TEST(HashTest, KnownAnswersAndEmptyKeyMeansSha256) {
    struct Case {
        Bytes key;
        std::string data;
        const char* expected;
    };
    const Case cases[] = {
        // FIPS 180-4 "abc": an empty key gives the plain digest.
        {{}, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
        {Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Checks the first case's expectation against plain SHA-256 too, so the empty-key HMAC in the
    // loop is shown to equal the bare digest.
    EXPECT_EQ(toHex(sha256(asBytes("abc"))), upper(cases[0].expected));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(toHex(hmacSha256(c.key, asBytes(c.data))), upper(c.expected));
        // HmacSha256Key requires a non-empty key, so the empty-key case is checked only through
        // the free function.
        if (c.key.empty())
            continue;
        // The keyed context gives the same MAC on every reuse and over split input.
        HmacSha256Key keyed(c.key);
        const ByteView whole = asBytes(c.data);
        // Splitting after three bytes, for example "Hi There" into "Hi " and "There", shows that
        // the parts are fed in order as one message.
        const ByteView parts[] = {whole.first(3), whole.subspan(3)};
        EXPECT_EQ(toHex(keyed.mac(whole)), upper(c.expected));
        EXPECT_EQ(toHex(keyed.mac(parts)), upper(c.expected));
    }
}

TEST(HkdfTest, Rfc5869TestCase1) {
    const Bytes ikm(22, 0x0b);
    const Bytes salt = fromHex("000102030405060708090a0b0c");
    const Bytes info = fromHex("f0f1f2f3f4f5f6f7f8f9");
    // The PRK is checked on its own first, so a mismatch in expand cannot be mistaken for one in
    // extract.
    const SecretBytes prk = hkdfExtract(salt, ikm);
    EXPECT_EQ(toHex(prk),
              upper("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    // The first 32 bytes of the 42-byte OKM.
    EXPECT_EQ(toHex(hkdfExpand32(prk, info)),
              upper("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

TEST(Pbkdf2Test, KnownAnswersAndIterationBounds) {
    struct Case {
        uint64_t iterations;
        const char* expected;
    };
    const Case cases[] = {
        {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    // All three vectors use the password "password" and the salt "salt", so the rows differ only
    // in iteration count.
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(pbkdf2Sha256(asBytes("password"), asBytes("salt"), c.iterations)),
                  upper(c.expected));
    }
    // Zero and 2^31 sit just outside the accepted range of 1 to 2^31-1, and both must be refused
    // as protocol errors.
    for (const uint64_t bad : {uint64_t{0}, uint64_t{1} << 31}) {
        EXPECT_EQ(failureOf([&] { pbkdf2Sha256(asBytes("password"), asBytes("salt"), bad); }),
                  kInvalidProtocolData);
    }
}

// AES-256-GCM vectors of McGrew and Viega's GCM paper (test cases 13 and 16, 256-bit keys).
struct GcmVector {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};
// The first vector has empty plaintext and AAD, so only its tag is compared. The second has 60
// bytes of plaintext, which is not a multiple of the 16-byte block, and 20 bytes of AAD.
const GcmVector kGcmVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b"
     "5"
     "25b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
     "8838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, KnownAnswersBothDirectionsPlainAndKeyed) {
    for (const GcmVector& v : kGcmVectors) {
        const Bytes key = fromHex(v.key), nonce = fromHex(v.nonce), aad = fromHex(v.aad);
        const Bytes plaintext = fromHex(v.plaintext);
        Bytes ciphertext(plaintext.size()), tag(kAesGcmTagSize);
        // Encrypting and then decrypting with the free function checks both directions against the
        // same vector before the keyed form is tried.
        aesGcm(true, key, nonce, plaintext, aad, tag, ciphertext);
        EXPECT_EQ(toHex(ciphertext), upper(v.ciphertext));
        EXPECT_EQ(toHex(tag), upper(v.tag));

        Bytes decrypted(ciphertext.size());
        aesGcm(false, key, nonce, ciphertext, aad, tag, decrypted);
        EXPECT_EQ(decrypted, plaintext);

        // One keyed context, in place, both directions in turn.
        AesGcmKey keyed(key);
        Bytes buffer = plaintext, keyedTag(kAesGcmTagSize);
        // Input and output are the same buffer, the one overlap aesGcm allows. The tag written
        // here is then fed back for the decryption.
        keyed.apply(true, nonce, buffer, aad, keyedTag, buffer);
        EXPECT_EQ(toHex(buffer), upper(v.ciphertext));
        EXPECT_EQ(keyedTag, tag);
        keyed.apply(false, nonce, buffer, aad, keyedTag, buffer);
        EXPECT_EQ(buffer, plaintext);
    }
}

TEST(AesGcmTest, RejectedDecryptionZeroesOutputAndKeyStaysUsable) {
    const GcmVector& v = kGcmVectors[1];
    const Bytes key = fromHex(v.key), nonce = fromHex(v.nonce), aad = fromHex(v.aad);
    const Bytes ciphertext = fromHex(v.ciphertext), tag = fromHex(v.tag);
    struct Case {
        const char* name;
        size_t nonceFlip, ciphertextFlip, aadFlip, tagFlip;  // byte index to flip, or npos
    };
    // npos marks a field left intact, so each row flips exactly one bit in exactly one input.
    constexpr size_t no = std::string::npos;
    const Case cases[] = {
        {"tag", no, no, no, 15},
        {"ciphertext", no, 0, no, no},
        {"aad", no, no, 19, no},
        {"nonce", 11, no, no, no},
    };
    // One keyed object is shared by all rows, so each refusal is followed by a genuine decryption
    // on that same object.
    AesGcmKey keyed(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies per row keep each flipped bit from leaking into the next case.
        Bytes n = nonce, ct = ciphertext, a = aad, t = tag;
        if (c.nonceFlip != no)
            n[c.nonceFlip] ^= 1;
        if (c.ciphertextFlip != no)
            ct[c.ciphertextFlip] ^= 1;
        if (c.aadFlip != no)
            a[c.aadFlip] ^= 1;
        if (c.tagFlip != no)
            t[c.tagFlip] ^= 1;
        // Prefilled with 0xAA so that the zero check proves the output was overwritten on failure.
        Bytes out(ct.size(), 0xAA);
        EXPECT_EQ(failureOf([&] { aesGcm(false, key, n, ct, a, t, out); }), kCryptographyFailed);
        EXPECT_TRUE(allZero(out));
        Bytes keyedOut(ct.size(), 0xAA);
        EXPECT_EQ(failureOf([&] { keyed.apply(false, n, ct, a, t, keyedOut); }),
                  kCryptographyFailed);
        EXPECT_TRUE(allZero(keyedOut));
        // A rejected message does not disturb the next one.
        Bytes good(ciphertext.size());
        // tag is const, while apply takes a mutable span for the tag, so a copy is passed.
        Bytes goodTag = tag;
        keyed.apply(false, nonce, ciphertext, aad, goodTag, good);
        EXPECT_EQ(toHex(good), upper(v.plaintext));
    }
}

TEST(AesGcmTest, WrongSizesAreProtocolErrors) {
    struct Case {
        size_t key, nonce, tag, input, output;
    };
    // Each row moves one size just below or above its required value (key 32, nonce 12, tag 16,
    // output equal to the 8-byte input), and both directions are tried.
    const Case cases[] = {
        {31, 12, 16, 8, 8}, {33, 12, 16, 8, 8}, {32, 11, 16, 8, 8}, {32, 13, 16, 8, 8},
        {32, 12, 15, 8, 8}, {32, 12, 17, 8, 8}, {32, 12, 16, 8, 7}, {32, 12, 16, 8, 9},
    };
    for (const Case& c : cases) {
        for (const bool encrypt : {true, false}) {
            const Bytes key(c.key, 1), nonce(c.nonce, 2), input(c.input, 3);
            Bytes tag(c.tag, 4), out(c.output, 0xAA);
            EXPECT_EQ(failureOf([&] { aesGcm(encrypt, key, nonce, input, {}, tag, out); }),
                      kInvalidProtocolData)
                << c.key << "/" << c.nonce << "/" << c.tag << "/" << c.output;
            // Even a size error, raised before any cipher work, must leave the output zeroed.
            EXPECT_TRUE(allZero(out));
        }
    }
    // The keyed form checks the key size at construction, before any message is processed.
    EXPECT_EQ(failureOf([] { AesGcmKey key(Bytes(16, 1)); }), kInvalidProtocolData);
}

// Returns the parsed key only when d2i_PUBKEY consumed every byte, so data trailing a valid SPKI
// counts as a parse failure.
EVP_PKEY* parsePublicKey(ByteView der) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    return p == der.data() + der.size() ? key : nullptr;
}

TEST(EcdhTest, BothSidesDeriveTheBigEndianXCoordinate) {
    const EcdhKeyPair a = ecdhGenerate();
    const EcdhKeyPair b = ecdhGenerate();
    ASSERT_EQ(a.publicSpki.size(), kP256SpkiSize);
    EXPECT_TRUE(std::equal(p256SpkiPrefix.begin(), p256SpkiPrefix.end(), a.publicSpki.begin()));
    // Two independent key pairs must differ, which shows that each generation draws fresh
    // randomness.
    EXPECT_NE(a.publicSpki, b.publicSpki);

    const SecretBytes ab = ecdhAgree(a.privateKey.get(), b.publicSpki);
    const SecretBytes ba = ecdhAgree(b.privateKey.get(), a.publicSpki);
    ASSERT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, ba);

    // The SPKI is genuine DER, and the secret is what OpenSSL derives from that DER directly.
    const EvpPkeyPtr peer(parsePublicKey(b.publicSpki));
    ASSERT_TRUE(peer);
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(peer.get(), &der);
    ASSERT_GT(derLength, 0);
    EXPECT_EQ(Bytes(der, der + derLength), b.publicSpki);
    OPENSSL_free(der);
    // Deriving through the raw EVP interface gives an independent reference, so ecdhAgree must
    // return exactly the 32 bytes the library derives.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, a.privateKey.get(), nullptr);
    ASSERT_NE(ctx, nullptr);
    Bytes direct(32);
    size_t length = direct.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, direct.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(SecretBytes(direct.begin(), direct.end()), ab);
}

TEST(EcdhTest, RefusesMalformedPeerKeys) {
    const EcdhKeyPair own = ecdhGenerate();
    const Bytes peer = ecdhGenerate().publicSpki;
    const auto agree = [&](const Bytes& key) {
        return failureOf([&] { ecdhAgree(own.privateKey.get(), key); });
    };
    // A key one byte short (90) or one byte long (92) must fail the size check before any prefix
    // or curve work.
    Bytes shorter(peer.begin(), peer.end() - 1);
    Bytes longer = peer;
    longer.push_back(0);
    EXPECT_EQ(agree(shorter), kInvalidProtocolData);
    EXPECT_EQ(agree(longer), kInvalidProtocolData);
    // Flipping one bit in each of the 27 prefix bytes in turn shows that every prefix byte takes
    // part in the comparison.
    for (size_t i = 0; i < p256SpkiPrefix.size(); ++i) {
        Bytes flipped = peer;
        flipped[i] ^= 0x01;
        EXPECT_EQ(agree(flipped), kInvalidProtocolData) << "prefix byte " << i;
    }
    // A point off the curve passes the prefix check and is refused by the library.
    Bytes offCurve = peer;
    // Changes only the last byte of Y, so the size and prefix checks pass and only the library's
    // curve check can refuse the key.
    offCurve.back() ^= 0x01;
    EXPECT_EQ(agree(offCurve), kCryptographyFailed);
}

TEST(DerTest, LengthForms) {
    struct Case {
        size_t contentSize;
        const char* header;  // tag and length bytes; nullptr: refused
    };
    // 127 is the largest short-form length. 128 to 255 take 0x81 and one length byte, 256 to 65535
    // take 0x82 and two, and 65536 is refused.
    const Case cases[] = {
        {0, "0400"},       {127, "047F"},       {128, "048180"},  {255, "0481FF"},
        {256, "04820100"}, {65535, "0482FFFF"}, {65536, nullptr},
    };
    for (const Case& c : cases) {
        const Bytes content(c.contentSize, 0x5A);
        if (c.header == nullptr) {
            EXPECT_EQ(failureOf([&] { derTlv(0x04, content); }), kInvalidProtocolData);
            continue;
        }
        const Bytes out = derTlv(0x04, content);
        // The header text holds two hex digits per byte, so "048180" means a three-byte header
        // before the content.
        const size_t headerSize = std::string_view(c.header).size() / 2;
        ASSERT_EQ(out.size(), headerSize + c.contentSize) << c.contentSize;
        EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + static_cast<long>(headerSize))), c.header);
        EXPECT_TRUE(std::equal(content.begin(), content.end(),
                               out.begin() + static_cast<long>(headerSize)));
    }
}

TEST(DerTest, UnsignedIntegersAreMinimal) {
    struct Case {
        const char* magnitude;
        const char* expected;
    };
    // For example, 80 has its top bit set, so a 00 is put back and the result is 02 02 00 80.
    // 00007F loses both leading zeros and needs no 00, giving 02 01 7F.
    const Case cases[] = {
        {"01", "020101"},       {"7F", "02017F"},     {"80", "02020080"},
        {"FF01", "020300FF01"}, {"00007F", "02017F"}, {"000080", "02020080"},
        {"", "020100"},         {"0000", "020100"},   {"010001", "0203010001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(derUnsignedInteger(fromHex(c.magnitude))), c.expected) << c.magnitude;
    }
}

TEST(Base64Test, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // These vectors cover all three remainders: one leftover byte gives two "=", two leftover
    // bytes give one, and none gives no padding.
    for (const auto& [plain, encoded] : cases)
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
}

TEST(Base64Test, DecodeRules) {
    struct Case {
        const char* text;
        size_t maxBytes;
        std::optional<std::string> expectedHex;  // nullopt: refused
    };
    // The bound applies to the decoded size: "Zm9v" decodes to three bytes, so a maxBytes of 3
    // passes while 2 or 0 is refused. "Zm9vZ" leaves one 6-bit character, too few bits for a byte.
    const Case cases[] = {
        {"Zm9vYmFy", 6, "666F6F626172"},
        {"Zg==", 1, "66"},
        {"Zg=", 1, "66"},   // partial padding
        {"Zg", 1, "66"},    // no padding
        {"Zh==", 1, "66"},  // unused trailing bits are ignored by the lenient decoder
        {"-_-_", 3, "FBFFBF"},
        {"+/+/", 3, "FBFFBF"},
        {"-_8", 2, "FBFF"},  // URL-safe without padding
        {"Zm9v", 3, "666F6F"},
        {"Zm9v", 2, std::nullopt},  // one byte over the bound
        {"", 10, std::nullopt},
        {"====", 10, std::nullopt},  // decodes to nothing
        {"Z", 10, std::nullopt},
        {"Zm9vZ", 10, std::nullopt},
        {"Zg===", 10, std::nullopt},
        {"Z===", 10, std::nullopt},
        {"Z=g=", 10, std::nullopt},
        {"Zg==Zg==", 10, std::nullopt},
        {"Zm9v\n", 10, std::nullopt},
        {"Zm 9v", 10, std::nullopt},
        {"Zm9v*", 10, std::nullopt},
        {"Zm9v", 0, std::nullopt},
    };
    // base64DecodeSecret is compared only on accepted inputs; refusals are checked through
    // base64Decode alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expectedHex) {
            EXPECT_EQ(toHex(base64Decode(c.text, c.maxBytes)), *c.expectedHex);
            EXPECT_EQ(toHex(base64DecodeSecret(c.text, c.maxBytes)), *c.expectedHex);
        } else {
            EXPECT_EQ(failureOf([&] { base64Decode(c.text, c.maxBytes); }), kInvalidProtocolData);
        }
    }
}

TEST(Base64Test, RoundTripsAndCanonicalForm) {
    // Sizes 1 to 40 cover every remainder modulo 3 many times, and a maxBytes equal to the size
    // tests the bound at its exact limit.
    for (size_t size = 1; size <= 40; ++size) {
        const Bytes data = randomBytes(size);
        const std::string encoded = base64Encode(data);
        EXPECT_EQ(base64Decode(encoded, size), data);
        EXPECT_EQ(base64DecodeCanonical(encoded, size), data);
        // The URL-safe form without padding decodes to the same bytes.
        std::string urlSafe = encoded;
        while (!urlSafe.empty() && urlSafe.back() == '=')
            urlSafe.pop_back();
        // Maps '+' to '-' and '/' to '_', leaving every other character as it is.
        for (char& c : urlSafe)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        EXPECT_EQ(base64Decode(urlSafe, size), data);
    }
    // Each text is accepted by the lenient decoder but refused here: missing or partial padding,
    // non-zero unused bits, or the URL-safe alphabet.
    for (const char* nonCanonical : {"Zg", "Zg=", "Zh==", "-_-_", "Zm9vYmE"}) {
        EXPECT_EQ(failureOf([&] { base64DecodeCanonical(nonCanonical, 10); }), kInvalidProtocolData)
            << nonCanonical;
    }
}

TEST(EncodingTest, HexAndConstantTimeEquality) {
    EXPECT_EQ(hexUpper(fromHex("00ab7fff10")), "00AB7FFF10");
    EXPECT_EQ(hexUpper({}), "");
    EXPECT_TRUE(constantTimeEquals(fromHex("0102"), fromHex("0102")));
    EXPECT_FALSE(constantTimeEquals(fromHex("0102"), fromHex("0103")));
    // Different lengths give false even though the shorter view is a prefix of the longer one.
    EXPECT_FALSE(constantTimeEquals(fromHex("0102"), fromHex("010200")));
    EXPECT_TRUE(constantTimeEquals({}, {}));
}

TEST(RandomTest, DrawsDiffer) {
    const Bytes a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two 32-byte draws would be equal only by a 1-in-2^256 coincidence, so inequality is a sound
    // check.
    EXPECT_NE(a, b);
    // A zero count gives an empty result rather than a failure.
    EXPECT_TRUE(randomBytes(0).empty());
}

TEST(TimestampTest, ParseRules) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;  // nullopt: refused
    };
    // The accepted rows include both kinds of leap day (2000, divisible by 400, and 2024,
    // divisible by 4) and both ends of the range. 1900 is refused as a century year not divisible
    // by 400, and 1600-12-31T23:59:59 is one second before the lower bound.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-03-01T00:00:00Z", 951868800000},
        {"2000-03-01T00:00:00.123Z", 951868800000},  // the fraction is dropped
        {"2000-03-01T00:00:00.999999999+00:00", 951868800000},
        {"2000-03-01T00:00:00+00:00", 951868800000},
        {"2024-02-29T23:59:59Z", 1709251199000},
        {"2000-02-29T12:00:00Z", 951825600000},
        {"1601-01-01T00:00:00Z", -11644473600000},
        {"9999-12-31T23:59:59Z", 253402300799000},
        {"2000-03-01T00:00:00+01:00", std::nullopt},
        {"2000-03-01T00:00:00-00:00", std::nullopt},
        {"2000-03-01T00:00:00z", std::nullopt},
        {"2000-03-01T00:00:00.Z", std::nullopt},  // a bare decimal point
        {"2000-03-01T00:00:00", std::nullopt},
        {"2000-03-01T00:00:00Z ", std::nullopt},
        {"2000-03-01T00:00:00ZZ", std::nullopt},
        {"2000-03-01t00:00:00Z", std::nullopt},
        {"2000-03-01 00:00:00Z", std::nullopt},
        {"2000-3-01T00:00:00Z", std::nullopt},
        {"2000-03-01T00:00:0aZ", std::nullopt},
        {"2000-03-+1T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-01T00:00:00Z", std::nullopt},
        {"2024-01-00T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T23:60:00Z", std::nullopt},
        {"2024-01-01T23:59:60Z", std::nullopt},
        {"1600-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(parseUtcTimestamp(c.text), *c.expected);
        } else {
            EXPECT_EQ(failureOf([&] { parseUtcTimestamp(c.text); }), kInvalidProtocolData);
        }
    }
}

TEST(TimestampTest, FormatsWithMillisecondsAndParsesBack) {
    EXPECT_EQ(formatUtcTimestamp(0), "1970-01-01T00:00:00.000+00:00");
    EXPECT_EQ(formatUtcTimestamp(951868800123), "2000-03-01T00:00:00.123+00:00");
    // The two lower and upper limits of the accepted range format without error.
    EXPECT_EQ(formatUtcTimestamp(-11644473600000), "1601-01-01T00:00:00.000+00:00");
    EXPECT_EQ(formatUtcTimestamp(253402300799999), "9999-12-31T23:59:59.999+00:00");
    // Negative times fall in the earlier second: -1 ms is the last millisecond of 1969.
    EXPECT_EQ(formatUtcTimestamp(-1), "1969-12-31T23:59:59.999+00:00");
    // Each value is one millisecond beyond an end of the accepted range.
    for (const int64_t outside : {int64_t{-11644473600001}, int64_t{253402300800000}}) {
        EXPECT_EQ(failureOf([&] { formatUtcTimestamp(outside); }), kInvalidProtocolData);
    }
    for (const int64_t millis : {int64_t{1709251199999}, int64_t{-1}, int64_t{4102444800500}}) {
        // Floors to the whole second, also for negative values. -1 % 1000 is -1 in C++, so (-1 +
        // 1000) % 1000 = 999 and -1 - 999 = -1000. For 1709251199999 the result is 1709251199000.
        const int64_t wholeSecond = millis - ((millis % 1000) + 1000) % 1000;
        EXPECT_EQ(parseUtcTimestamp(formatUtcTimestamp(millis)), wholeSecond) << millis;
    }
}

}  // namespace
}  // namespace qb

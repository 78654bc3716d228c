/*
 * Tests the proof check with requests built exactly as a viewer builds them. A statement JSON,
 * with optional per-member edits, is AES-GCM encrypted under a fresh key and AAD that binds
 * challenge, locator and fingerprint. The key is OAEP-encrypted to the identity's public key, and
 * everything is wrapped in a request. A table test applies one mutation per case to an otherwise
 * valid proof. Further tests cover the optional outputs, the password rules, the real clock and
 * exceptions.
 */
#include "runtime/request_authentication.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "crypto/crypto.h"

namespace qb {
namespace {

// A fixed clock in the middle of a second: whole seconds round toward zero.
constexpr int64_t kNowMillis = 1700000000500;
// The whole second that kNowMillis falls in.
constexpr int64_t kNowSeconds = 1700000000;
// Written with a dash, which the check drops before binding.
constexpr std::string_view kHostLocator = "QB7K-4M2P";
// 64 upper-case hexadecimal digits, the only form the commitment check accepts.
constexpr const char* kCommitment =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The generated identity the runtime uses; generation and 600,000 PBKDF2 iterations are slow, so
// one serves every test in the process.
const Identity& hostIdentity() {
    // Built on first use and shared by every later test.
    static const Identity identity;
    return identity;
}

// An identity with a chosen password (and a cheap iteration count) over one shared RSA key, to put
// the password rules to the test with passwords that match.
class PasswordIdentity : public Identity {
public:
    // 1000 iterations keeps each per-case identity cheap to derive.
    explicit PasswordIdentity(const std::string& password)
        : Identity(sharedKey(), SecretString(password), 1000) {}

private:
    static EvpPkeyPtr sharedKey() {
        // The key is generated once and kept. Each call adds a reference before wrapping, so
        // releasing a returned owner leaves the shared key alive.
        static EVP_PKEY* const key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        EVP_PKEY_up_ref(key);
        return EvpPkeyPtr(key);
    }
};

// The statement, its encryption and the request, exactly as a viewer builds them.
struct Proof {
    std::string challengeId = "ch-7f3a";
    std::string challengeNonce = "Nz9_x.Q+=";
    std::string locator = "QB7K4M2P";  // as the viewer binds it: without dashes
    int64_t createdUnixSeconds = kNowSeconds;
    std::string clientNonce = "cn-01";
    std::optional<std::string> password;  // default: the identity's
    // Raw JSON values replacing, adding (a value) or removing (nullopt) statement members.
    std::map<std::string, std::optional<std::string>> statementEdits;
    // When set, these bytes are encrypted instead of the generated statement.
    std::optional<std::string> rawPlaintext;
    // Flips the top bit of the tag's first byte after encryption.
    bool flipTag = false;
};

Json parsed(const std::string& text) {
    return parseJson(text);
}

EvpPkeyPtr publicKeyOf(const Identity& identity) {
    // The SPKI is base64 DER, parsed back into a public key.
    const Bytes der = base64Decode(identity.publicKeySpki(), 4096);
    const unsigned char* p = der.data();
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Bytes oaepEncrypt(const Identity& identity, ByteView plaintext) {
    const EvpPkeyPtr key = publicKeyOf(identity);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    // 512 bytes holds the output of RSA keys up to 4096 bits; length goes in as the capacity and
    // comes back as the size written.
    Bytes out(512);
    size_t length = out.size();
    // OAEP padding with SHA-256 as both the hash and the MGF1 hash.
    const bool ok =
        ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr) == 1 &&
        EVP_PKEY_encrypt(ctx, out.data(), &length, plaintext.data(), plaintext.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A failure is recorded but not thrown, so the test goes on with whatever was written.
    EXPECT_TRUE(ok);
    out.resize(length);
    return out;
}

// The defaults form a valid statement; requestedCapabilities 15 matches the 15 in buildRequest's
// request.
std::string statementText(const Identity& identity, const Proof& proof) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"challengeId", quoteJson(proof.challengeId)},
        {"challengeNonce", quoteJson(proof.challengeNonce)},
        {"hostLocator", quoteJson(proof.locator)},
        {"hostKeyFingerprint", quoteJson(identity.fingerprint())},
        {"requestedCapabilities", "15"},
        {"createdUnixSeconds", std::to_string(proof.createdUnixSeconds)},
        {"clientNonce", quoteJson(proof.clientNonce)},
        {"password", quoteJson(proof.password.value_or(identity.password()))},
        {"operatorKeyCommitment", quoteJson(kCommitment)},
        {"sessionContinuity", "true"},
    };
    // A present key with nullopt is erased, a present key with a value is replaced, an absent key
    // with a value is appended, and an absent key with nullopt does nothing; appended keys follow
    // the map's sorted order.
    for (const auto& edit : proof.statementEdits) {
        const std::string& key = edit.first;
        const std::optional<std::string>& value = edit.second;
        auto it = std::find_if(members.begin(), members.end(),
                               [&key](const auto& m) { return m.first == key; });
        if (it != members.end() && !value) {
            members.erase(it);
        } else if (it != members.end()) {
            it->second = *value;
        } else if (value) {
            members.emplace_back(key, *value);
        }
    }
    // The JSON is built by hand so raw values such as "\"1\"" or null go in verbatim.
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1)
            out += ',';
        out += quoteJson(key) + ':' + value;
    }
    return out + '}';
}

Json buildRequest(const Identity& identity, const Proof& proof) {
    const std::string plaintext = proof.rawPlaintext.value_or(statementText(identity, proof));
    // Same layout as the host's AAD. The viewer's locator goes in, so a different one fails the
    // tag against the host's own.
    const std::string aad = "Quillbeam-Unattended-Authentication-v1\n" + proof.challengeId + "\n" +
                            proof.challengeNonce + "\n" + proof.locator + "\n" +
                            identity.fingerprint();
    // A 32-byte key and a 12-byte nonce, with a 16-byte tag below.
    const Bytes contentKey = randomBytes(32), nonce = randomBytes(12);
    Bytes ciphertext(plaintext.size()), tag(16);
    aesGcm(true, contentKey, nonce, asBytes(plaintext), asBytes(aad), tag, ciphertext);
    if (proof.flipTag)
        tag[0] ^= 0x80;

    // The outer challenge values come from the same Proof as the AAD, so edits to them reach both
    // places.
    const std::string outer =
        "{\"hostKeyFingerprint\":" + quoteJson(identity.fingerprint()) +
        ",\"challengeId\":" + quoteJson(proof.challengeId) +
        ",\"challengeNonce\":" + quoteJson(proof.challengeNonce) +
        ",\"encryptedKey\":" + quoteJson(base64Encode(oaepEncrypt(identity, contentKey))) +
        ",\"nonce\":" + quoteJson(base64Encode(nonce)) +
        ",\"authenticationTag\":" + quoteJson(base64Encode(tag)) +
        ",\"ciphertext\":" + quoteJson(base64Encode(ciphertext)) + "}";
    // The request's requestedCapabilities must equal the statement's 15.
    return parsed(
        "{\"requestId\":\"r-1\",\"requestedCapabilities\":15,"
        "\"unattendedAuthentication\":" +
        outer + "}");
}

Json& outerOf(Json& request) {
    // at() throws when the member is absent, so only requests still carrying a proof may be
    // passed.
    return request.members.at("unattendedAuthentication");
}

Json stringValue(const std::string& text) {
    // Quoting through quoteJson and parsing yields a JSON string value.
    return parsed(quoteJson(text));
}

struct Case {
    const char* name;
    std::function<void(Proof&)> editProof;
    std::function<void(Json&)> editRequest;
    bool expected;
};

void noProofEdit(Proof&) {}
void noRequestEdit(Json&) {}

// Each case changes one thing in a valid proof, either before encryption (Proof) or after (the
// request JSON).
TEST(RequestAuthenticationTest, EveryCheckRefusesItsMutation) {
    const Identity& identity = hostIdentity();
    // Created values of 1699999880 and 1700000120 pass, while 121 s off fails. A null
    // directDiscoveryProof passes because has() skips nulls, but null service members refuse. The
    // 3100-character padding makes the ciphertext at least 3100 bytes, at least 4136 base64
    // characters, over the 4096 limit.
    const Case cases[] = {
        {"valid", noProofEdit, noRequestEdit, true},
        {"120 s old", [](Proof& p) { p.createdUnixSeconds = kNowSeconds - 120; }, noRequestEdit,
         true},
        {"120 s ahead", [](Proof& p) { p.createdUnixSeconds = kNowSeconds + 120; }, noRequestEdit,
         true},
        {"121 s old", [](Proof& p) { p.createdUnixSeconds = kNowSeconds - 121; }, noRequestEdit,
         false},
        {"121 s ahead", [](Proof& p) { p.createdUnixSeconds = kNowSeconds + 121; }, noRequestEdit,
         false},
        {"null directDiscoveryProof", noProofEdit,
         [](Json& r) { r.members["directDiscoveryProof"] = Json{}; }, true},
        {"directDiscoveryProof", noProofEdit,
         [](Json& r) { r.members["directDiscoveryProof"] = stringValue("x"); }, false},
        {"null serviceBinding", noProofEdit, [](Json& r) { r.members["serviceBinding"] = Json{}; },
         false},
        {"serviceChallenge", noProofEdit,
         [](Json& r) { r.members["serviceChallenge"] = stringValue("x"); }, false},
        {"null serviceBinding in proof", noProofEdit,
         [](Json& r) { outerOf(r).members["serviceBinding"] = Json{}; }, false},
        {"null serviceChallenge in proof", noProofEdit,
         [](Json& r) { outerOf(r).members["serviceChallenge"] = Json{}; }, false},
        {"no proof", noProofEdit, [](Json& r) { r.members.erase("unattendedAuthentication"); },
         false},
        {"other locator", [](Proof& p) { p.locator = "QB7K4M2Q"; }, noRequestEdit, false},
        {"statement names other locator",
         [](Proof& p) { p.statementEdits["hostLocator"] = "\"QB7K4M2Q\""; }, noRequestEdit, false},
        {"tag flipped", [](Proof& p) { p.flipTag = true; }, noRequestEdit, false},
        {"wrong fingerprint", noProofEdit,
         [](Json& r) {
             // Same length as a real fingerprint, so only the value differs.
             outerOf(r).members["hostKeyFingerprint"] = stringValue(std::string(64, 'A'));
         },
         false},
        {"statement names wrong fingerprint",
         [](Proof& p) {
             // Only the encrypted statement changes; the outer fingerprint stays right, so the
             // inner comparison must catch it.
             p.statementEdits["hostKeyFingerprint"] = '"' + std::string(64, 'A') + '"';
         },
         noRequestEdit, false},
        {"wrong capabilities", noProofEdit,
         [](Json& r) { r.members["requestedCapabilities"] = parsed("7"); }, false},
        {"request without capabilities", noProofEdit,
         [](Json& r) { r.members.erase("requestedCapabilities"); }, false},
        {"empty clientNonce", [](Proof& p) { p.clientNonce = ""; }, noRequestEdit, false},
        {"no clientNonce", [](Proof& p) { p.statementEdits["clientNonce"] = std::nullopt; },
         noRequestEdit, false},
        {"statement names other challenge",
         [](Proof& p) { p.statementEdits["challengeId"] = "\"ch-other\""; }, noRequestEdit, false},
        {"challenge ID not a token", [](Proof& p) { p.challengeId = "ch 7f3a"; }, noRequestEdit,
         false},
        {"wrong password",
         [](Proof& p) {
             std::string other = hostIdentity().password();
             // Changes only the last character, keeping the length and character rules satisfied
             // so that only the verifier comparison fails.
             other.back() = other.back() == 'A' ? 'B' : 'A';
             p.password = other;
         },
         noRequestEdit, false},
        {"created as text", [](Proof& p) { p.statementEdits["createdUnixSeconds"] = "\"1\""; },
         noRequestEdit, false},
        {"nonce of 11 bytes", noProofEdit,
         [](Json& r) { outerOf(r).members["nonce"] = stringValue(base64Encode(randomBytes(11))); },
         false},
        {"ciphertext above 4096 characters",
         [](Proof& p) { p.statementEdits["padding"] = '"' + std::string(3100, 'x') + '"'; },
         noRequestEdit, false},
        {"plaintext not JSON", [](Proof& p) { p.rawPlaintext = "{\"challengeId\":"; },
         noRequestEdit, false},
        {"request not an object", noProofEdit, [](Json& r) { r = parsed("[1]"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Proof per case keeps one case's edits out of the next.
        Proof proof;
        c.editProof(proof);
        Json request = buildRequest(identity, proof);
        c.editRequest(request);
        // Every case is judged at the fixed clock, so the time-window cases are exact.
        EXPECT_EQ(verifyUnattendedAuthenticationAt(kNowMillis, identity, request, kHostLocator),
                  c.expected);
    }
}

TEST(RequestAuthenticationTest, ProofsAgainstTheRealClockWork) {
    Proof proof;
    // Taken from the real clock, so the statement falls inside the window of the call below.
    proof.createdUnixSeconds = unixMillisNow() / 1000;
    EXPECT_TRUE(verifyUnattendedAuthentication(hostIdentity(), buildRequest(hostIdentity(), proof),
                                               kHostLocator));
}

TEST(RequestAuthenticationTest, CommitmentAndContinuityOutputs) {
    // 15 units of printable ASCII, within the password rules.
    const PasswordIdentity identity("Qm#output-tests");
    struct OutputCase {
        const char* name;
        std::optional<std::string> commitment;  // raw JSON; nullopt removes
        std::optional<std::string> continuity;  // raw JSON; nullopt removes
        bool askCommitment;
        bool askContinuity;
        bool expected;
        bool expectedContinuity;
    };
    // Only the first is valid: the second is lower case, the third one digit short.
    const std::string good = quoteJson(kCommitment);
    const std::string lower = quoteJson(std::string(64, 'a'));
    const std::string shortHex = quoteJson(std::string(63, 'A'));
    // The expected result and expectedContinuity differ: a non-boolean continuity fails only when
    // asked for, and a missing commitment passes when not asked.
    const OutputCase cases[] = {
        {"both present", good, "true", true, true, true, true},
        {"continuity false", good, "false", true, true, true, false},
        {"continuity absent", good, std::nullopt, true, true, true, false},
        {"continuity null", good, "null", true, true, true, false},
        {"continuity not boolean", good, "\"yes\"", true, true, false, false},
        {"continuity not boolean, not asked", good, "\"yes\"", true, false, true, false},
        {"commitment lower case", lower, "true", true, true, false, false},
        {"commitment 63 digits", shortHex, "true", true, true, false, false},
        {"commitment absent", std::nullopt, "true", true, true, false, false},
        {"commitment absent, not asked", std::nullopt, "true", false, true, true, true},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        Proof proof;
        // nullopt here removes the member from the statement.
        proof.statementEdits["operatorKeyCommitment"] = c.commitment;
        proof.statementEdits["sessionContinuity"] = c.continuity;
        const Json request = buildRequest(identity, proof);
        // Stale values from an earlier call never survive.
        std::string commitment = "stale";
        // Starts true, so a false result shows that the call reset or wrote it.
        bool continuity = true;
        EXPECT_EQ(verifyUnattendedAuthenticationAt(kNowMillis, identity, request, kHostLocator,
                                                   c.askCommitment ? &commitment : nullptr,
                                                   c.askContinuity ? &continuity : nullptr),
                  c.expected);
        if (c.askCommitment) {
            // A denied call leaves the reset empty string, not "stale".
            EXPECT_EQ(commitment, c.expected ? kCommitment : "");
        }
        if (c.askContinuity) {
            EXPECT_EQ(continuity, c.expectedContinuity);
        }
    }
}

TEST(RequestAuthenticationTest, PasswordRulesApplyEvenToMatchingPasswords) {
    struct PasswordCase {
        const char* name;
        std::string password;
        bool expected;
    };
    // The boundaries are 10 and 128 units ("Qm#" plus 125 letters) accepted and 9 and 129 refused.
    // U+0085 is a C1 control, while U+00A0 and the euro sign lie above 0xA0.
    const PasswordCase cases[] = {
        {"10 units", "Qm#AAAAAAA", true},
        {"9 units", "Qm#AAAAAA", false},
        {"128 units", "Qm#" + std::string(125, 'a'), true},
        {"129 units", "Qm#" + std::string(126, 'a'), false},
        {"tab", "Qm#AA\tAAAAA", false},
        {"DEL", "Qm#AAAAAAA\x7f", false},
        {"C1 control U+0085", "Qm#AAAAAAA\xc2\x85", false},
        {"no-break space U+00A0", "Qm#AAAAAAA\xc2\xa0", true},
        {"euro sign", "Qm#AAAAAA\xe2\x82\xac", true},
        // One character outside the BMP is two UTF-16 units: 8 + 2 = 10.
        {"surrogate pair counts twice", "Qm#AAAAA\xf0\x9f\x98\x80", true},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an identity with that very password, so the password always matches and
        // only the rules decide.
        const PasswordIdentity identity(c.password);
        // Proof{} leaves password unset, so the statement carries the identity's own.
        const Json request = buildRequest(identity, Proof{});
        EXPECT_EQ(verifyUnattendedAuthenticationAt(kNowMillis, identity, request, kHostLocator),
                  c.expected);
    }
}

TEST(RequestAuthenticationTest, NeverThrows) {
    class ThrowingIdentity : public PasswordIdentity {
    public:
        ThrowingIdentity() : PasswordIdentity("Qm#throwing") {}
        // Throws an int, not a std::exception, which only a catch-all handler catches.
        SecretBytes decrypt(ByteView) const override { throw 42; }
    };
    const ThrowingIdentity identity;
    const Json request = buildRequest(identity, Proof{});
    // The exception from decrypt must come back as false, not escape the noexcept call.
    EXPECT_FALSE(verifyUnattendedAuthenticationAt(kNowMillis, identity, request, kHostLocator));
}

}  // namespace
}  // namespace qb

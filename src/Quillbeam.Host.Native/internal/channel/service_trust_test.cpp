/*
 * Tests the pinned-service verification through its public calls: each test pins kHost to a fresh
 * test authority's anchor and serves revocation lists from a loopback HTTP server, then checks the
 * message verifyPinnedService throws for a host, leaf and list combination. The pinned list is
 * process-wide, so SetUp installs it before each test and TearDown empties it, keeping one test's
 * setting from leaking into the next.
 */
#include "channel/service_trust.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loopback_http_server.h"
#include "test_certificates.h"

namespace qb {
namespace {

using testing::LeafOptions;
using testing::LoopbackHttpServer;
using testing::TestCertificateAuthority;

constexpr const char* kHost = "broker.quillbeam.test";

class PinnedServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_trust::setPinnedServices({{kHost, authority.der()}});
        // The default leaf names this path, so every leaf built without another path passes
        // revocation against an empty list.
        crlServer.serve("/ca.crl", 200, authority.revocationList({}));
    }
    void TearDown() override { service_trust::setPinnedServices({}); }

    // Empty string means accepted; otherwise the fixed refusal message, so the tables can compare
    // outcomes as plain strings.
    static std::string verifyFailure(const std::string& host, const Bytes& leaf,
                                     const std::vector<Bytes>& further = {}) {
        try {
            verifyPinnedService(host, leaf, further);
            return "";
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
    }

    // A leaf for kHost whose revocation list is served at `crlPath` (empty: no distribution point).
    Bytes leafFor(const std::string& crlPath = "/ca.crl") const {
        LeafOptions options;
        options.dnsNames = {kHost};
        // No IP addresses, so the certificate carries only the DNS name under test.
        options.ipAddresses = {};
        if (!crlPath.empty())
            options.crlUrl = crlServer.url(crlPath);
        return authority.issue(options).der;
    }

    TestCertificateAuthority authority;
    LoopbackHttpServer crlServer;
};

TEST_F(PinnedServiceTest, HostNamesAreNormalised) {
    EXPECT_TRUE(isPinnedServiceHost("broker.quillbeam.test"));
    EXPECT_TRUE(isPinnedServiceHost("Broker.QUILLBEAM.test."));
    // Only one trailing dot is dropped, so two leave a name that matches nothing.
    EXPECT_FALSE(isPinnedServiceHost("broker.quillbeam.test.."));
    EXPECT_FALSE(isPinnedServiceHost("other.quillbeam.test"));
    // Emptying the list turns the path off, so even the formerly pinned name is no longer
    // recognised.
    service_trust::setPinnedServices({});
    EXPECT_FALSE(isPinnedServiceHost("broker.quillbeam.test"));
}

TEST_F(PinnedServiceTest, EachLeafRuleRefusesItsFault) {
    const std::string host = kHost;
    // Starts from a leaf that passes every rule and applies one change, so each failing case
    // isolates a single rule.
    const auto leaf = [&](auto change) {
        LeafOptions options;
        options.dnsNames = {host};
        options.ipAddresses = {};
        options.crlUrl = crlServer.url("/ca.crl");
        change(options);
        return authority.issue(options).der;
    };
    // A second authority whose leaf is otherwise well formed, so only the chain to the pinned
    // anchor can fail.
    TestCertificateAuthority stranger("Someone Else");
    LeafOptions strangerOptions;
    strangerOptions.dnsNames = {host};
    struct Case {
        const char* name;
        std::string verifyHost;
        Bytes leaf;
        std::string expected;
    } cases[] = {
        {"valid", host, leaf([](LeafOptions&) {}), ""},
        {"valid, host written with upper case and dot", "BROKER.quillbeam.test.",
         leaf([](LeafOptions&) {}), ""},
        {"not pinned", "other.quillbeam.test", leaf([](LeafOptions&) {}),
         "Unknown service identity"},
        {"no names", host, leaf([](LeafOptions& o) { o.dnsNames.clear(); }), "DNS SAN required"},
        {"one character off", host,
         leaf([](LeafOptions& o) { o.dnsNames = {"broker.quillbeam.tesu"}; }),
         "Exact service DNS SAN required"},
        {"authority as leaf", host, leaf([](LeafOptions& o) { o.certificateAuthority = true; }),
         "Service must present a leaf certificate"},
        {"client usage only", host, leaf([](LeafOptions& o) { o.serverAuthUsage = false; }),
         "Server authentication EKU required"},
        {"no usage", host, leaf([](LeafOptions& o) { o.extendedKeyUsage = false; }),
         "Server authentication EKU required"},
        {"other issuer", host, stranger.issue(strangerOptions).der,
         "Private service chain rejected"},
        {"not a certificate", host, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "Invalid protocol data"},
    };
    // Cases run in order with non-fatal checks, so every mismatch is reported with its name.
    for (const Case& c : cases) {
        EXPECT_EQ(verifyFailure(c.verifyHost, c.leaf), c.expected) << c.name;
    }
}

// Every certificate below the anchor is checked against the revocation list named by its
// distribution point; a status that cannot be learnt is a refusal.
TEST_F(PinnedServiceTest, RevocationStatusMustBeKnownAndGood) {
    TestCertificateAuthority stranger("Someone Else");
    // This leaf points at a list that names it, so it is both well formed and revoked.
    const Bytes revokedLeaf = leafFor("/revoking.crl");
    crlServer.serve("/revoking.crl", 200, authority.revocationList({leafFor(), revokedLeaf}));
    // The list revokes a different freshly issued leaf, so a leaf checked against it must still
    // pass.
    crlServer.serve("/other-revoked.crl", 200, authority.revocationList({leafFor()}));
    crlServer.serve("/expired.crl", 200, authority.revocationList({}, -60));
    crlServer.serve("/stranger.crl", 200, stranger.revocationList({}));
    crlServer.serve("/garbage.crl", 200, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    // A well-formed empty list with status 500: the body is not enough, the response must also
    // succeed.
    crlServer.serve("/error.crl", 500, authority.revocationList({}));
    // A port that refuses connections gives the "unreachable" case a distribution point that
    // cannot be fetched.
    testing::RefusingPort refusing;
    LeafOptions unreachable;
    unreachable.dnsNames = {kHost};
    unreachable.crlUrl = refusing.url("/ca.crl");
    const struct Case {
        const char* name;
        Bytes leaf;
        bool accepted;
    } cases[] = {
        {"empty list", leafFor(), true},
        {"list names other certificates", leafFor("/other-revoked.crl"), true},
        {"revoked", revokedLeaf, false},
        {"no distribution point", leafFor(""), false},
        {"list absent (404)", leafFor("/missing.crl"), false},
        {"server error", leafFor("/error.crl"), false},
        {"unreachable", authority.issue(unreachable).der, false},
        {"not a list", leafFor("/garbage.crl"), false},
        {"list expired", leafFor("/expired.crl"), false},
        {"list signed by another authority", leafFor("/stranger.crl"), false},
    };
    for (const Case& c : cases) {
        // Every refusal, whatever its cause, yields the same message, so only acceptance is
        // distinguished.
        EXPECT_EQ(verifyFailure(kHost, c.leaf), c.accepted ? "" : "Private service chain rejected")
            << c.name;
    }
}

// A list that never arrives is given up after the 5 s retrieval timeout, and the leaf refused.
TEST_F(PinnedServiceTest, RevocationListRetrievalTimesOut) {
    // The server accepts this request but never answers, so only the timeout can end the fetch.
    crlServer.hold("/slow.crl");
    const Bytes leaf = leafFor("/slow.crl");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(verifyFailure(kHost, leaf), "Private service chain rejected");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Bounds of 4.9 s to 8 s allow for scheduling slack around the 5 s limit.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
    // Shows the list was actually requested rather than refused before any fetch.
    EXPECT_GE(crlServer.requests(), 1);
}

}  // namespace
}  // namespace qb

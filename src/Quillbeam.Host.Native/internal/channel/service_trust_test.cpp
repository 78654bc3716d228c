#include "channel/service_trust.h"

#include <gtest/gtest.h>

#include <string>

#include "test_certificates.h"

namespace qb {
namespace {

using testing::LeafOptions;
using testing::TestCertificateAuthority;

class PinnedServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_trust::setPinnedServices({{"broker.quillbeam.test", authority.der()}});
    }
    void TearDown() override { service_trust::setPinnedServices({}); }

    static std::string verifyFailure(const std::string& host, const Bytes& leaf,
                                     const std::vector<Bytes>& further = {}) {
        try {
            verifyPinnedService(host, leaf, further);
            return "";
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
    }

    TestCertificateAuthority authority;
};

TEST_F(PinnedServiceTest, HostNamesAreNormalised) {
    EXPECT_TRUE(isPinnedServiceHost("broker.quillbeam.test"));
    EXPECT_TRUE(isPinnedServiceHost("Broker.QUILLBEAM.test."));
    EXPECT_FALSE(isPinnedServiceHost("broker.quillbeam.test.."));
    EXPECT_FALSE(isPinnedServiceHost("other.quillbeam.test"));
    service_trust::setPinnedServices({});
    EXPECT_FALSE(isPinnedServiceHost("broker.quillbeam.test"));
}

TEST_F(PinnedServiceTest, EachLeafRuleRefusesItsFault) {
    const std::string host = "broker.quillbeam.test";
    const auto leaf = [&](auto change) {
        LeafOptions options;
        options.dnsNames = {host};
        options.ipAddresses = {};
        change(options);
        return authority.issue(options).der;
    };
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
        {"valid, host written with upper case and dot", "BROKER.quillbeam.test.", leaf([](LeafOptions&) {}), ""},
        {"not pinned", "other.quillbeam.test", leaf([](LeafOptions&) {}), "Unknown service identity"},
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
        {"other issuer", host, stranger.issue(strangerOptions).der, "Private service chain rejected"},
        {"revocation cannot be checked", host,
         leaf([](LeafOptions& o) { o.crlDistributionPoint = true; }), "Private service chain rejected"},
        {"not a certificate", host, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "Invalid protocol data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyFailure(c.verifyHost, c.leaf), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qb

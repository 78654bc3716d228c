// Certificates for tests: a throw-away certificate authority that issues server certificates with
// chosen names, usages and constraints, so that trust checks can be shown to refuse each fault.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace qb::testing {

struct LeafOptions {
    std::vector<std::string> dnsNames{"localhost"};  // empty: no subject alternative names
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    bool serverAuthUsage = true;        // extended key usage serverAuth (else clientAuth only)
    bool extendedKeyUsage = true;       // include the extended key usage extension at all
    bool certificateAuthority = false;  // basic constraints CA:TRUE
    std::string crlUrl;                 // a CRL distribution point with this URI; empty: none
};

struct IssuedCertificate {
    Bytes der;
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "Quillbeam Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const Bytes& der() const { return der_; }
    std::string certificatePem() const;
    IssuedCertificate issue(const LeafOptions& options) const;
    // A DER certificate revocation list signed by this authority that lists the given certificates
    // (DER, issued by this authority). Issued an hour ago; its next update is `nextUpdateSeconds`
    // from now (negative: an expired list).
    Bytes revocationList(const std::vector<Bytes>& revoked,
                         long nextUpdateSeconds = 24 * 3600) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    Bytes der_;
};

}  // namespace qb::testing

// The HTTPS identity of qb-broker: a self-signed ECDSA P-256 certificate made in memory at start
// (its key never touches disk), or a certificate and key read from PEM files.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qb::broker {

class TlsIdentity {
public:
    // A new self-signed certificate for the names "localhost", 127.0.0.1 and ::1 plus `extraIps`
    // (numeric addresses the service listens on), valid from one hour ago for 30 days.
    static TlsIdentity generate(const std::vector<std::string>& extraIps);
    // Reads a PEM certificate and its PEM private key; throws std::runtime_error on failure.
    static TlsIdentity load(const std::string& certificateFile, const std::string& keyFile);

    TlsIdentity(TlsIdentity&&) noexcept;
    TlsIdentity& operator=(TlsIdentity&&) noexcept;
    ~TlsIdentity();

    // Installs certificate and key into a server context.
    void install(SSL_CTX* context) const;
    const std::string& certificatePem() const { return certificatePem_; }
    // SHA-256 of the certificate's DER, upper-case hex.
    const std::string& certificateSha256() const { return certificateSha256_; }

private:
    TlsIdentity() = default;
    void describe();

    X509* certificate_ = nullptr;
    EVP_PKEY* key_ = nullptr;  // freeing it clears the private key
    std::string certificatePem_;
    std::string certificateSha256_;
};

}  // namespace qb::broker

/*
 * Holds an X.509 certificate and its private key as OpenSSL objects, plus the certificate's PEM
 * text and the upper-case hex SHA-256 of its DER. generate makes a P-256 key and a self-signed
 * certificate in memory, and load reads both from PEM files and checks that they match. Both
 * finish with describe, which fills the two text fields from the final certificate. install then
 * hands the pair to a server SSL_CTX. The identity owns both pointers, moves hand them over and
 * leave the source null, and every OpenSSL failure becomes std::runtime_error through fail.
 */
#include "tls_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

#include "crypto/crypto.h"

namespace qb::broker {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(what);
}

// The context names the certificate as both issuer and subject, as a self-signed certificate needs
// for values such as "hash". X509_add_ext stores its own copy, so the built extension is freed
// whether or not adding succeeded.
void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        fail("certificate extension refused");
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1)
        fail("certificate extension refused");
}

}  // namespace

TlsIdentity::TlsIdentity(TlsIdentity&& other) noexcept
    : certificate_(std::exchange(other.certificate_, nullptr)),
      key_(std::exchange(other.key_, nullptr)),
      certificatePem_(std::move(other.certificatePem_)),
      certificateSha256_(std::move(other.certificateSha256_)) {}

// The self-check keeps the frees from releasing the very objects about to be taken over.
TlsIdentity& TlsIdentity::operator=(TlsIdentity&& other) noexcept {
    if (this != &other) {
        X509_free(certificate_);
        EVP_PKEY_free(key_);
        certificate_ = std::exchange(other.certificate_, nullptr);
        key_ = std::exchange(other.key_, nullptr);
        certificatePem_ = std::move(other.certificatePem_);
        certificateSha256_ = std::move(other.certificateSha256_);
    }
    return *this;
}

// Both free functions accept null, so moved-from identities and ones abandoned halfway by fail are
// released correctly.
TlsIdentity::~TlsIdentity() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

// A throw at any step leaves the local identity's destructor to free whatever was already
// allocated.
TlsIdentity TlsIdentity::generate(const std::vector<std::string>& extraIps) {
    TlsIdentity identity;
    identity.key_ = EVP_EC_gen("P-256");
    if (identity.key_ == nullptr)
        fail("key generation failed");
    identity.certificate_ = X509_new();
    X509* certificate = identity.certificate_;
    // Version value 2 means X.509 v3, which the extensions added below require.
    if (certificate == nullptr || X509_set_version(certificate, 2) != 1)
        fail("certificate failed");

    Bytes serial = randomBytes(16);
    // For example, a first byte 0xC3 becomes 0x43, so the 16-byte DER integer can never read as
    // negative.
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    const bool serialSet =
        number != nullptr &&
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    if (!serialSet)
        fail("certificate serial failed");

    // The start is one hour back, and the end is 30 × 86400 = 2,592,000 seconds ahead, that is 30
    // days.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 86400) == nullptr) {
        fail("certificate validity failed");
    }
    X509_NAME* name = X509_get_subject_name(certificate);
    // The length -1 makes OpenSSL measure the string. Reusing the subject as the issuer name is
    // what makes the certificate self-signed.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("qb-broker"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(certificate, name) != 1 ||
        X509_set_pubkey(certificate, identity.key_) != 1) {
        fail("certificate subject failed");
    }
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& ip : extraIps) {
        if (ip != "127.0.0.1" && ip != "::1")
            names += ",IP:" + ip;
    }
    // Self-signed and trusted directly by clients that pin it, so it is its own authority.
    addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(certificate, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, NID_subject_alt_name, names);
    addExtension(certificate, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature length, so 0 means failure.
    if (X509_sign(certificate, identity.key_, EVP_sha256()) == 0)
        fail("certificate signing failed");
    // This must follow signing, because the PEM and the fingerprint cover the signature.
    identity.describe();
    return identity;
}

TlsIdentity TlsIdentity::load(const std::string& certificateFile, const std::string& keyFile) {
    TlsIdentity identity;
    BIO* certificateBio = BIO_new_file(certificateFile.c_str(), "r");
    if (certificateBio == nullptr)
        fail("cannot read the certificate file");
    identity.certificate_ = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO* keyBio = BIO_new_file(keyFile.c_str(), "r");
    if (keyBio == nullptr)
        fail("cannot read the key file");
    identity.key_ = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    // A failed PEM parse of either file is reported only here, after both files have been read.
    if (identity.certificate_ == nullptr || identity.key_ == nullptr)
        fail("invalid PEM certificate or key");
    if (X509_check_private_key(identity.certificate_, identity.key_) != 1) {
        fail("the key does not belong to the certificate");
    }
    identity.describe();
    return identity;
}

void TlsIdentity::describe() {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, certificate_) != 1) {
        BIO_free(bio);
        fail("certificate encoding failed");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    certificatePem_.assign(data, static_cast<size_t>(size));
    BIO_free(bio);

    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
    const int derSize = i2d_X509(certificate_, &der);
    if (derSize <= 0)
        fail("certificate encoding failed");
    certificateSha256_ = hexUpper(sha256(ByteView(der, static_cast<size_t>(derSize))));
    OPENSSL_free(der);
}

void TlsIdentity::install(SSL_CTX* context) const {
    if (SSL_CTX_use_certificate(context, certificate_) != 1 ||
        SSL_CTX_use_PrivateKey(context, key_) != 1 || SSL_CTX_check_private_key(context) != 1) {
        fail("TLS context refused the certificate");
    }
}

}  // namespace qb::broker

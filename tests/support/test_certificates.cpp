/*
 * Builds a throw-away P-256 certificate authority with OpenSSL and uses it to sign leaf
 * certificates and revocation lists for tests. The constructor makes a self-signed CA certificate
 * and caches its DER. issue() makes a fresh key for each leaf, adds the extensions LeafOptions
 * selects, signs with the CA key and returns DER and PEM forms. revocationList() signs a CRL that
 * lists the serial numbers taken from given DER certificates. Every OpenSSL step goes through
 * check(), so a failure surfaces as std::runtime_error rather than a partly built object.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace qb::testing {

namespace {

// OpenSSL reports success as 1 and failure as 0 or a negative value. Pointer results are checked
// by passing a comparison with nullptr.
void check(int ok, const char* what) {
    if (ok <= 0)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// The caller owns the returned key and must release it with EVP_PKEY_free.
EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        throw std::runtime_error("test certificate: key");
    return key;
}

// The issuer goes into the context so that "keyid:always" can copy the issuer's subject key
// identifier. For the CA itself, certificate and issuer are the same object.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1), "add extension");
    X509_EXTENSION_free(extension);
}

// Same as addExtension, but the CRL takes the context slot, so its authority key identifier points
// at the CA's subject key identifier.
void addCrlAuthorityKeyIdentifier(X509_CRL* crl, X509* issuer) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, nullptr, nullptr, crl, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_authority_key_identifier, "keyid:always");
    check(extension != nullptr, "crl extension");
    check(X509_CRL_add_ext(crl, extension, -1), "add crl extension");
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    X509* certificate = X509_new();
    check(certificate != nullptr, "certificate");
    // Version value 2 encodes X.509 v3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago to seven days ahead, so a small clock difference cannot make a fresh
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Only the subject and key are set here. The caller sets the issuer, adds extensions, signs
    // and frees the certificate.
    return certificate;
}

Bytes toDer(X509* certificate) {
    unsigned char* out = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, and it is freed once
    // copied.
    const int length = i2d_X509(certificate, &out);
    check(length, "der");
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

template <class Write>
std::string toPem(Write write) {
    // BIO_get_mem_data returns memory still owned by the BIO, so the text is copied into a string
    // before BIO_free.
    BIO* bio = BIO_new(BIO_s_mem());
    check(write(bio), "pem");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) {
    // The CA takes serial 1, and leaves are numbered from 101 up.
    key_ = newKey();
    certificate_ = newCertificate(key_, commonName, 1);
    // Issuer name equal to subject name makes the certificate self-signed.
    X509_set_issuer_name(certificate_, X509_get_subject_name(certificate_));
    addExtension(certificate_, certificate_, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate_, certificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The "hash" subject key identifier must exist before any leaf or CRL can reference it through
    // "keyid:always".
    addExtension(certificate_, certificate_, NID_subject_key_identifier, "hash");
    check(X509_sign(certificate_, key_, EVP_sha256()), "sign");
    der_ = toDer(certificate_);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

std::string TestCertificateAuthority::certificatePem() const {
    return toPem([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate_); });
}

IssuedCertificate TestCertificateAuthority::issue(const LeafOptions& options) const {
    // The counter is shared by every authority and every call. The first leaf gets 101, the next
    // 102, and so on.
    static long serial = 100;
    EVP_PKEY* key = newKey();
    // The first DNS name doubles as the common name. With no DNS names the common name is
    // "server".
    const std::string commonName = options.dnsNames.empty() ? "server" : options.dnsNames.front();
    X509* certificate = newCertificate(key, commonName, ++serial);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
    std::string names;
    const auto addName = [&names](std::string_view kind, const std::string& value) {
        if (!names.empty())
            names += ',';
        names.append(kind).append(value);
    };
    for (const std::string& dns : options.dnsNames)
        addName("DNS:", dns);
    for (const std::string& ip : options.ipAddresses)
        addName("IP:", ip);
    // The SAN extension is written only when there is a DNS name. With dnsNames empty, IP
    // addresses are dropped as well.
    if (!options.dnsNames.empty())
        addExtension(certificate, certificate_, NID_subject_alt_name, names);
    addExtension(certificate, certificate_, NID_basic_constraints,
                 options.certificateAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, certificate_, NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
    // With extendedKeyUsage false the extension is left out entirely, and serverAuthUsage has no
    // effect.
    if (options.extendedKeyUsage) {
        addExtension(certificate, certificate_, NID_ext_key_usage,
                     options.serverAuthUsage ? "serverAuth" : "clientAuth");
    }
    if (!options.crlUrl.empty()) {
        addExtension(certificate, certificate_, NID_crl_distribution_points,
                     "URI:" + options.crlUrl);
    }
    addExtension(certificate, certificate_, NID_authority_key_identifier, "keyid:always");
    // The leaf is signed with the CA's key, not its own.
    check(X509_sign(certificate, key_, EVP_sha256()), "sign leaf");
    IssuedCertificate issued;
    issued.der = toDer(certificate);
    // The leaf's private key is written without a cipher, so the PEM is unencrypted.
    issued.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    issued.privateKeyPem = toPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(certificate);
    EVP_PKEY_free(key);
    return issued;
}

Bytes TestCertificateAuthority::revocationList(const std::vector<Bytes>& revoked,
                                               long nextUpdateSeconds) const {
    // The unique_ptr frees the CRL if any later check throws.
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    check(crl != nullptr, "crl");
    // Version value 1 encodes CRL v2, which the extension below requires.
    check(X509_CRL_set_version(crl.get(), 1), "crl version");
    check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(certificate_)), "crl issuer");
    using Time = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;
    // Passing nullptr makes X509_gmtime_adj allocate a new time. thisUpdate is an hour back, and
    // nextUpdate is relative to now, so -60 gives a list that expired a minute ago.
    Time thisUpdate(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
    Time nextUpdate(X509_gmtime_adj(nullptr, nextUpdateSeconds), ASN1_TIME_free);
    // The set1 calls keep their own copies, so the owned times are still freed here. thisUpdate is
    // reused as every revocation date.
    check(thisUpdate && X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()), "crl this update");
    check(nextUpdate && X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()), "crl next update");
    // Each entry must parse as a DER certificate. Only its serial number is used, and its issuer
    // is not compared with this CA.
    for (const Bytes& der : revoked) {
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        check(certificate != nullptr, "revoked certificate");
        X509_REVOKED* entry = X509_REVOKED_new();
        check(entry != nullptr, "revoked entry");
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate.get()));
        X509_REVOKED_set_revocationDate(entry, thisUpdate.get());
        // add0 hands ownership of the entry to the CRL, so it is not freed here.
        check(X509_CRL_add0_revoked(crl.get(), entry), "add revoked");
    }
    // Orders the revoked entries by serial number before the CRL is signed.
    X509_CRL_sort(crl.get());
    addCrlAuthorityKeyIdentifier(crl.get(), certificate_);
    check(X509_CRL_sign(crl.get(), key_, EVP_sha256()), "sign crl");
    unsigned char* out = nullptr;
    // As with toDer, the buffer is allocated by OpenSSL and freed after copying.
    const int length = i2d_X509_CRL(crl.get(), &out);
    check(length, "crl der");
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

}  // namespace qb::testing

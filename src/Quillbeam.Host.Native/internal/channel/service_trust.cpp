#include "channel/service_trust.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/ascii.h"
#include "core/errors.h"

namespace qb {

namespace {

std::mutex gMutex;
std::vector<service_trust::PinnedService>& pinnedList() {
    static std::vector<service_trust::PinnedService> list = [] {
        std::vector<service_trust::PinnedService> services;
#ifdef QB_PINNED_SERVICES_INCLUDE
#include QB_PINNED_SERVICES_INCLUDE
#endif
        return services;
    }();
    return list;
}

std::string normalizeHost(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return asciiLowercase(host);
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parseCertificate(ByteView der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) throwInvalidProtocolData();
    return cert;
}

void checkLeafRules(X509* leaf, const std::string& host) {
    // Subject alternative names with the exact DNS name.
    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)),
        GENERAL_NAMES_free);
    if (!names) throw std::runtime_error("DNS SAN required");
    bool matched = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS) continue;
        const ASN1_IA5STRING* dns = name->d.dNSName;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns)));
        if (asciiEqualsIgnoreCase(text, host)) matched = true;
    }
    if (!matched) throw std::runtime_error("Exact service DNS SAN required");

    // Basic constraints, when present, must not mark a certificate authority.
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
        static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(leaf, NID_basic_constraints, &critical, nullptr)),
        BASIC_CONSTRAINTS_free);
    if (constraints && constraints->ca) {
        throw std::runtime_error("Service must present a leaf certificate");
    }

    // Extended key usage with server authentication.
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> usage(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf, NID_ext_key_usage, &critical, nullptr)),
        EXTENDED_KEY_USAGE_free);
    bool serverAuth = false;
    if (usage) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
            if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i)) == NID_server_auth) {
                serverAuth = true;
            }
        }
    }
    if (!serverAuth) throw std::runtime_error("Server authentication EKU required");
}

// Builds the chain to the pinned anchors only. With `revocation`, every certificate below the
// anchor that names a CRL distribution point must be covered by a CRL: none can be fetched here, so
// such a certificate fails the check.
void verifyChain(X509* leaf, STACK_OF(X509) * untrusted, const std::vector<X509Ptr>& anchors,
                 const std::string& host, bool revocation) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> context(X509_STORE_CTX_new());
    if (!store || !context) throw std::bad_alloc();
    for (const X509Ptr& anchor : anchors) X509_STORE_add_cert(store.get(), anchor.get());
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1) {
        throw std::runtime_error("Private service chain rejected");
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(context.get()) != 1) {
        throw std::runtime_error("Private service chain rejected");
    }
    if (revocation) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
        const int belowAnchor = sk_X509_num(chain) - 1;
        for (int i = 0; i < belowAnchor; ++i) {
            if (X509_get_ext_by_NID(sk_X509_value(chain, i), NID_crl_distribution_points, -1) >= 0) {
                throw std::runtime_error("Private service chain rejected");
            }
        }
    }
    // The TLS server policy for the host name, on the chain just built.
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> policy(X509_STORE_CTX_new());
    if (!policy || X509_STORE_CTX_init(policy.get(), store.get(), leaf, untrusted) != 1) {
        throw std::runtime_error("Private service TLS identity rejected");
    }
    X509_STORE_CTX_set_purpose(policy.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* policyParam = X509_STORE_CTX_get0_param(policy.get());
    X509_VERIFY_PARAM_set_hostflags(policyParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(policyParam, host.data(), host.size()) != 1 ||
        X509_verify_cert(policy.get()) != 1) {
        throw std::runtime_error("Private service TLS identity rejected");
    }
}

int verifyHook(X509_STORE_CTX* context, void* arg) {
    const auto* host = static_cast<const std::string*>(arg);
    try {
        X509* leaf = X509_STORE_CTX_get0_cert(context);
        if (leaf == nullptr || host == nullptr) return 0;
        const auto toDer = [](X509* cert) {
            unsigned char* out = nullptr;
            const int length = i2d_X509(cert, &out);
            if (length <= 0) throwInvalidProtocolData();
            Bytes der(out, out + length);
            OPENSSL_free(out);
            return der;
        };
        std::vector<Bytes> further;
        if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context)) {
            for (int i = 0; i < sk_X509_num(untrusted); ++i) {
                X509* cert = sk_X509_value(untrusted, i);
                if (X509_cmp(cert, leaf) != 0) further.push_back(toDer(cert));
            }
        }
        verifyPinnedService(*host, toDer(leaf), further);
        return 1;
    } catch (...) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

}  // namespace

bool isPinnedServiceHost(std::string_view host) {
    const std::string normalized = normalizeHost(host);
    std::lock_guard lock(gMutex);
    for (const auto& service : pinnedList()) {
        if (service.host == normalized) return true;
    }
    return false;
}

void verifyPinnedService(std::string_view host, ByteView leafDer,
                         const std::vector<Bytes>& furtherDer) {
    const std::string normalized = normalizeHost(host);
    std::vector<X509Ptr> anchors;
    {
        std::lock_guard lock(gMutex);
        for (const auto& service : pinnedList()) {
            if (service.host == normalized) anchors.push_back(parseCertificate(service.anchorDer));
        }
    }
    if (anchors.empty()) throw std::runtime_error("Unknown service identity");
    X509Ptr leaf = parseCertificate(leafDer);
    std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
    if (!untrusted) throw std::bad_alloc();
    for (const Bytes& der : furtherDer) {
        X509Ptr cert = parseCertificate(der);
        if (sk_X509_push(untrusted.get(), cert.get()) == 0) throw std::bad_alloc();
        cert.release();
    }
    checkLeafRules(leaf.get(), normalized);
    verifyChain(leaf.get(), untrusted.get(), anchors, normalized, false);
    verifyChain(leaf.get(), untrusted.get(), anchors, normalized, true);
}

namespace service_trust {

void setPinnedServices(std::vector<PinnedService> services) {
    if (services.size() > 2) throw std::invalid_argument("at most two pinned services");
    for (PinnedService& service : services) service.host = normalizeHost(service.host);
    std::lock_guard lock(gMutex);
    pinnedList() = std::move(services);
}

void installPinnedVerification(SSL_CTX* context, const std::string* host) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyHook, const_cast<std::string*>(host));
}

}  // namespace service_trust
}  // namespace qb

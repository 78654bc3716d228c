/*
 * Verifies a TLS server certificate against anchor certificates pinned per host, not against any
 * system trust store. A process-wide list of at most two host and anchor pairs, guarded by gMutex,
 * is replaced by setPinnedServices and may be seeded from a build-time include on first use.
 * installPinnedVerification hooks verifyHook into an OpenSSL context, so each handshake's leaf and
 * presented intermediates are serialised to DER and passed to verifyPinnedService. That picks the
 * anchors for the normalised host, applies the leaf rules, then verifyChain builds the chain three
 * times: strict, with CRLs fetched over plain HTTP, and with the host-name check. Every failure
 * throws; the hook turns a throw into a failed verification.
 */
#include "channel/service_trust.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/errors.h"

namespace qb {

namespace {

// Guards every read and replacement of the pinned list.
std::mutex gMutex;
std::vector<service_trust::PinnedService>& pinnedList() {
    // Built once, on the first call; it is empty unless the build supplies
    // QB_PINNED_SERVICES_INCLUDE to fill services.
    static std::vector<service_trust::PinnedService> list = [] {
        std::vector<service_trust::PinnedService> services;
#ifdef QB_PINNED_SERVICES_INCLUDE
#include QB_PINNED_SERVICES_INCLUDE
#endif
        return services;
    }();
    return list;
}

// Drops one trailing dot and lowercases, so "Broker.Example." and "broker.example" compare equal.
std::string normalizeHost(std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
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
    // d2i_X509 advances p past what it parsed; requiring p at the end refuses DER followed by
    // trailing bytes.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size())
        throwInvalidProtocolData();
    return cert;
}

// Three checks in fixed order, each with its own message. All of them must pass before any chain
// is built.
void checkLeafRules(X509* leaf, const std::string& host) {
    // Subject alternative names with the exact DNS name.
    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)),
        GENERAL_NAMES_free);
    // A certificate without a SAN extension fails; the subject's common name is never consulted.
    if (!names)
        throw std::runtime_error("DNS SAN required");
    bool matched = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS)
            continue;
        const ASN1_IA5STRING* dns = name->d.dNSName;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns)));
        // Exact case-insensitive equality with no wildcard expansion, so an entry like "*.example"
        // never matches a concrete host.
        if (asciiEqualsIgnoreCase(text, host))
            matched = true;
    }
    if (!matched)
        throw std::runtime_error("Exact service DNS SAN required");

    // Basic constraints, when present, must not mark a certificate authority.
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
        static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(leaf, NID_basic_constraints, &critical, nullptr)),
        BASIC_CONSTRAINTS_free);
    // An absent basic-constraints extension is accepted; only one that marks a CA fails.
    if (constraints && constraints->ca) {
        throw std::runtime_error("Service must present a leaf certificate");
    }

    // Extended key usage with server authentication.
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> usage(
        static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(leaf, NID_ext_key_usage, &critical, nullptr)),
        EXTENDED_KEY_USAGE_free);
    // A missing EKU extension fails just as one without server authentication does.
    bool serverAuth = false;
    if (usage) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
            if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i)) == NID_server_auth) {
                serverAuth = true;
            }
        }
    }
    if (!serverAuth)
        throw std::runtime_error("Server authentication EKU required");
}

// Revocation lists are fetched for every check (nothing is cached) within one budget for the
// whole chain; a list that is larger than this is not one a private service publishes.
constexpr uint64_t kRevocationRetrievalTimeoutMs = 5000;
// A 4 MiB cap per list.
constexpr size_t kLargestRevocationList = 4 * 1024 * 1024;

struct CrlDeleter {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct CrlStackDeleter {
    void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), CrlStackDeleter>;

// curl write callback. Returning less than size * count makes curl abort the transfer with a write
// error, so an oversized list ends as a failed perform and no list.
size_t collectCrl(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<Bytes*>(out);
    const size_t length = size * count;
    if (body->size() + length > kLargestRevocationList)
        return 0;  // ends the transfer
    body->insert(body->end(), data, data + length);
    return length;
}

// The HTTP URIs of the certificate's CRL distribution points, in order. Other schemes (LDAP,
// files) and points named relative to the issuer are not retrieved.
std::vector<std::string> distributionPointUrls(X509* certificate) {
    // Collects every http URI from each distribution point that carries full names.
    std::vector<std::string> urls;
    std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)> points(
        static_cast<CRL_DIST_POINTS*>(
            X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)),
        CRL_DIST_POINTS_free);
    if (!points)
        return urls;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Type 0 is the full-name form; points named relative to the issuer are skipped.
        if (point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<size_t>(ASN1_STRING_length(uri)));
            if (asciiLowercase(std::string_view(url).substr(0, 7)) == "http://") {
                urls.push_back(std::move(url));
            }
        }
    }
    return urls;
}

// GETs one revocation list (DER) before the deadline; null when it cannot be had. The list is
// trusted only once the chain check has verified its signature, issuer and dates.
std::unique_ptr<X509_CRL, CrlDeleter> fetchRevocationList(const std::string& url,
                                                          uint64_t deadline) {
    // All fetches share one deadline, so each gets only what earlier fetches left.
    const uint64_t now = monotonicMillis();
    if (now >= deadline)
        return nullptr;
    // curl's global init runs once per process, before the first easy handle.
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy)
        throw std::bad_alloc();
    Bytes body;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Only plain HTTP is allowed and redirects are not followed; a 3xx reply ends with a status
    // other than 200 and so yields no list.
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http");
    // NOSIGNAL keeps curl's timeouts from using signals, which matters when this runs off the main
    // thread.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // The timeout is the remaining budget: with 1200 ms of the 5000 spent, this fetch gets 3800
    // ms.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(deadline - now));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collectCrl);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    long status = 0;
    // Transport errors and non-200 replies return null instead of throwing, so the caller moves on
    // to the next URL.
    if (curl_easy_perform(easy.get()) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
        return nullptr;
    }
    const unsigned char* p = body.data();
    std::unique_ptr<X509_CRL, CrlDeleter> crl(
        d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
    // Bodies that are not exactly one DER CRL are refused.
    if (!crl || p != body.data() + body.size())
        return nullptr;
    return crl;
}

// The revocation lists for every certificate of `chain` below the anchor (the last entry): for
// each, the first of its distribution points that yields a list. A certificate for which none
// does gets no list, and the chain check then fails it.
CrlStack fetchRevocationLists(STACK_OF(X509) * chain) {
    // The stack owns every list pushed into it and frees them with it.
    CrlStack lists(sk_X509_CRL_new_null());
    if (!lists)
        throw std::bad_alloc();
    const uint64_t deadline = monotonicMillis() + kRevocationRetrievalTimeoutMs;
    // For a chain of leaf, intermediate and anchor this is 2, so lists are fetched for the leaf
    // and the intermediate only.
    const int belowAnchor = sk_X509_num(chain) - 1;
    for (int i = 0; i < belowAnchor; ++i) {
        for (const std::string& url : distributionPointUrls(sk_X509_value(chain, i))) {
            std::unique_ptr<X509_CRL, CrlDeleter> crl = fetchRevocationList(url, deadline);
            if (!crl)
                continue;
            // Ownership passes to the stack only after a successful push; if the push fails, crl
            // still frees the list. The break keeps one list per certificate.
            if (sk_X509_CRL_push(lists.get(), crl.get()) == 0)
                throw std::bad_alloc();
            crl.release();
            break;
        }
    }
    return lists;
}

// The revocation-related verification errors that skipAnchorRevocation may forgive at the anchor's
// depth.
bool isRevocationError(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_CERT_REVOKED:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
            return true;
        default:
            return false;
    }
}

// Checking every certificate's revocation also checks the anchor's; the pinned anchor is trusted
// as it is, so a revocation failure at its depth is let through. Every other failure stands.
int skipAnchorRevocation(int ok, X509_STORE_CTX* context) {
    // The anchor sits at depth chain length - 1, for example depth 2 in a three-certificate chain.
    // Revocation errors anywhere below it keep ok at 0.
    if (ok == 0 && isRevocationError(X509_STORE_CTX_get_error(context)) &&
        X509_STORE_CTX_get_error_depth(context) ==
            sk_X509_num(X509_STORE_CTX_get0_chain(context)) - 1) {
        return 1;
    }
    return ok;
}

using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter>;

// A verification of `leaf` for server authentication against the pinned anchors only; issuers are
// taken from `untrusted`, never fetched.
StoreCtxPtr chainContext(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted,
                         const char* failure) {
    // Each pass gets its own context over the same anchor-only store, so the flags and callbacks
    // of one pass do not carry into the next.
    StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, leaf, untrusted) != 1) {
        throw std::runtime_error(failure);
    }
    // The SSL server purpose makes OpenSSL check the chain's key usages for a TLS server.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    return context;
}

// Builds the chain twice: first without revocation checking, then with every certificate below the
// anchor checked against its CRL; a status that cannot be learnt fails. Then the TLS server policy
// for the host name.
void verifyChain(X509* leaf, STACK_OF(X509) * untrusted, const std::vector<X509Ptr>& anchors,
                 const std::string& host) {
    // A fresh store holding only this host's anchors; no default locations are loaded.
    StorePtr store(X509_STORE_new());
    if (!store)
        throw std::bad_alloc();
    for (const X509Ptr& anchor : anchors)
        X509_STORE_add_cert(store.get(), anchor.get());
    constexpr const char* kChainRejected = "Private service chain rejected";

    StoreCtxPtr plain = chainContext(store.get(), leaf, untrusted, kChainRejected);
    // The first pass is strict and has no CRL checking. Its built chain tells fetchRevocationLists
    // which certificates need lists.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(plain.get()), X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(plain.get()) != 1)
        throw std::runtime_error(kChainRejected);

    // lists is declared before the revocation context, so it is destroyed after that context and
    // stays valid for the whole second pass.
    CrlStack lists = fetchRevocationLists(X509_STORE_CTX_get0_chain(plain.get()));
    StoreCtxPtr revocation = chainContext(store.get(), leaf, untrusted, kChainRejected);
    X509_VERIFY_PARAM_set_flags(
        X509_STORE_CTX_get0_param(revocation.get()),
        X509_V_FLAG_X509_STRICT | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set0_crls(revocation.get(), lists.get());
    X509_STORE_CTX_set_verify_cb(revocation.get(), skipAnchorRevocation);
    if (X509_verify_cert(revocation.get()) != 1)
        throw std::runtime_error(kChainRejected);

    constexpr const char* kIdentityRejected = "Private service TLS identity rejected";
    // The third pass adds the host-name check. NO_PARTIAL_WILDCARDS refuses patterns such as
    // "b*.example".
    StoreCtxPtr policy = chainContext(store.get(), leaf, untrusted, kIdentityRejected);
    X509_VERIFY_PARAM* policyParam = X509_STORE_CTX_get0_param(policy.get());
    X509_VERIFY_PARAM_set_hostflags(policyParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(policyParam, host.data(), host.size()) != 1 ||
        X509_verify_cert(policy.get()) != 1) {
        throw std::runtime_error(kIdentityRejected);
    }
}

// Installed as the context's certificate verification callback; arg is the host string pointer
// given at installation.
int verifyHook(X509_STORE_CTX* context, void* arg) {
    const auto* host = static_cast<const std::string*>(arg);
    try {
        X509* leaf = X509_STORE_CTX_get0_cert(context);
        // A missing leaf or host fails the handshake without any exception.
        if (leaf == nullptr || host == nullptr)
            return 0;
        // i2d_X509 allocates the encoding with OpenSSL's allocator; it is copied into Bytes and
        // freed.
        const auto toDer = [](X509* cert) {
            unsigned char* out = nullptr;
            const int length = i2d_X509(cert, &out);
            if (length <= 0)
                throwInvalidProtocolData();
            Bytes der(out, out + length);
            OPENSSL_free(out);
            return der;
        };
        std::vector<Bytes> further;
        if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context)) {
            for (int i = 0; i < sk_X509_num(untrusted); ++i) {
                X509* cert = sk_X509_value(untrusted, i);
                // Copies of the leaf in the peer's list are skipped, so the leaf is never passed
                // in as its own intermediate.
                if (X509_cmp(cert, leaf) != 0)
                    further.push_back(toDer(cert));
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

// A linear search of at most two entries, done under the lock.
bool isPinnedServiceHost(std::string_view host) {
    const std::string normalized = normalizeHost(host);
    std::lock_guard lock(gMutex);
    for (const auto& service : pinnedList()) {
        if (service.host == normalized)
            return true;
    }
    return false;
}

void verifyPinnedService(std::string_view host, ByteView leafDer,
                         const std::vector<Bytes>& furtherDer) {
    const std::string normalized = normalizeHost(host);
    std::vector<X509Ptr> anchors;
    {
        std::lock_guard lock(gMutex);
        // A host listed twice gets both anchors, so either of them may anchor the chain. The
        // anchors are parsed under the lock, and a malformed one throws.
        for (const auto& service : pinnedList()) {
            if (service.host == normalized)
                anchors.push_back(parseCertificate(service.anchorDer));
        }
    }
    // A host with no pinned entry is refused before the presented certificates are parsed.
    if (anchors.empty())
        throw std::runtime_error("Unknown service identity");
    X509Ptr leaf = parseCertificate(leafDer);
    std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
    if (!untrusted)
        throw std::bad_alloc();
    for (const Bytes& der : furtherDer) {
        X509Ptr cert = parseCertificate(der);
        if (sk_X509_push(untrusted.get(), cert.get()) == 0)
            throw std::bad_alloc();
        cert.release();
    }
    // The leaf rules run before any chain is built.
    checkLeafRules(leaf.get(), normalized);
    verifyChain(leaf.get(), untrusted.get(), anchors, normalized);
}

namespace service_trust {

void setPinnedServices(std::vector<PinnedService> services) {
    // The size limit is checked before anything is normalised or locked, so a refused call leaves
    // the old list in place.
    if (services.size() > 2)
        throw std::invalid_argument("at most two pinned services");
    for (PinnedService& service : services)
        service.host = normalizeHost(service.host);
    std::lock_guard lock(gMutex);
    // The list is replaced as a whole. A verification in progress keeps the anchors it already
    // parsed.
    pinnedList() = std::move(services);
}

void installPinnedVerification(SSL_CTX* context, const std::string* host) {
    // With SSL_VERIFY_PEER, a failed verification aborts the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The callback replaces OpenSSL's built-in chain verification for every connection from this
    // context. Only the pointer is stored, so the host string must outlive every use of the
    // context.
    SSL_CTX_set_cert_verify_callback(context, verifyHook, const_cast<std::string*>(host));
}

}  // namespace service_trust
}  // namespace qb

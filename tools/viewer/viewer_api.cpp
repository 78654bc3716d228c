/*
 * Talks to the broker's viewer endpoints over libcurl. A session is set up by calling lookUp,
 * building a body with buildRequestBody, calling request, then calling poll until the state
 * settles; withdraw cancels the request. Each call goes through call, which uses a fresh easy
 * handle, caps the reply size, and can be stopped by the borrowed cancel flag. Replies that are
 * not 200, or that are unreadable or incomplete, become ViewerFailure kBrokerRefused. The problem
 * title, when present, is added through describeRefusal.
 */
#include "viewer_api.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "broker_client/broker_client.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "core/secret.h"
#include "viewer_auth.h"

namespace qb::viewer {
namespace {

// Replies larger than 256 KiB are aborted in collect rather than buffered.
constexpr size_t kMaxReplyBytes = 262144;
constexpr long kConnectTimeoutMs = 5000;
constexpr long kCallTimeoutMs = 15000;

void initialiseCurl() {
    // curl_global_init must run once per process before any handle is made; call_once holds that
    // for every ViewerApi constructed.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
    std::string body;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<Collected*>(user);
    const size_t n = size * count;
    // Written as a subtraction so a huge n cannot make the sum wrap. body.size() never exceeds the
    // cap, so the subtraction cannot go below zero. Returning 0 makes libcurl stop the transfer
    // with a write error.
    if (n > kMaxReplyBytes - out->body.size()) {
        out->overflow = true;
        return 0;
    }
    out->body.append(data, n);
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this
    // repeatedly during a transfer, which is how a flag set elsewhere ends a running call.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

[[noreturn]] void refused(const std::string& what, const ViewerApi::Reply& reply) {
    throw ViewerFailure(FailureKind::kBrokerRefused,
                        "broker refused the " + what + ": " + describeRefusal(reply));
}

Json parseReply(const std::string& what, const ViewerApi::Reply& reply) {
    try {
        return parseJson(reply.body);
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kBrokerRefused,
                            "broker sent an unreadable reply to the " + what);
    }
}

bool isHostId(const std::string& id) {
    // Allows only 1 to 64 digits or dashes, so the ID placed into the URL path can hold no slash,
    // query or other character. "123-456-789" passes; "12/3" does not.
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id) {
        if ((c < '0' || c > '9') && c != '-')
            return false;
    }
    return true;
}

}  // namespace

ViewerApi::ViewerApi(std::string brokerUrl, std::string caFile, const std::atomic<bool>& cancel)
    : brokerUrl_(std::move(brokerUrl)), caFile_(std::move(caFile)), cancel_(cancel) {
    while (!brokerUrl_.empty() && brokerUrl_.back() == '/')
        brokerUrl_.pop_back();
    initialiseCurl();
}

ViewerApi::Reply ViewerApi::call(const std::string& path, const std::optional<std::string>& body,
                                 const std::string& viewerToken) {
    // Checked before any network work, so a cancelled viewer makes no further request.
    if (cancel_.load())
        throw ViewerFailure(FailureKind::kCancelled, "cancelled");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw ViewerFailure(FailureKind::kFailed, "HTTP client unavailable");
    std::unique_ptr<curl_slist, ListDeleter> headers;
    const auto addHeader = [&headers](const std::string& line) {
        // curl_slist_append returns the list head, or null with the old list intact. The owner is
        // released first because for a non-empty list the head returned is the same pointer, and
        // reset would otherwise free the list being kept.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr)
            throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
    };
    addHeader("Content-Type: application/json");
    // An empty "Expect:" stops libcurl sending "Expect: 100-continue" on POST, which would wait
    // for the server's go-ahead.
    addHeader("Expect:");
    if (!viewerToken.empty()) {
        SecretString line("X-Quillbeam-Viewer-Token: " + viewerToken);
        addHeader(line.get());
    }
    const std::string url = brokerUrl_ + path;
    Collected collected;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Restricts the URL to http and https schemes. Redirects are not followed, so the token header
    // goes only to brokerUrl_.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without NOSIGNAL, libcurl may use signals for timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kCallTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
    // The transfer-progress callback runs only with NOPROGRESS off; without it the cancel flag
    // would not be seen mid-call.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &cancel_);
    if (!caFile_.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    if (body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS. body is a reference that outlives curl_easy_perform,
        // so the pointer stays valid.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    const CURLcode result = curl_easy_perform(e);
    // An abort counts as cancellation only when the flag is actually set.
    if (result == CURLE_ABORTED_BY_CALLBACK && cancel_.load())
        throw ViewerFailure(FailureKind::kCancelled, "cancelled");
    // Checked before the generic result, because an overflow surfaces from libcurl as a write
    // error that would otherwise read as "unreachable".
    if (collected.overflow)
        throw ViewerFailure(FailureKind::kBrokerRefused, "broker reply too large");
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        throw ViewerFailure(FailureKind::kBrokerRefused,
                            "the broker's certificate at " + brokerUrl_ +
                                " is not trusted: pass the broker's certificate with --ca-file "
                                "(or QUILLBEAM_BROKER_CA_FILE); for the local broker scripts/run "
                                "writes it to $XDG_RUNTIME_DIR/quillbeam/broker-ca.pem");
    }
    if (result == CURLE_SSL_CACERT_BADFILE) {
        throw ViewerFailure(FailureKind::kBrokerRefused,
                            "the certificate file " + caFile_ + " could not be read as PEM");
    }
    if (result != CURLE_OK) {
        throw ViewerFailure(FailureKind::kBrokerRefused, "broker unreachable at " + brokerUrl_ +
                                                             ": " + curl_easy_strerror(result));
    }
    Reply reply;
    // HTTP error statuses are not libcurl errors, so a 404 or 500 reaches the caller here, and the
    // caller judges the status.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(collected.body);
    return reply;
}

HostLookup ViewerApi::lookUp(const std::string& hostId) {
    if (!isHostId(hostId))
        throw ViewerFailure(FailureKind::kFailed, "host ID must be digits with optional dashes");
    const Reply reply = call("/api/viewer/hosts/" + hostId, std::nullopt);
    // A 404 gets its own message naming the host; any other status other than 200 carries the
    // broker's problem title.
    if (reply.status == 404)
        throw ViewerFailure(FailureKind::kBrokerRefused, "host " + hostId + " not found");
    if (reply.status != 200)
        refused("host lookup", reply);
    const Json found = parseReply("host lookup", reply);
    // Any failure while reading fields becomes one kBrokerRefused message, so a malformed reply
    // never surfaces as a raw parsing exception.
    try {
        HostLookup out;
        out.hostLocator = text(member(found, "hostLocator"), 64);
        out.passwordRequired = boolean(member(found, "passwordRequired"));
        out.publicKeyFingerprint = text(member(found, "publicKeyFingerprint"), 64);
        if (has(found, "temporaryHostPublicKeySpki"))
            out.temporaryHostPublicKeySpki =
                text(member(found, "temporaryHostPublicKeySpki"), 4096);
        out.challengeId = text(member(found, "challengeId"), 256);
        out.challengeNonce = text(member(found, "challengeNonce"), 256);
        if (has(found, "directTransport")) {
            const Json& endpoints = member(member(found, "directTransport"), "endpoints");
            // At most 16 endpoints are accepted, and the member must be an array.
            if (endpoints.kind != JsonKind::Array || endpoints.items.size() > 16)
                throwInvalidProtocolData();
            for (const Json& endpoint : endpoints.items)
                out.directEndpoints.push_back(text(endpoint, 512));
        }
        return out;
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kBrokerRefused, "broker sent an incomplete host lookup");
    }
}

RequestTicket ViewerApi::request(const std::string& body) {
    const Reply reply = call("/api/viewer/requests", body);
    if (reply.status != 200)
        refused("session request", reply);
    const Json created = parseReply("session request", reply);
    try {
        RequestTicket out;
        out.requestId = token(member(created, "requestId"), 256);
        out.viewerToken = token(member(created, "viewerToken"), 512);
        return out;
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kBrokerRefused, "broker sent an incomplete request reply");
    }
}

RequestState ViewerApi::poll(const RequestTicket& ticket) {
    const Reply reply =
        call("/api/viewer/requests/" + ticket.requestId, std::nullopt, ticket.viewerToken);
    if (reply.status != 200)
        refused("request poll", reply);
    const Json polled = parseReply("request poll", reply);
    // Only an approved state carries the session fields; any other state returns with just state
    // set.
    try {
        RequestState out;
        out.state = text(member(polled, "state"), 32);
        if (out.state == "approved") {
            out.sessionId = token(member(polled, "sessionId"), 256);
            const int64_t capabilities = integer(member(polled, "capabilities"));
            // Only values from 0 to 63 are accepted, so capabilities fit in six bits.
            if (capabilities < 0 || capabilities > 63)
                throwInvalidProtocolData();
            out.capabilities = static_cast<uint32_t>(capabilities);
            // Every top-level Boolean member of the reply is taken as an option and whether it was
            // granted.
            for (const auto& [name, value] : polled.members) {
                if (value.kind == JsonKind::Boolean)
                    out.options[name] = boolean(value);
            }
            if (has(polled, "directTransport")) {
                out.directSessionToken =
                    token(member(member(polled, "directTransport"), "sessionToken"), 256);
            }
        }
        return out;
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kBrokerRefused, "broker sent an incomplete request state");
    }
}

void ViewerApi::withdraw(const RequestTicket& ticket) noexcept {
    try {
        static const std::atomic<bool> kNever{false};
        // A second ViewerApi with a flag that is never set is used because the operator's cancel
        // flag is often already set when a request is withdrawn, and call would otherwise throw at
        // once. The body "null" makes it a POST.
        ViewerApi uncancelled(brokerUrl_, caFile_, kNever);
        uncancelled.call("/api/viewer/requests/" + ticket.requestId + "/cancel", "null",
                         ticket.viewerToken);
    } catch (const std::exception&) {
    }
}

std::string buildRequestBody(const HostLookup& host, const std::string& password,
                             uint32_t capabilities, const std::string& operatorKeyCommitment,
                             const std::vector<std::string>& offers) {
    JsonWriter body;
    body.str("hostLocator", host.hostLocator).num("requestedCapabilities", capabilities);
    // The password proof is built only for a host that requires one; a password-less host's body
    // carries none.
    if (host.passwordRequired) {
        if (password.empty())
            throw ViewerFailure(FailureKind::kFailed, "host " + host.hostLocator +
                                                          " needs a password (--password or "
                                                          "QB_VIEWER_PASSWORD)");
        ProofInput proof;
        proof.hostPublicKeySpki = host.temporaryHostPublicKeySpki;
        proof.hostKeyFingerprint = host.publicKeyFingerprint;
        proof.hostLocator = host.hostLocator;
        proof.challengeId = host.challengeId;
        proof.challengeNonce = host.challengeNonce;
        proof.password = password;
        proof.requestedCapabilities = capabilities;
        proof.operatorKeyCommitment = operatorKeyCommitment;
        std::string authentication;
        try {
            // A failure here is reported as a key mismatch with the broker's lookup, so the
            // lookup's key data and the proof must agree.
            authentication = buildUnattendedAuthentication(proof);
        } catch (const std::exception& e) {
            // The copy of the password is wiped on both the failing and the succeeding path.
            wipeString(proof.password);
            throw ViewerFailure(
                FailureKind::kBrokerRefused,
                std::string("host key does not match the broker's lookup: ") + e.what());
        }
        wipeString(proof.password);
        body.raw("unattendedAuthentication", authentication);
    }
    if (!host.directDiscoveryProof.empty())
        body.str("directDiscoveryProof", host.directDiscoveryProof);
    for (const std::string& offer : offers)
        body.flag(offer, true);
    return body.done();
}

std::string describeRefusal(const ViewerApi::Reply& reply) {
    // The status is always reported. The title is added only when the body parses and has one, so
    // a 502 with an HTML body reads just "HTTP 502".
    std::string out = "HTTP " + std::to_string(reply.status);
    try {
        const Json problem = parseJson(reply.body);
        if (has(problem, "title")) {
            out += ' ';
            for (const char c : text(member(problem, "title"), 128))
                out += c >= 0x20 && c < 0x7F ? c : '?';
        }
    } catch (const std::exception&) {
    }
    return out;
}

void actAsOperator(BrokerClient& client, const std::string& viewerToken) {
    // The same header name that call sends, so later calls through client present this request's
    // viewer token.
    client.setCredentialHeader("X-Quillbeam-Viewer-Token", viewerToken);
}

}  // namespace qb::viewer

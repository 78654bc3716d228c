/*
 * Sends each call to the broker's REST interface with libcurl and turns the reply into JSON or one
 * of the host's failure types. request builds the headers from the caller's lines, the view grant,
 * the credential and the lease. It picks the TLS trust for the host, then runs the transfer
 * through a multi handle in short polls so that the cancel flag and the deadline can end it. The
 * body is collected up to kMaxResponseBytes. Transfer errors go through classifyCurlError. A 200
 * is parsed as JSON, selected 409 bodies are examined for lease conflicts or the
 * managed-direct-unavailable problem, and any other status becomes HttpError. Each client owns its
 * own Connection, and a copy always gets a new one.
 */
#include "broker_client/broker_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

#include "channel/service_trust.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/errors.h"

namespace qb {

namespace {

// Called from every Connection constructor; call_once makes the global libcurl setup run once,
// even when clients are built on several threads at the same time.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

enum class FailureKind { Network, InvalidResponse, Other };

// The one place where transfer errors become the host's failure kinds.
FailureKind classifyCurlError(CURLcode code) {
    // CURLE_ABORTED_BY_CALLBACK is listed as Network because request's poll loop sets that code
    // itself on cancel or deadline, so a cancelled transfer surfaces as NetworkError.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return FailureKind::Network;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return FailureKind::InvalidResponse;
        default:
            return FailureKind::Other;
    }
}

// trusted is pinned_. Example: CURLE_WEIRD_SERVER_REPLY from an unpinned broker throws
// BrokerResponseError, while from a pinned one it falls through to the runtime_error with the
// private-broker text. Codes outside both lists, such as TLS failures, always take the
// runtime_error path.
[[noreturn]] void throwTransferFailure(CURLcode code, bool trusted) {
    switch (classifyCurlError(code)) {
        case FailureKind::Network:
            throw NetworkError();
        case FailureKind::InvalidResponse:
            if (!trusted)
                throw BrokerResponseError(BrokerResponseError::kInvalidServerResponse);
            break;
        case FailureKind::Other:
            break;
    }
    throw std::runtime_error(trusted ? "Private broker authentication or protocol failed"
                                     : "Server authentication or protocol failed");
}

// Every line is wiped when the list goes: header values carry the lease token, the view grant,
// the relay key and the operator's credential. Callers hand lines over in wiped memory as well.
struct HeaderList {
    // curl_slist_append returns null on failure without touching the old list, so list is replaced
    // only on success and the destructor can still free what was built.
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr)
            throw std::bad_alloc();
        list = next;
    }
    // libcurl keeps its own copy of each line, so those copies are what get wiped, measured up to
    // their terminating NUL, before the list is freed.
    ~HeaderList() {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            wipeBytes(item->data, std::char_traits<char>::length(item->data));
        }
        curl_slist_free_all(list);
    }
};

struct ResponseBody {
    SecretBytes bytes;
    bool overflow = false;
};

// Returning fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
// Example: with 262000 bytes kept, a 200-byte chunk would reach 262200, which is over 262144, so
// the chunk is dropped and overflow is set.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<ResponseBody*>(user);
    const size_t n = size * count;
    if (body->bytes.size() + n > BrokerClient::kMaxResponseBytes) {
        body->overflow = true;
        return 0;  // ends the transfer; the status decides what that means
    }
    body->bytes.insert(body->bytes.end(), data, data + n);
    return n;
}

// The host pointer is &address_.host, which stays valid because the client outlives the transfer
// it configures.
CURLcode installPinnedTrust(CURL*, void* sslContext, void* host) {
    service_trust::installPinnedVerification(static_cast<SSL_CTX*>(sslContext),
                                             static_cast<const std::string*>(host));
    return CURLE_OK;
}

// Adds the anchors of a PEM file to the context's store, beside the system's.
CURLcode addExtraTrust(CURL*, void* sslContext, void* file) {
    // A file that fails to load gives CURLE_SSL_CACERT_BADFILE, which classifies as Other and ends
    // in a runtime_error.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    const auto* path = static_cast<const std::string*>(file);
    return X509_STORE_load_file(store, path->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Holds one easy handle, reused for every request after a reset, and the multi handle that drives
// it.
struct BrokerClient::Connection {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Connection() {
        initCurlOnce();
        easy = curl_easy_init();
        multi = curl_multi_init();
        // A throwing constructor gets no destructor call, so cleanup frees whichever handle did
        // get created.
        if (easy == nullptr || multi == nullptr) {
            cleanup();
            throw std::runtime_error("Network initialization failed");
        }
    }
    ~Connection() { cleanup(); }
    // Nulling both pointers keeps a second cleanup harmless.
    void cleanup() {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        multi = nullptr;
        easy = nullptr;
    }
};

// The address is parsed before anything else, and a base address with any path other than "/" is
// rejected. The curl handles are created only once the address is accepted.
BrokerClient::BrokerClient(std::string_view brokerAddress, bool allowPrivateLanTest)
    : address_(parseServerAddress(brokerAddress, allowPrivateLanTest)) {
    if (address_.path != "/")
        throwInvalidProtocolData();
    pinned_ = isPinnedServiceHost(address_.host);
    connection_ = std::make_unique<Connection>();
}

// Secrets are rebuilt from their text into new SecretStrings, managedAuth is shared through the
// shared_ptr, and the Connection is always new, so two copies never drive the same curl handles.
BrokerClient::BrokerClient(const BrokerClient& other)
    : managedAuth(other.managedAuth),
      legacyManagedTrusted(other.legacyManagedTrusted),
      address_(other.address_),
      pinned_(other.pinned_),
      leaseId_(other.leaseId_),
      leaseToken_(std::string(other.leaseToken_.get())),
      viewGrant_(std::string(other.viewGrant_.get())),
      credentialName_(other.credentialName_),
      credentialValue_(std::string(other.credentialValue_.get())),
      cancel_(other.cancel_),
      deadlineMs_(other.deadlineMs_),
      extraTrustFile_(other.extraTrustFile_),
      connection_(std::make_unique<Connection>()) {}

// A complete copy is built before *this is touched, so if building it throws (for example, when
// the curl handles cannot be created), the target keeps its old state.
BrokerClient& BrokerClient::operator=(const BrokerClient& other) {
    if (this != &other) {
        BrokerClient copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A move hands over the Connection; the moved-from object is left with a null connection_.
BrokerClient::BrokerClient(BrokerClient&&) noexcept = default;
BrokerClient& BrokerClient::operator=(BrokerClient&&) noexcept = default;
BrokerClient::~BrokerClient() = default;

// Lease headers are sent only while leaseId_ is non-empty; hasLease reads the same field.
void BrokerClient::setLease(std::string leaseId, std::string leaseToken) {
    leaseId_ = std::move(leaseId);
    leaseToken_ = SecretString(std::move(leaseToken));
}

void BrokerClient::setViewGrant(std::string grant) {
    viewGrant_ = SecretString(std::move(grant));
}

std::string BrokerClient::baseUrl() const {
    return std::string(address_.secure ? "https://" : "http://") + urlHost(address_.host) + ":" +
           std::to_string(address_.port);
}

Json BrokerClient::request(std::string_view path, const std::optional<std::string>& body,
                           std::string_view extraHeaders) {
    if (pinned_ && !address_.secure)
        throw std::runtime_error("Configured broker requires HTTPS");
    // The path must start with exactly one slash. Example: "api/x" and "//x" are both rejected
    // before any network work.
    if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") {
        throwInvalidProtocolData();
    }
    // The same test runs before the transfer and inside the poll loop, so an already-cancelled or
    // already-expired call never opens a connection.
    const auto cancelled = [this] {
        return (cancel_ != nullptr && cancel_->load()) ||
               (deadlineMs_.has_value() && monotonicMillis() >= *deadlineMs_);
    };
    if (cancelled())
        throw NativeConnectivityFailure("BrokerClient attempt cancelled");
    // Pinned brokers also get a 12000 ms cap. Example: a caller deadline 30000 ms away becomes now
    // + 12000, and no deadline becomes now + 12000 too.
    std::optional<uint64_t> deadline = deadlineMs_;
    if (pinned_) {
        const uint64_t trusted = monotonicMillis() + kTrustedDeadlineMs;
        deadline = deadline ? std::min(*deadline, trusted) : trusted;
    }

    HeaderList headers;
    headers.add("Content-Type: application/json");
    // The caller's block is split on CRLF, and empty pieces are skipped. Example: "A: 1\r\nB:
    // 2\r\n" adds two lines, and a final line with no CRLF is still added.
    for (std::string_view rest = extraHeaders; !rest.empty();) {
        const size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        if (!line.empty())
            headers.add(SecretString(std::string(line)).get());  // may carry a relay key
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    if (!viewGrant_.empty())
        headers.add(SecretString("X-Quillbeam-View-Grant: " + viewGrant_.get()).get());
    if (!credentialValue_.empty())
        headers.add(SecretString(credentialName_ + ": " + credentialValue_.get()).get());
    if (!leaseId_.empty()) {
        headers.add("X-Quillbeam-Lease-Id: " + leaseId_);
        // The lease id and the lease token go out as two separate headers.
        headers.add(SecretString("X-Quillbeam-Lease: " + leaseToken_.get()).get());
    }
    headers.add("Expect:");  // no 100-continue round trip before a POST body

    CURL* easy = connection_->easy;
    // The reset clears every option of the previous request on this reused handle, so a POST body
    // or an SSL callback from an earlier call cannot carry over.
    curl_easy_reset(easy);
    ResponseBody response;
    const std::string url = baseUrl() + std::string(path);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Only these two schemes may be used, and since redirects are off, a 3xx reply comes back as
    // HttpError with its status.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kPhaseTimeoutMs);
    // Sending and receiving: a transfer that moves nothing for 3 s has timed out.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // kPhaseTimeoutMs / 1000 is 3, the seconds libcurl allows below 1 byte per second.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kPhaseTimeoutMs / 1000);
    // The list and the response buffer must stay alive until the handle leaves the multi; the
    // detach guard below ensures that.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    if (body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl reads the body in place, so it relies on the caller's string living through the
        // call, which the reference parameter gives.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Plain http gets none of this. For https, pinning wins over the private-LAN test opt-in, and
    // extra anchors apply only when neither of the other two does.
    if (address_.secure) {
        if (pinned_) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installPinnedTrust);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &address_.host);
        } else if (address_.allowPrivateLanTest && isPrivateLanHost(address_.host)) {
            // Test brokers on this machine or a private LAN present self-made certificates.
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
            // This branch needs both the opt-in and a private-LAN host, so a public host under the
            // opt-in is still fully verified.
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        } else if (!extraTrustFile_.empty()) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addExtraTrust);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extraTrustFile_);
        }
    }

    // Run the transfer in 20 ms slices so that the cancel flag and deadline end it promptly.
    CURLM* multi = connection_->multi;
    // The easy handle is added for this one request and removed again by the guard below.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw std::runtime_error("Network initialization failed");
    }
    // Declared after the headers and the response, so on every exit path it is destroyed first,
    // detaching the easy handle before the header list and the body buffer it points at are freed.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            throw std::runtime_error("Server authentication or protocol failed");
        }
        // With no transfer running, the completion message carries the real result. A missing
        // message is treated as CURLE_RECV_ERROR, which classifies as Network.
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi, &queued);
            result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                        : CURLE_RECV_ERROR;
            break;
        }
        // Checked after every perform, so a cancel or a deadline ends the transfer within about
        // one 20 ms poll, reported as CURLE_ABORTED_BY_CALLBACK.
        const bool expired = deadline.has_value() && monotonicMillis() >= *deadline;
        if ((cancel_ != nullptr && cancel_->load()) || expired) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }

    long status = 0;
    // A write error caused by overflow is not a transfer failure here; the status decides. A 200
    // then fails as invalid data, a lease 409 gets kind 0, and any other status becomes HttpError.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && response.overflow)) {
        throwTransferFailure(result, pinned_);
    }
    // A status of 0 means no HTTP response line was received.
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
        throwInvalidProtocolData();
    }
    const std::string_view received = asText(response.bytes);
    // Only a complete 200 body is parsed, and a parse error is reported as kUnparsableBody instead
    // of the parser's own error.
    if (status == 200) {
        if (response.overflow)
            throwInvalidProtocolData();
        try {
            return parseJson(received);
        } catch (const std::runtime_error&) {
            throw BrokerResponseError(BrokerResponseError::kUnparsableBody);
        }
    }
    // Only a POST to the lease path gets a conflict kind, and only from a complete body of at most
    // 1024 bytes; otherwise the kind is 0.
    if (status == 409 && body && path == "/api/host-leases") {
        const int32_t kind = !response.overflow && received.size() <= kMaxExaminedErrorBytes
                                 ? leaseConflictKind(received)
                                 : 0;
        throw HttpError(409, kind);
    }
    // The body is examined only if it is complete, is at most 1024 bytes, and its Content-Length
    // is either absent (-1) or under 1025 and equal to the bytes received. Example: a declared 800
    // with 700 received gives plain HttpError(409, 0). The content type is cut to 256 characters.
    if (status == 409 &&
        (endsWith(path, "/managed-direct/open") || endsWith(path, "/managed-direct/peer"))) {
        const char* contentType = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
        curl_off_t contentLength = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
        const std::string type =
            contentType != nullptr ? std::string(contentType).substr(0, 256) : "";
        const bool examined =
            !response.overflow && received.size() <= kMaxExaminedErrorBytes &&
            (contentLength < 0 ||
             (contentLength < 1025 && static_cast<size_t>(contentLength) == received.size()));
        // isManagedDirectUnavailable can also throw for a body that fails to parse or is not a
        // JSON object, and that exception ends the request.
        if (examined && isManagedDirectUnavailable(received, type)) {
            throw NativeConnectivityFailure("Authenticated direct path unavailable");
        }
        throw HttpError(409, 0);
    }
    throw HttpError(static_cast<int32_t>(status), 0);
}

// Returns 1 for the title device_already_online, 2 for device_identity_conflict, and 0 for
// anything else, including bodies over 1024 bytes, unparsable JSON or a missing or non-text title.
int32_t BrokerClient::leaseConflictKind(std::string_view body) {
    if (body.size() > kMaxExaminedErrorBytes)
        return 0;
    try {
        const Json parsed = parseJson(body, {kMaxExaminedErrorBytes, 16});
        const std::string title = text(member(parsed, "title"), kMaxExaminedErrorBytes);
        if (title == "device_already_online")
            return 1;
        if (title == "device_identity_conflict")
            return 2;
    } catch (const std::runtime_error&) {
    }
    return 0;
}

// Two shapes are accepted. One is an object whose only member is an error of
// managed_direct_unavailable, with any content type. The other is a problem+json body with that
// title, a status of 409, an optional type equal to the fixed URI, optional text traceId, detail
// and instance, and nothing else. Example: {"error":"managed_direct_unavailable","x":1} is false.
bool BrokerClient::isManagedDirectUnavailable(std::string_view body, std::string_view contentType) {
    if (body.empty() || body.size() > kMaxExaminedErrorBytes)
        return false;
    // A body that is not a JSON object fails the call as malformed.
    const Json parsed = parseJson(body, {kMaxExaminedErrorBytes, 16});
    if (parsed.kind != JsonKind::Object)
        throwInvalidProtocolData();
    try {
        if (parsed.members.count("error") != 0) {
            return parsed.members.size() == 1 &&
                   text(member(parsed, "error"), kMaxExaminedErrorBytes) ==
                       "managed_direct_unavailable";
        }
        // Parameters and trailing spaces are dropped before the comparison, which ignores case.
        // Example: "Application/Problem+JSON; charset=utf-8" matches; leading spaces are not
        // trimmed.
        std::string_view type = contentType.substr(0, contentType.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        if (asciiLowercase(type) != "application/problem+json")
            return false;
        if (text(member(parsed, "title"), kMaxExaminedErrorBytes) != "managed_direct_unavailable") {
            return false;
        }
        // A missing or non-integer status is treated as a runtime_error and caught below, giving
        // false.
        if (integer(member(parsed, "status")) != 409)
            return false;
        for (const auto& [key, value] : parsed.members) {
            if (key == "title" || key == "status")
                continue;
            if (key == "type") {
                if (text(value, kMaxExaminedErrorBytes) !=
                    "https://tools.ietf.org/html/rfc9110#section-15.5.10") {
                    return false;
                }
            } else if (key == "traceId" || key == "detail" || key == "instance") {
                // The value is read only to check that it is text; anything else throws and is
                // caught below, giving false.
                text(value, kMaxExaminedErrorBytes);
            } else {
                return false;
            }
        }
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace qb

// The broker's viewer API as the operator uses it: look a host up by its ID, ask for a session
// with the password proof, follow the request until the host decides, withdraw it. Plain libcurl
// over HTTP or HTTPS; a refusal carries the broker's problem title so the operator reads why.
//
// Threading: a ViewerApi is used by one thread at a time. The cancel flag it borrows may be set
// from any thread and ends a running call within about 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace qb {
class BrokerClient;
}

namespace qb::viewer {

// What went wrong, as the program reports it (each kind has its own exit status).
enum class FailureKind : int {
    kFailed = 1,           // anything else (a snapshot that cannot be written, a bad option value)
    kDenied = 3,           // the host denied the request, or it expired or was withdrawn
    kBrokerRefused = 4,    // the broker refused a call or could not be reached
    kTransportFailed = 5,  // the encrypted transport did not come up or broke
    kBadPacket = 6,        // the host sent a packet that breaks the screen protocol
    kCancelled = 7,        // the operator stopped the viewer before it was connected
};

class ViewerFailure : public std::runtime_error {
public:
    ViewerFailure(FailureKind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    FailureKind kind;
};

struct HostLookup {
    std::string hostLocator;
    bool passwordRequired = false;
    std::string publicKeyFingerprint;
    std::string temporaryHostPublicKeySpki;  // empty for a password-less host
    std::string challengeId;
    std::string challengeNonce;
    // A password-less host's direct LAN endpoints ("tls://a.b.c.d:port/"), as it registered them.
    std::vector<std::string> directEndpoints;
    // Set by the viewer after it discovered the host on the LAN: sent with the request.
    std::string directDiscoveryProof;
};

struct RequestTicket {
    std::string requestId;
    std::string viewerToken;
};

struct RequestState {
    std::string state;  // pending, approved, denied, expired, cancelled
    std::string sessionId;
    uint32_t capabilities = 0;
    std::map<std::string, bool> options;  // every offered option and whether it was granted
    // A session found through the host's direct listener: the token its channels attach with.
    std::string directSessionToken;
};

class ViewerApi {
public:
    // `brokerUrl` is the base address ("https://127.0.0.1:47800"); `caFile` (PEM), when not
    // empty, holds the trust anchors for https in place of the system's. `cancel` must outlive
    // the object.
    ViewerApi(std::string brokerUrl, std::string caFile, const std::atomic<bool>& cancel);

    // GET /api/viewer/hosts/{hostId}. The ID is digits with optional dashes.
    HostLookup lookUp(const std::string& hostId);
    // POST /api/viewer/requests with the complete JSON body.
    RequestTicket request(const std::string& body);
    // GET /api/viewer/requests/{id} with the viewer token.
    RequestState poll(const RequestTicket& ticket);
    // POST /api/viewer/requests/{id}/cancel; failures are ignored (the request lapses anyway).
    void withdraw(const RequestTicket& ticket) noexcept;

    struct Reply {
        long status = 0;
        std::string body;
    };
    // One call: POST when `body` is set, GET otherwise. Throws kBrokerRefused when the broker
    // cannot be reached and kCancelled when the cancel flag is set.
    Reply call(const std::string& path, const std::optional<std::string>& body,
               const std::string& viewerToken = {});

private:
    std::string brokerUrl_;
    std::string caFile_;
    const std::atomic<bool>& cancel_;
};

// The body of POST /api/viewer/requests: the host's locator, the capabilities, the password
// proof for a host with a password (bound to `operatorKeyCommitment`, the upper-case hex SHA-256
// of the viewer's handshake key), the direct discovery proof when there is one, and each name in
// `offers` as an offered option. A host with a
// password and an empty password is refused (kFailed) before anything is sent.
std::string buildRequestBody(const HostLookup& host, const std::string& password,
                             uint32_t capabilities, const std::string& operatorKeyCommitment,
                             const std::vector<std::string>& offers);

// Makes `client` speak as this request's operator on the session endpoints: every call carries
// the request's viewer token ("X-Quillbeam-Viewer-Token").
void actAsOperator(BrokerClient& client, const std::string& viewerToken);

// The broker's refusal as text: "HTTP 403 challenge_invalid" (the problem title when the body
// has one).
std::string describeRefusal(const ViewerApi::Reply& reply);

}  // namespace qb::viewer

// The records and helpers shared by the parts of BrokerState, one .cpp a section: routing and
// credentials (broker_state.cpp), leases, requests and the viewer API (broker_leases.cpp), sessions
// and their rendezvous (broker_sessions.cpp), the relay data plane (broker_relay.cpp) and the test
// controls (broker_test_controls.cpp). Internal to the broker: every record is reached only through
// BrokerState and read or changed only with its mutex held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker_state.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/secret.h"

namespace qb::broker {

// Relay sides, as indexes into per-side arrays.
inline constexpr int kHost = 0;
inline constexpr int kViewer = 1;
// The role byte a side's relay frames carry.
constexpr uint8_t roleOf(int side) {
    return side == kHost ? 1 : 2;
}

// The problem type that names a 409 Conflict; clients compare it as this exact text.
inline constexpr const char* kConflictProblemType =
    "https://tools.ietf.org/html/rfc9110#section-15.5.10";

// The options a viewer may offer with a request and a host may grant, in wire order.
inline constexpr const char* kOptionNames[] = {
    "qbs5Video",       "displaySwitch",       "screenSettings", "textInput",
    "secureAttention", "secureDesktopBridge", "qbs5Resize"};
inline constexpr size_t kOptionCount = std::size(kOptionNames);
using Options = std::array<std::optional<bool>, kOptionCount>;

// --- helpers (broker_state.cpp) ---

// Base64 turned URL-safe, without padding.
std::string urlSafe(std::string text);
// Random bytes as URL-safe Base64 without padding: passes the token rule and fits a URL path.
std::string randomText(size_t bytes);
// Tokens are kept as their SHA-256 digests and compared in constant time.
Bytes digestOf(std::string_view secret);
bool digestMatches(const Bytes& stored, std::string_view presented);
std::string timestamp(int64_t unixMs);
HttpReply jsonReply(std::string body, int status = 200);
// An application/problem+json reply.
HttpReply problem(int status, std::string_view title);
// The request body as a JSON value (Null when empty); bodies are bounded by the HTTP layer and
// again here.
Json parseBody(const HttpCall& call);
bool isNullBody(const HttpCall& call);
std::optional<bool> optionalBoolean(const Json& object, std::string_view key);
// The value itself when it is an Object; throws "Invalid protocol data" otherwise.
const Json& requireObject(const Json& value);
// An Object passed on to the other side as JSON text (handshakes, password proofs), bounded.
std::string passThrough(const Json& value);

// --- records ---

struct BrokerState::Challenge {
    std::string source;  // who looked the host up
    std::string id;
    std::string nonce;
    int64_t expiresMs = 0;
};

struct BrokerState::Lease {
    std::string id;
    Bytes tokenDigest;
    std::string locator;  // "123-456-789"
    std::string digits;   // "123456789"
    std::string fingerprint;
    std::string publicKeySpki;  // empty for a password-less lease
    bool passwordRequired = true;
    std::vector<std::string> directEndpoints;
    int64_t expiresMs = 0;
    std::deque<Challenge> challenges;
    std::string source;  // who registered it
};

struct BrokerState::Request {
    enum class State { Pending, Approved, Denied, Cancelled };
    std::string id;
    uint64_t order = 0;
    std::string leaseId;
    std::string source;  // who made it
    Bytes viewerTokenDigest;
    int64_t expiresMs = 0;
    int64_t retainUntilMs = 0;
    uint32_t requestedCapabilities = 0;
    std::string authenticationJson;  // the viewer's proof object, or empty
    std::optional<std::string> directDiscoveryProof;
    Options offered;
    State state = State::Pending;
    std::string sessionId;
};

struct BrokerState::Allocation {
    RelayAllocationId id{};
    std::string idText;
    SecretString keyText;
    std::unique_ptr<RelayAllocation> frames;
    std::string sessionId;
    int side = kHost;
    uint8_t channel = 0;
    ReplayWindow inbound;
    // The side's current route: the carrier of its newest authenticated frame.
    std::optional<UdpAddress> udp;
    std::weak_ptr<RelaySink> webSocket;
    Carrier carrier = Carrier::Udp;
    bool bound = false;
    // Rendezvous data the side posted with its open.
    std::string keyExchangePublicKey;
    int64_t authVersion = 0;
    std::string handshakeJson;
    // A data frame held back by a reorder fault.
    std::optional<Bytes> held;
    uint64_t heldSinceMs = 0;  // monotonic
};

struct BrokerState::DirectOffer {
    bool opened = false;
    std::vector<std::string> candidates;
    std::string keyExchangePublicKey;
    int64_t protocolVersion = 0;
    int64_t authVersion = 0;
    std::string handshakeJson;
    std::string selectedCarrier;
    std::string selectedPathProof;
};

struct BrokerState::Session {
    std::string id;
    std::string leaseId;
    std::string requestId;
    Bytes viewerTokenDigest;
    uint32_t approvedCapabilities = 0;
    uint32_t capabilities = 0;
    int64_t expiresMs = 0;
    bool stopped = false;
    int64_t endedMs = 0;
    Options granted;  // set for every option the viewer offered
    std::optional<SecretString> directSessionToken;
    // Relay: per side and channel (index 1..3) the allocation, if opened.
    std::array<std::array<std::optional<RelayAllocationId>, 4>, 2> relay;
    bool relayCommitted = false;
    std::array<DirectOffer, 2> direct;
    bool directCommitted = false;
};

struct BrokerState::Fault {
    std::string method;  // empty: any
    std::string path;    // exact, or a prefix when it ends with "*"
    int status = 500;    // 0: the endpoint answers as usual (a delay alone)
    std::string contentType;
    std::string body;
    int64_t delayMs = 0;    // the reply is held back this long
    int64_t remaining = 1;  // 0: until cleared
};

struct BrokerState::RelayFaults {
    struct PerCarrier {
        int dropPercent = 0;
        int duplicatePercent = 0;
        int reorderPercent = 0;
        int delayPercent = 0;
        int delayMs = 0;
    };
    std::array<PerCarrier, 2> carriers;
};

struct BrokerState::CallRecord {
    uint64_t sequence = 0;
    int64_t unixMs = 0;
    std::string method;
    std::string path;
    int status = 0;
    std::string body;
};

struct BrokerState::Caller {
    int side = kHost;
};

// One call on its way through the route tables.
struct BrokerState::RouteCall {
    RouteCall(HttpCall& c, int64_t n, const std::vector<std::string>& p)
        : call(c), now(n), parts(p) {}

    HttpCall& call;
    int64_t now = 0;
    const std::vector<std::string>& parts;  // the path's segments
    std::vector<std::string> captures;      // the "{}" segments matched so far, in order
    size_t restAt = 0;                      // where the last "**" began
    const char* side = "";                  // the caller's label for the request log
    Lease* lease = nullptr;                 // Credential::Lease, LeaseOrViewer with lease headers
    Session* session = nullptr;             // Credential::Session
    Caller caller;                          // Credential::Session
    Request* request = nullptr;             // Credential::Request
};

// --- routing ---

// Who may call a route; resolved before its handler runs, after its method matched.
enum class BrokerState::Credential {
    None,           // anyone
    Lease,          // the lease headers of a live lease
    LeaseOrViewer,  // a live lease, or the viewer token of an approved request
    Session,        // the session named by the first capture: its host's lease or its viewer token
    Request,        // the request named by the first capture: the viewer token issued with it
    TestControls,   // anyone, when the test controls are enabled
};

struct BrokerState::Route {
    const char* method;   // "GET", "POST", or "*": the handler's own table checks the method
    const char* pattern;  // segments; "{}" captures one, a final "**" matches one or more
    Credential credential;
    const char* side;  // the log label when the credential does not name the side
    HttpReply (BrokerState::*handler)(RouteCall&);
};

}  // namespace qb::broker

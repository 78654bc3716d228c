#include "broker_state.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::broker {
namespace {

constexpr int kHost = 0;
constexpr int kViewer = 1;
constexpr uint8_t roleOf(int side) {
    return side == kHost ? 1 : 2;
}

constexpr JsonLimits kBodyLimits{65536, 16};
constexpr size_t kMaxPassThroughJson = 16384;  // handshake objects, password proofs
constexpr size_t kMaxLoggedBody = 8192;
constexpr int64_t kReorderHoldMs = 50;

// The problem type that names a 409 Conflict; clients compare it as this exact text.
constexpr const char* kConflictProblemType = "https://tools.ietf.org/html/rfc9110#section-15.5.10";

// The options a viewer may offer with a request and a host may grant, in wire order.
constexpr const char* kOptionNames[] = {"qbs5Video", "displaySwitch",   "screenSettings",
                                        "textInput", "secureAttention", "secureDesktopBridge",
                                        "qbs5Resize"};
constexpr size_t kOptionCount = std::size(kOptionNames);
using Options = std::array<std::optional<bool>, kOptionCount>;

std::string urlSafe(std::string text) {
    for (char& c : text) {
        if (c == '+')
            c = '-';
        if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// Random bytes as URL-safe Base64 without padding: passes the token rule and fits a URL path.
std::string randomText(size_t bytes) {
    SecretBytes raw(bytes);
    randomBytes(std::span<uint8_t>(raw.data(), raw.size()));
    return urlSafe(base64Encode(ByteView(raw.data(), raw.size())));
}

Bytes digestOf(std::string_view secret) {
    return sha256(asBytes(secret));
}

bool digestMatches(const Bytes& stored, std::string_view presented) {
    const Bytes digest = digestOf(presented);
    return constantTimeEquals(stored, digest);
}

std::string timestamp(int64_t unixMs) {
    return formatUtcTimestamp(unixMs);
}

HttpReply jsonReply(std::string body, int status = 200) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply problem(int status, std::string_view title) {
    HttpReply reply;
    reply.status = status;
    reply.contentType = "application/problem+json";
    JsonWriter out;
    out.str("type", status == 409 ? kConflictProblemType : "about:blank")
        .str("title", title)
        .num("status", status);
    reply.body = out.done();
    return reply;
}

// The request body as a JSON value; bodies are bounded by the HTTP layer and again here.
Json parseBody(const HttpCall& call) {
    if (call.body.empty())
        return Json{};
    return parseJson(call.body, kBodyLimits);
}

bool isNullBody(const HttpCall& call) {
    return parseBody(call).kind == JsonKind::Null;
}

std::optional<bool> optionalBoolean(const Json& object, std::string_view key) {
    if (!has(object, key))
        return std::nullopt;
    return boolean(member(object, key));
}

const Json& requireObject(const Json& value) {
    if (value.kind != JsonKind::Object)
        throwInvalidProtocolData();
    return value;
}

std::string passThrough(const Json& value) {
    if (value.kind != JsonKind::Object)
        throwInvalidProtocolData();
    std::string text = serializeJson(value);
    if (text.size() > kMaxPassThroughJson)
        throwInvalidProtocolData();
    return text;
}

bool isUpperHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// Channel c is selected by the session's capability word: view selects 1, control 2, clipboard,
// files or tunnels 3.
bool channelSelected(uint32_t capabilities, int64_t channel) {
    switch (channel) {
        case 1:
            return (capabilities & 1U) != 0;
        case 2:
            return (capabilities & 2U) != 0;
        case 3:
            return (capabilities & 0x1CU) != 0;
        default:
            return false;
    }
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/')
        throwInvalidProtocolData();
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        if (part.empty() || part.size() > 256)
            throwInvalidProtocolData();
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

int percentRoll(std::minstd_rand& random) {
    return static_cast<int>(random() % 100);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

HttpCall::~HttpCall() {
    wipeString(body);
    for (auto* header : {&leaseToken, &viewerToken, &relayKey}) {
        if (header->has_value())
            wipeString(**header);
    }
}

struct BrokerState::Challenge {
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
};

struct BrokerState::Request {
    enum class State { Pending, Approved, Denied, Cancelled };
    std::string id;
    uint64_t order = 0;
    std::string leaseId;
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
    int64_t heldSinceMs = 0;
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
    int status = 500;
    std::string contentType;
    std::string body;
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

// ---------------------------------------------------------------------------------------------

BrokerState::BrokerState(Timing timing, Limits limits, bool testControls)
    : timing_(timing),
      limits_(limits),
      testControls_(testControls),
      relayFaults_(std::make_unique<RelayFaults>()) {}

BrokerState::~BrokerState() = default;

void BrokerState::setAdvertised(Advertised advertised) {
    std::lock_guard lock(mu_);
    advertised_ = std::move(advertised);
}

RelayStats BrokerState::relayStats() {
    std::lock_guard lock(mu_);
    return stats_;
}

HttpReply BrokerState::handle(HttpCall& call) {
    std::lock_guard lock(mu_);
    const int64_t now = unixMillisNow();
    HttpReply reply;
    try {
        reply = route(call, now);
    } catch (const std::runtime_error&) {
        reply = problem(400, "invalid_request");
    } catch (const std::exception&) {
        reply = problem(500, "internal_error");
    }
    recordCall(call, reply.status, now);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Routing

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

namespace {

// Matches `pattern` against parts[from...]; appends the "{}" segments to `captures` and sets
// `restAt` to where "**" began.
bool matchPattern(std::string_view pattern, const std::vector<std::string>& parts, size_t from,
                  std::vector<std::string>& captures, size_t& restAt) {
    std::vector<std::string> found;
    size_t i = from;
    size_t start = 0;
    while (start <= pattern.size()) {
        const size_t end = std::min(pattern.find('/', start), pattern.size());
        const std::string_view segment = pattern.substr(start, end - start);
        start = end + 1;
        if (segment == "**") {
            if (i >= parts.size())
                return false;
            restAt = i;
            i = parts.size();
            break;
        }
        if (i >= parts.size())
            return false;
        if (segment == "{}") {
            found.push_back(parts[i]);
        } else if (segment != parts[i]) {
            return false;
        }
        ++i;
    }
    if (i != parts.size())
        return false;
    captures.insert(captures.end(), found.begin(), found.end());
    return true;
}

}  // namespace

std::span<const BrokerState::Route> BrokerState::apiRoutes() {
    using C = Credential;
    static constexpr Route kRoutes[] = {
        {"GET", "api/health", C::None, "", &BrokerState::health},
        {"POST", "api/host-leases", C::None, "host", &BrokerState::registerLease},
        {"POST", "api/host-leases/release", C::Lease, "", &BrokerState::releaseLease},
        {"POST", "api/leases/renew", C::Lease, "", &BrokerState::renewLease},
        {"GET", "api/host-requests", C::Lease, "", &BrokerState::listRequests},
        {"POST", "api/host-requests/{}/decision", C::Lease, "", &BrokerState::decide},
        {"*", "api/sessions/{}/**", C::Session, "", &BrokerState::sessionCall},
        {"GET", "api/managed-transport/configuration", C::LeaseOrViewer, "",
         &BrokerState::configuration},
        {"GET", "api/viewer/hosts/{}", C::None, "viewer", &BrokerState::lookupHost},
        {"POST", "api/viewer/requests", C::None, "viewer", &BrokerState::createRequest},
        {"GET", "api/viewer/requests/{}", C::Request, "viewer", &BrokerState::requestStatus},
        {"POST", "api/viewer/requests/{}/cancel", C::Request, "viewer",
         &BrokerState::cancelRequest},
        {"*", "api/test/**", C::TestControls, "", &BrokerState::testControl},
    };
    return kRoutes;
}

// Below /api/sessions/{id}/, for a caller already authenticated for the session.
std::span<const BrokerState::Route> BrokerState::sessionRoutes() {
    using C = Credential;
    static constexpr Route kRoutes[] = {
        {"POST", "stop", C::None, "", &BrokerState::stopSession},
        {"GET", "status", C::None, "", &BrokerState::sessionStatus},
        {"POST", "control/revoke", C::None, "", &BrokerState::revokeControl},
        {"POST", "data/revoke", C::None, "", &BrokerState::revokeData},
        {"GET", "managed-relay/commit-status", C::None, "", &BrokerState::relayCommitStatus},
        {"POST", "managed-relay/abort", C::None, "", &BrokerState::relayAbort},
        {"POST", "managed-relay/open", C::None, "", &BrokerState::relayOpen},
        {"GET", "managed-relay/peer/{}", C::None, "", &BrokerState::relayPeer},
        {"POST", "managed-relay/commit", C::None, "", &BrokerState::relayCommit},
        {"GET", "managed-direct/commit-status", C::None, "", &BrokerState::directCommitStatus},
        {"POST", "managed-direct/abort", C::None, "", &BrokerState::directAbort},
        {"POST", "managed-direct/open", C::None, "", &BrokerState::directOpen},
        {"GET", "managed-direct/peer", C::None, "", &BrokerState::directPeer},
        {"POST", "managed-direct/commit", C::None, "", &BrokerState::directCommit},
    };
    return kRoutes;
}

HttpReply BrokerState::route(HttpCall& call, int64_t now) {
    const std::vector<std::string> parts = splitPath(call.path);
    const bool api = !parts.empty() && parts[0] == "api";
    if (testControls_ && api && !(parts.size() >= 2 && parts[1] == "test")) {
        if (const Fault* fault = matchFault(call)) {
            HttpReply reply;
            reply.status = fault->status;
            reply.contentType = fault->contentType;
            reply.body = fault->body;
            auto it = std::find_if(faults_.begin(), faults_.end(),
                                   [&](const auto& f) { return f.get() == fault; });
            if ((*it)->remaining > 0 && --(*it)->remaining == 0)
                faults_.erase(it);
            return reply;
        }
    }
    RouteCall rc(call, now, parts);
    return dispatch(apiRoutes(), rc, 0);
}

HttpReply BrokerState::dispatch(std::span<const Route> table, RouteCall& rc, size_t from) {
    bool pathKnown = false;
    for (const Route& route : table) {
        size_t restAt = 0;
        std::vector<std::string> captures = rc.captures;
        if (!matchPattern(route.pattern, rc.parts, from, captures, restAt))
            continue;
        pathKnown = true;
        if (std::string_view(route.method) != "*" && rc.call.method != route.method)
            continue;
        rc.captures = std::move(captures);
        rc.restAt = restAt;
        rc.side = route.side;
        if (std::optional<HttpReply> refused = authorize(route.credential, rc)) {
            refused->side = route.side;
            return std::move(*refused);
        }
        HttpReply reply = (this->*route.handler)(rc);
        reply.side = rc.side;
        return reply;
    }
    return pathKnown ? problem(405, "method_not_allowed") : problem(404, "not_found");
}

std::optional<HttpReply> BrokerState::authorize(Credential credential, RouteCall& rc) {
    const HttpCall& call = rc.call;
    int status = 0;
    switch (credential) {
        case Credential::None:
            return std::nullopt;
        case Credential::Lease:
            rc.lease = authenticateLease(call, rc.now, status);
            if (rc.lease == nullptr)
                return problem(status, status == 400 ? "ambiguous_credentials" : "lease_required");
            rc.side = "host";
            return std::nullopt;
        case Credential::LeaseOrViewer:
            if (call.leaseId || call.leaseToken) {
                rc.lease = authenticateLease(call, rc.now, status);
                if (rc.lease == nullptr)
                    return problem(status, "lease_required");
                rc.side = "host";
                return std::nullopt;
            }
            if (!call.viewerToken || !approvedViewerToken(*call.viewerToken))
                return problem(401, "credentials_required");
            rc.side = "viewer";
            return std::nullopt;
        case Credential::Session: {
            auto it = sessions_.find(rc.captures.front());
            if (it == sessions_.end())
                return problem(404, "session_not_found");
            rc.session = it->second.get();
            const std::optional<Caller> caller =
                authenticateSessionCaller(call, *rc.session, rc.now, status);
            if (!caller) {
                return problem(status, status == 400   ? "ambiguous_credentials"
                                       : status == 403 ? "session_not_yours"
                                                       : "credentials_required");
            }
            rc.caller = *caller;
            rc.side = caller->side == kHost ? "host" : "viewer";
            return std::nullopt;
        }
        case Credential::Request: {
            auto it = requests_.find(rc.captures.front());
            if (it == requests_.end())
                return problem(404, "request_not_found");
            if (call.leaseId || call.leaseToken)
                return problem(400, "ambiguous_credentials");
            if (!call.viewerToken ||
                !digestMatches(it->second->viewerTokenDigest, *call.viewerToken)) {
                return problem(401, "credentials_required");
            }
            rc.request = it->second.get();
            return std::nullopt;
        }
        case Credential::TestControls:
            if (!testControls_)
                return problem(404, "not_found");
            return std::nullopt;
    }
    return problem(500, "internal_error");
}

HttpReply BrokerState::health(RouteCall&) {
    return jsonReply(JsonWriter().str("status", "ok").done());
}

HttpReply BrokerState::sessionCall(RouteCall& rc) {
    return dispatch(sessionRoutes(), rc, rc.restAt);
}

// ---------------------------------------------------------------------------------------------
// Credentials

BrokerState::Lease* BrokerState::authenticateLease(const HttpCall& call, int64_t now, int& status) {
    const bool leaseHeaders = call.leaseId || call.leaseToken;
    status = call.viewerToken && leaseHeaders ? 400 : 401;
    if (status == 400 || !call.leaseId || !call.leaseToken)
        return nullptr;
    auto it = leases_.find(*call.leaseId);
    if (it == leases_.end())
        return nullptr;
    Lease& lease = *it->second;
    if (!digestMatches(lease.tokenDigest, *call.leaseToken))
        return nullptr;
    if (now >= lease.expiresMs)
        return nullptr;
    status = 200;
    return &lease;
}

std::optional<BrokerState::Caller> BrokerState::authenticateSessionCaller(const HttpCall& call,
                                                                          const Session& session,
                                                                          int64_t now,
                                                                          int& status) {
    if (call.viewerToken && (call.leaseId || call.leaseToken)) {
        status = 400;
        return std::nullopt;
    }
    if (call.leaseId || call.leaseToken) {
        Lease* lease = authenticateLease(call, now, status);
        if (lease == nullptr)
            return std::nullopt;
        if (lease->id != session.leaseId) {
            status = 403;
            return std::nullopt;
        }
        return Caller{kHost};
    }
    status = 401;
    if (!call.viewerToken || !digestMatches(session.viewerTokenDigest, *call.viewerToken)) {
        return std::nullopt;
    }
    return Caller{kViewer};
}

bool BrokerState::approvedViewerToken(const std::string& token) const {
    const Bytes presented = digestOf(token);
    bool known = false;
    for (const auto& [id, request] : requests_) {
        known = (request->state == Request::State::Approved &&
                 constantTimeEquals(request->viewerTokenDigest, presented)) ||
                known;
    }
    return known;
}

// ---------------------------------------------------------------------------------------------
// Leases

std::string BrokerState::newLocatorDigits() {
    for (;;) {
        Bytes raw = randomBytes(8);
        const uint64_t value = loadBe64(raw.data()) % 1'000'000'000ULL;
        std::string digits = std::to_string(value);
        digits.insert(0, 9 - digits.size(), '0');
        if (leaseByDigits_.count(digits) == 0)
            return digits;
    }
}

HttpReply BrokerState::registerLease(RouteCall& rc) {
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    const Json body = parseBody(call);
    requireObject(body);
    const std::string fingerprint = text(member(body, "publicKeyFingerprint"), 64);
    if (!isUpperHex64(fingerprint))
        return problem(400, "invalid_fingerprint");
    if (has(body, "clientRateKey"))
        text(member(body, "clientRateKey"), 256);
    const bool withKey = has(body, "temporaryHostPublicKeySpki");
    const bool withDirect = has(body, "directTransport");
    if (withKey && withDirect)
        return problem(400, "invalid_request");

    std::string spki;
    if (withKey) {
        spki = text(member(body, "temporaryHostPublicKeySpki"), 4096);
        const Bytes der = base64Decode(spki, 2048);
        if (hexUpper(sha256(der)) != fingerprint)
            return problem(400, "fingerprint_mismatch");
    }
    std::vector<std::string> endpoints;
    if (withDirect) {
        const Json& direct = requireObject(member(body, "directTransport"));
        const Json& list = member(direct, "endpoints");
        if (list.kind != JsonKind::Array || list.items.size() > 16)
            throwInvalidProtocolData();
        for (const Json& item : list.items)
            endpoints.push_back(text(item, 512));
    }

    // The same identity may hold several leases (a host that re-registers before its old lease
    // ran out gets a fresh locator); conflicts are only produced on demand by the test controls.
    if (leases_.size() >= limits_.maxLeases)
        return problem(429, "too_many_leases");

    auto lease = std::make_unique<Lease>();
    lease->id = randomText(16);
    std::string token = randomText(32);
    lease->tokenDigest = digestOf(token);
    lease->digits = newLocatorDigits();
    lease->locator = lease->digits.substr(0, 3) + "-" + lease->digits.substr(3, 3) + "-" +
                     lease->digits.substr(6, 3);
    lease->fingerprint = fingerprint;
    lease->publicKeySpki = spki;
    lease->passwordRequired = withKey;
    lease->directEndpoints = std::move(endpoints);
    lease->expiresMs = now + timing_.leaseMs;

    JsonWriter out;
    out.str("leaseId", lease->id)
        .str("leaseToken", token)
        .str("hostLocator", lease->locator)
        .str("expiresUtc", timestamp(lease->expiresMs))
        .flag("passwordRequired", lease->passwordRequired)
        .flag("persistentDevice", false);
    wipeString(token);
    leaseByDigits_[lease->digits] = lease->id;
    leases_[lease->id] = std::move(lease);
    return jsonReply(out.done());
}

HttpReply BrokerState::renewLease(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    Lease& lease = *rc.lease;
    lease.expiresMs = rc.now + timing_.leaseMs;
    return jsonReply(JsonWriter().str("expiresUtc", timestamp(lease.expiresMs)).done());
}

HttpReply BrokerState::releaseLease(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    removeLease(rc.lease->id, rc.now);
    return jsonReply(JsonWriter().flag("released", true).done());
}

void BrokerState::removeLease(const std::string& leaseId, int64_t now) {
    auto it = leases_.find(leaseId);
    if (it == leases_.end())
        return;
    for (auto& [id, request] : requests_) {
        if (request->leaseId == leaseId && request->state == Request::State::Pending) {
            request->state = Request::State::Cancelled;
        }
    }
    for (auto& [id, session] : sessions_) {
        if (session->leaseId == leaseId && !session->stopped)
            endSession(*session, now);
    }
    leaseByDigits_.erase(it->second->digits);
    leases_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Requests and decisions (host side)

HttpReply BrokerState::listRequests(RouteCall& rc) {
    const Lease& lease = *rc.lease;
    const int64_t now = rc.now;
    std::vector<const Request*> pending;
    for (const auto& [id, request] : requests_) {
        if (request->leaseId == lease.id && request->state == Request::State::Pending &&
            request->expiresMs > now) {
            pending.push_back(request.get());
        }
    }
    std::sort(pending.begin(), pending.end(),
              [](const Request* a, const Request* b) { return a->order < b->order; });
    JsonArrayWriter list;
    for (const Request* request : pending) {
        JsonWriter out;
        out.str("requestId", request->id)
            .str("expiresUtc", timestamp(request->expiresMs))
            .num("requestedCapabilities", request->requestedCapabilities);
        if (!request->authenticationJson.empty()) {
            out.raw("unattendedAuthentication", request->authenticationJson);
        }
        out.optStr("directDiscoveryProof", request->directDiscoveryProof);
        for (size_t i = 0; i < kOptionCount; ++i)
            out.optFlag(kOptionNames[i], request->offered[i]);
        list.object(std::move(out));
    }
    return jsonReply(list.done());
}

HttpReply BrokerState::decide(RouteCall& rc) {
    const Lease& lease = *rc.lease;
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    auto it = requests_.find(rc.captures.front());
    if (it == requests_.end() || it->second->leaseId != lease.id) {
        return problem(404, "request_not_found");
    }
    Request& request = *it->second;
    if (request.state == Request::State::Cancelled || now >= request.expiresMs) {
        return problem(404, "request_withdrawn");
    }
    if (request.state != Request::State::Pending)
        return problem(409, "request_already_decided");

    const Json body = parseBody(call);
    requireObject(body);
    const bool approve = boolean(member(body, "approve"));
    const int64_t capabilities = integer(member(body, "approvedCapabilities"));
    Options hostGrants;
    for (size_t i = 0; i < kOptionCount; ++i)
        hostGrants[i] = optionalBoolean(body, kOptionNames[i]);
    if (approve) {
        if (capabilities < 1 || capabilities > 31 ||
            (static_cast<uint32_t>(capabilities) & ~request.requestedCapabilities) != 0) {
            return problem(400, "capabilities_not_requested");
        }
    } else if (capabilities != 0) {
        return problem(400, "invalid_request");
    }

    if (!approve) {
        request.state = Request::State::Denied;
        request.retainUntilMs = now + timing_.tombstoneMs;
        return jsonReply(JsonWriter().flag("approved", false).done());
    }
    if (sessions_.size() >= limits_.maxSessions)
        return problem(503, "too_many_sessions");

    auto session = std::make_unique<Session>();
    session->id = randomText(16);
    session->leaseId = lease.id;
    session->requestId = request.id;
    session->viewerTokenDigest = request.viewerTokenDigest;
    session->approvedCapabilities = static_cast<uint32_t>(capabilities);
    session->capabilities = session->approvedCapabilities;
    session->expiresMs = now + timing_.sessionMs;
    for (size_t i = 0; i < kOptionCount; ++i) {
        if (request.offered[i]) {
            session->granted[i] = *request.offered[i] && hostGrants[i].value_or(false);
        }
    }
    const bool directMode = !lease.directEndpoints.empty() || !lease.passwordRequired;
    if (directMode && (capabilities & 1) != 0 && request.directDiscoveryProof) {
        session->directSessionToken.emplace(randomText(32));
    }

    JsonWriter out;
    out.str("sessionId", session->id)
        .num("capabilities", capabilities)
        .str("expiresUtc", timestamp(session->expiresMs));
    for (size_t i = 0; i < kOptionCount; ++i)
        out.optFlag(kOptionNames[i], session->granted[i]);
    if (session->directSessionToken) {
        out.object("directTransport",
                   JsonWriter().str("sessionToken", session->directSessionToken->get()));
    }
    request.state = Request::State::Approved;
    request.sessionId = session->id;
    request.retainUntilMs = std::max(request.retainUntilMs, now + timing_.tombstoneMs);
    sessions_[session->id] = std::move(session);
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Sessions

bool BrokerState::sessionActive(const Session& session, int64_t now) const {
    return !session.stopped && now < session.expiresMs && leases_.count(session.leaseId) != 0;
}

void BrokerState::endSession(Session& session, int64_t now) {
    session.stopped = true;
    session.endedMs = now;
    dropRelaySide(session, kHost);
    dropRelaySide(session, kViewer);
    session.relayCommitted = false;
    session.direct = {};
    session.directCommitted = false;
}

void BrokerState::dropRelaySide(Session& session, int side) {
    for (auto& slot : session.relay[side]) {
        if (slot)
            allocations_.erase(*slot);
        slot.reset();
    }
}

HttpReply BrokerState::stopSession(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    if (!rc.session->stopped)
        endSession(*rc.session, rc.now);
    return jsonReply(JsonWriter().flag("stopped", true).done());
}

HttpReply BrokerState::sessionStatus(RouteCall& rc) {
    const Session& session = *rc.session;
    if (!sessionActive(session, rc.now))
        return problem(410, "session_ended");
    return jsonReply(JsonWriter()
                         .str("sessionId", session.id)
                         .str("expiresUtc", timestamp(session.expiresMs))
                         .num("capabilities", session.capabilities)
                         .done());
}

HttpReply BrokerState::revokeControl(RouteCall& rc) {
    return revoke(rc, 2U);
}

HttpReply BrokerState::revokeData(RouteCall& rc) {
    return revoke(rc, 4U | 8U);
}

HttpReply BrokerState::revoke(RouteCall& rc, uint32_t capabilities) {
    if (rc.caller.side != kHost)
        return problem(403, "host_only");
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    Session& session = *rc.session;
    if (!sessionActive(session, rc.now))
        return problem(410, "session_ended");
    session.capabilities &= ~capabilities;
    return jsonReply(JsonWriter().num("capabilities", session.capabilities).done());
}

HttpReply BrokerState::relayCommitStatus(RouteCall& rc) {
    const bool committed = sessionActive(*rc.session, rc.now) && rc.session->relayCommitted;
    return jsonReply(committed ? "true" : "false");
}

HttpReply BrokerState::directCommitStatus(RouteCall& rc) {
    const bool committed = sessionActive(*rc.session, rc.now) && rc.session->directCommitted;
    return jsonReply(committed ? "true" : "false");
}

HttpReply BrokerState::relayAbort(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    dropRelaySide(*rc.session, rc.caller.side);
    rc.session->relayCommitted = false;
    return jsonReply(JsonWriter().flag("aborted", true).done());
}

HttpReply BrokerState::directAbort(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    rc.session->direct[rc.caller.side] = {};
    rc.session->directCommitted = false;
    return jsonReply(JsonWriter().flag("aborted", true).done());
}

// A commit needs a live session, the operator's credential and a null body.
std::optional<HttpReply> BrokerState::commitRefusal(const RouteCall& rc) const {
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    if (rc.caller.side != kViewer)
        return problem(403, "operator_only");
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    return std::nullopt;
}

HttpReply BrokerState::relayCommit(RouteCall& rc) {
    if (auto refused = commitRefusal(rc))
        return std::move(*refused);
    Session& session = *rc.session;
    bool paired = false;
    for (int c = 1; c <= 3; ++c)
        paired = paired || (session.relay[kHost][c] && session.relay[kViewer][c]);
    if (!paired)
        return problem(409, "peer_not_ready");
    session.relayCommitted = true;
    return jsonReply(JsonWriter().flag("committed", true).done());
}

HttpReply BrokerState::directCommit(RouteCall& rc) {
    if (auto refused = commitRefusal(rc))
        return std::move(*refused);
    Session& session = *rc.session;
    if (!session.direct[kHost].opened || !session.direct[kViewer].opened)
        return problem(409, "peer_not_ready");
    session.directCommitted = true;
    return jsonReply(JsonWriter().flag("committed", true).done());
}

// ---------------------------------------------------------------------------------------------
// Managed relay rendezvous

HttpReply BrokerState::relayOpen(RouteCall& rc) {
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    const Caller& caller = rc.caller;
    Session& session = *rc.session;
    const HttpCall& call = rc.call;
    if (!relayEnabled_)
        return problem(409, "managed_relay_unavailable");
    const Json body = parseBody(call);
    requireObject(body);
    const int64_t channel = integer(member(body, "channel"));
    if (!channelSelected(session.approvedCapabilities, channel)) {
        return problem(400, "channel_not_granted");
    }
    const std::string key = text(member(body, "keyExchangePublicKey"), 4096);
    base64Decode(key, 128);
    const int64_t authVersion = integer(member(body, "authVersion"));
    if (authVersion != 1 && authVersion != 2)
        return problem(400, "invalid_auth_version");
    std::optional<std::string> handshake;
    if (has(body, "handshake"))
        handshake = passThrough(member(body, "handshake"));

    auto& slot = session.relay[caller.side][channel];
    Allocation* allocation = nullptr;
    if (slot) {
        // A second open (the one that carries the signed handshake) keeps the allocation.
        allocation = allocations_.at(*slot).get();
        if (allocation->keyExchangePublicKey != key)
            allocation->handshakeJson.clear();
    } else {
        auto created = std::make_unique<Allocation>();
        do {
            randomBytes(created->id);
        } while (allocations_.count(created->id) != 0);
        created->idText = urlSafe(base64Encode(created->id));
        SecretBytes secret(kRelayAuthenticationKeySize);
        randomBytes(std::span<uint8_t>(secret.data(), secret.size()));
        const ByteView secretView(secret.data(), secret.size());
        created->keyText = SecretString(base64Encode(secretView));
        created->frames = std::make_unique<RelayAllocation>(created->id, secretView);
        created->sessionId = session.id;
        created->side = caller.side;
        created->channel = static_cast<uint8_t>(channel);
        allocation = created.get();
        slot = created->id;
        allocations_[created->id] = std::move(created);
    }
    allocation->keyExchangePublicKey = key;
    allocation->authVersion = authVersion;
    if (handshake)
        allocation->handshakeJson = *handshake;

    JsonWriter out;
    out.num("channel", channel)
        .num("role", roleOf(caller.side))
        .str("expiresUtc", timestamp(session.expiresMs))
        .str("allocationId", allocation->idText)
        .str("authenticationKey", allocation->keyText.get());
    if (!advertised_.relayDatagramEndpoints.empty()) {
        out.strings("datagramEndpoints", advertised_.relayDatagramEndpoints);
    }
    const std::string& webSocket = call.secure || advertised_.webSocketUrl.empty()
                                       ? advertised_.secureWebSocketUrl
                                       : advertised_.webSocketUrl;
    if (!webSocket.empty())
        out.str("fallbackWebSocketEndpoint", webSocket);
    return jsonReply(out.done());
}

HttpReply BrokerState::relayPeer(RouteCall& rc) {
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    const Caller& caller = rc.caller;
    const Session& session = *rc.session;
    const HttpCall& call = rc.call;
    const std::string& allocationText = rc.captures.back();
    if (!call.relayKey)
        return problem(401, "relay_key_required");
    RelayAllocationId id{};
    try {
        const Bytes decoded = base64Decode(allocationText, kRelayAllocationIdSize);
        if (decoded.size() != id.size())
            return problem(404, "allocation_not_found");
        std::copy(decoded.begin(), decoded.end(), id.begin());
    } catch (const std::runtime_error&) {
        return problem(404, "allocation_not_found");
    }
    auto it = allocations_.find(id);
    if (it == allocations_.end() || it->second->sessionId != session.id ||
        it->second->side != caller.side) {
        return problem(404, "allocation_not_found");
    }
    const Allocation& own = *it->second;
    if (!constantTimeEquals(asBytes(own.keyText.get()), asBytes(*call.relayKey))) {
        return problem(403, "relay_key_mismatch");
    }
    const auto& peerSlot = session.relay[1 - caller.side][own.channel];
    JsonWriter out;
    if (!peerSlot) {
        out.flag("ready", false)
            .null("peerKeyExchangePublicKey")
            .null("peerAuthVersion")
            .null("peerHandshake");
        return jsonReply(out.done());
    }
    const Allocation& peer = *allocations_.at(*peerSlot);
    out.flag("ready", true)
        .str("peerKeyExchangePublicKey", peer.keyExchangePublicKey)
        .num("peerAuthVersion", peer.authVersion);
    if (peer.handshakeJson.empty()) {
        out.null("peerHandshake");
    } else {
        out.raw("peerHandshake", peer.handshakeJson);
    }
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Managed direct rendezvous

std::optional<HttpReply> BrokerState::directRefusal(const RouteCall& rc) const {
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    if (directUnavailable_)
        return problem(409, "managed_direct_unavailable");
    return std::nullopt;
}

HttpReply BrokerState::directPeer(RouteCall& rc) {
    if (auto refused = directRefusal(rc))
        return std::move(*refused);
    return directPeerView(rc.caller, *rc.session);
}

HttpReply BrokerState::directOpen(RouteCall& rc) {
    if (auto refused = directRefusal(rc))
        return std::move(*refused);
    const Caller& caller = rc.caller;
    Session& session = *rc.session;
    const Json body = parseBody(rc.call);
    requireObject(body);
    const Json& list = member(body, "candidates");
    if (list.kind != JsonKind::Array || list.items.size() > limits_.maxCandidates) {
        throwInvalidProtocolData();
    }
    std::vector<std::string> candidates;
    for (const Json& item : list.items)
        candidates.push_back(text(item, 512));
    const std::string key = text(member(body, "keyExchangePublicKey"), 4096);
    base64Decode(key, 128);
    const int64_t protocolVersion = integer(member(body, "protocolVersion"));
    const int64_t authVersion = integer(member(body, "authVersion"));
    if (authVersion != 1 && authVersion != 2)
        return problem(400, "invalid_auth_version");
    std::optional<std::string> handshake;
    if (has(body, "handshake"))
        handshake = passThrough(member(body, "handshake"));
    std::optional<std::pair<std::string, std::string>> selected;
    if (has(body, "validPaths")) {
        const Json& paths = member(body, "validPaths");
        if (paths.kind != JsonKind::Array || paths.items.empty() || paths.items.size() > 4) {
            throwInvalidProtocolData();
        }
        const Json& first = requireObject(paths.items.front());
        std::string carrier = text(member(first, "carrier"), 16);
        if (carrier != "udp" && carrier != "tcp")
            return problem(400, "invalid_carrier");
        selected.emplace(std::move(carrier), text(member(first, "proof"), 4096));
    }

    DirectOffer& offer = session.direct[caller.side];
    if (offer.opened && offer.keyExchangePublicKey != key)
        offer.handshakeJson.clear();
    offer.opened = true;
    offer.candidates = std::move(candidates);
    offer.keyExchangePublicKey = key;
    offer.protocolVersion = protocolVersion;
    offer.authVersion = authVersion;
    if (handshake)
        offer.handshakeJson = *handshake;
    if (selected) {
        offer.selectedCarrier = selected->first;
        offer.selectedPathProof = selected->second;
    }
    return directPeerView(caller, session);
}

HttpReply BrokerState::directPeerView(const Caller& caller, const Session& session) const {
    const DirectOffer& peer = session.direct[1 - caller.side];
    JsonWriter out;
    out.flag("ready", peer.opened);
    if (peer.opened) {
        out.num("peerProtocolVersion", peer.protocolVersion);
    } else {
        out.null("peerProtocolVersion");
    }
    out.num("role", roleOf(caller.side)).str("expiresUtc", timestamp(session.expiresMs));
    if (!peer.opened) {
        out.null("peerKeyExchangePublicKey")
            .raw("peerCandidates", "[]")
            .null("peerAuthVersion")
            .null("peerHandshake")
            .null("selectedCarrier")
            .null("selectedPathProof");
        return jsonReply(out.done());
    }
    out.str("peerKeyExchangePublicKey", peer.keyExchangePublicKey)
        .strings("peerCandidates", peer.candidates)
        .num("peerAuthVersion", peer.authVersion);
    if (peer.handshakeJson.empty()) {
        out.null("peerHandshake");
    } else {
        out.raw("peerHandshake", peer.handshakeJson);
    }
    if (peer.selectedCarrier.empty()) {
        out.null("selectedCarrier").null("selectedPathProof");
    } else {
        out.str("selectedCarrier", peer.selectedCarrier)
            .str("selectedPathProof", peer.selectedPathProof);
    }
    return jsonReply(out.done());
}

HttpReply BrokerState::configuration(RouteCall&) {
    if (transportHidden_)
        return problem(404, "not_found");
    JsonWriter out;
    out.flag("managedRelayEnabled", relayEnabled_)
        .strings("stunDatagramEndpoints", advertised_.stunDatagramEndpoints)
        .strings("stunStreamEndpoints", advertised_.stunStreamEndpoints);
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Viewer API

HttpReply BrokerState::lookupHost(RouteCall& rc) {
    const std::string& hostId = rc.captures.front();
    const int64_t now = rc.now;
    std::string digits;
    for (char c : hostId) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != '-') {
            return problem(404, "host_not_found");
        }
    }
    auto found = leaseByDigits_.find(digits);
    if (found == leaseByDigits_.end())
        return problem(404, "host_not_found");
    Lease& lease = *leases_.at(found->second);
    if (now >= lease.expiresMs)
        return problem(404, "host_not_found");

    while (!lease.challenges.empty() &&
           (lease.challenges.front().expiresMs <= now ||
            lease.challenges.size() >= limits_.maxChallengesPerLease)) {
        lease.challenges.pop_front();
    }
    Challenge challenge{randomText(16), randomText(32), now + timing_.challengeMs};

    JsonWriter out;
    out.str("hostLocator", lease.locator)
        .flag("passwordRequired", lease.passwordRequired)
        .str("publicKeyFingerprint", lease.fingerprint);
    if (lease.publicKeySpki.empty()) {
        out.null("temporaryHostPublicKeySpki");
    } else {
        out.str("temporaryHostPublicKeySpki", lease.publicKeySpki);
    }
    out.str("challengeId", challenge.id)
        .str("challengeNonce", challenge.nonce)
        .str("challengeExpiresUtc", timestamp(challenge.expiresMs));
    if (!lease.directEndpoints.empty()) {
        out.object("directTransport", JsonWriter().strings("endpoints", lease.directEndpoints));
    }
    lease.challenges.push_back(std::move(challenge));
    return jsonReply(out.done());
}

HttpReply BrokerState::createRequest(RouteCall& rc) {
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    const Json body = parseBody(call);
    requireObject(body);
    const std::string locator = text(member(body, "hostLocator"), 64);
    std::string digits;
    for (char c : locator) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    auto found = leaseByDigits_.find(digits);
    if (found == leaseByDigits_.end())
        return problem(404, "host_not_found");
    Lease& lease = *leases_.at(found->second);
    if (now >= lease.expiresMs)
        return problem(404, "host_not_found");

    const int64_t capabilities = integer(member(body, "requestedCapabilities"));
    if (capabilities < 1 || capabilities > 31)
        return problem(400, "invalid_capabilities");
    Options offered;
    for (size_t i = 0; i < kOptionCount; ++i)
        offered[i] = optionalBoolean(body, kOptionNames[i]);
    std::optional<std::string> discoveryProof;
    if (has(body, "directDiscoveryProof")) {
        discoveryProof = text(member(body, "directDiscoveryProof"), 256);
    }

    std::string authentication;
    std::deque<Challenge>::iterator challenge = lease.challenges.end();
    if (lease.passwordRequired) {
        if (!has(body, "unattendedAuthentication"))
            return problem(403, "password_proof_required");
        const Json& proof = requireObject(member(body, "unattendedAuthentication"));
        const std::string fingerprint = text(member(proof, "hostKeyFingerprint"), 64);
        const std::string challengeId = token(member(proof, "challengeId"), 128);
        const std::string challengeNonce = token(member(proof, "challengeNonce"), 256);
        base64Decode(text(member(proof, "encryptedKey"), 4096), 4096);
        if (base64Decode(text(member(proof, "nonce"), 64), 12).size() != 12 ||
            base64Decode(text(member(proof, "authenticationTag"), 64), 16).size() != 16) {
            throwInvalidProtocolData();
        }
        base64Decode(text(member(proof, "ciphertext"), 4096), 4096);
        authentication = passThrough(proof);
        if (fingerprint != lease.fingerprint)
            return problem(403, "host_key_mismatch");
        challenge = std::find_if(lease.challenges.begin(), lease.challenges.end(),
                                 [&](const Challenge& c) { return c.id == challengeId; });
        if (challenge == lease.challenges.end() || challenge->expiresMs <= now ||
            !constantTimeEquals(asBytes(challenge->nonce), asBytes(challengeNonce))) {
            return problem(403, "challenge_invalid");
        }
    } else if (has(body, "unattendedAuthentication")) {
        return problem(400, "password_proof_unexpected");
    }

    size_t pending = 0;
    for (const auto& [id, request] : requests_) {
        pending += request->leaseId == lease.id && request->state == Request::State::Pending;
    }
    if (pending >= limits_.maxPendingPerLease || requests_.size() >= limits_.maxRequests) {
        return problem(429, "too_many_requests");
    }

    // A challenge answers one request only.
    if (challenge != lease.challenges.end())
        lease.challenges.erase(challenge);
    auto request = std::make_unique<Request>();
    request->id = randomText(16);
    request->order = ++callSequence_;
    request->leaseId = lease.id;
    std::string viewerToken = randomText(32);
    request->viewerTokenDigest = digestOf(viewerToken);
    request->expiresMs = now + timing_.requestMs;
    request->retainUntilMs = request->expiresMs + timing_.tombstoneMs;
    request->requestedCapabilities = static_cast<uint32_t>(capabilities);
    request->authenticationJson = std::move(authentication);
    request->directDiscoveryProof = std::move(discoveryProof);
    request->offered = offered;

    JsonWriter out;
    out.str("requestId", request->id)
        .str("viewerToken", viewerToken)
        .str("expiresUtc", timestamp(request->expiresMs));
    wipeString(viewerToken);
    requests_[request->id] = std::move(request);
    return jsonReply(out.done());
}

HttpReply BrokerState::cancelRequest(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    if (rc.request->state == Request::State::Pending)
        rc.request->state = Request::State::Cancelled;
    return requestStatus(rc);
}

HttpReply BrokerState::requestStatus(RouteCall& rc) {
    const Request& request = *rc.request;
    const int64_t now = rc.now;
    const char* state = "pending";
    switch (request.state) {
        case Request::State::Pending:
            state = now >= request.expiresMs ? "expired" : "pending";
            break;
        case Request::State::Approved:
            state = "approved";
            break;
        case Request::State::Denied:
            state = "denied";
            break;
        case Request::State::Cancelled:
            state = "cancelled";
            break;
    }
    JsonWriter out;
    out.str("requestId", request.id)
        .str("state", state)
        .str("expiresUtc", timestamp(request.expiresMs));
    if (request.state == Request::State::Approved) {
        auto session = sessions_.find(request.sessionId);
        if (session != sessions_.end()) {
            const Session& s = *session->second;
            out.str("sessionId", s.id)
                .num("capabilities", s.approvedCapabilities)
                .str("sessionExpiresUtc", timestamp(s.expiresMs));
            for (size_t i = 0; i < kOptionCount; ++i)
                out.optFlag(kOptionNames[i], s.granted[i]);
            if (s.directSessionToken) {
                out.object("directTransport",
                           JsonWriter().str("sessionToken", s.directSessionToken->get()));
            }
        }
    }
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Expiry

void BrokerState::expire(int64_t now) {
    std::vector<std::string> expiredLeases;
    for (auto& [id, lease] : leases_) {
        if (lease->expiresMs <= now)
            expiredLeases.push_back(id);
        while (!lease->challenges.empty() && lease->challenges.front().expiresMs <= now) {
            lease->challenges.pop_front();
        }
    }
    for (const std::string& id : expiredLeases)
        removeLease(id, now);
    for (auto it = requests_.begin(); it != requests_.end();) {
        it = it->second->retainUntilMs <= now ? requests_.erase(it) : std::next(it);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& session = *it->second;
        if (!session.stopped && !sessionActive(session, now))
            endSession(session, now);
        if (session.stopped && session.endedMs + timing_.tombstoneMs <= now) {
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    // Bounded tombstones: the oldest ended sessions go first when the table is full.
    while (sessions_.size() > limits_.maxSessions) {
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second->stopped &&
                (oldest == sessions_.end() || it->second->endedMs < oldest->second->endedMs)) {
                oldest = it;
            }
        }
        if (oldest == sessions_.end())
            break;
        sessions_.erase(oldest);
    }
}

void BrokerState::sweep(RelayOutputs& out) {
    std::lock_guard lock(mu_);
    const int64_t now = unixMillisNow();
    if (now - lastExpireMs_ >= 250 || now < lastExpireMs_) {
        expire(now);
        lastExpireMs_ = now;
    }
    for (auto& [id, allocation] : allocations_) {
        if (allocation->held && now - allocation->heldSinceMs >= kReorderHoldMs) {
            Bytes frame = std::move(*allocation->held);
            allocation->held.reset();
            RelayOutput output;
            output.carrier = allocation->carrier;
            if (allocation->carrier == Carrier::WebSocket) {
                output.sink = allocation->webSocket.lock();
                if (!output.sink)
                    continue;
            } else {
                if (!allocation->udp)
                    continue;
                output.udp = *allocation->udp;
            }
            output.frame = std::move(frame);
            out.push_back(std::move(output));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Relay

void BrokerState::relayReceive(const RelaySource& source, ByteView frame, RelayOutputs& out) {
    std::lock_guard lock(mu_);
    ++stats_.received;
    RelayFrameView view;
    try {
        view = readRelayFrame(frame);
    } catch (const std::runtime_error&) {
        ++stats_.droppedMalformed;
        return;
    }
    const bool shapeOk =
        (view.kind == kRelayKindBindRequest && frame.size() == kRelayFrameMinSize) ||
        (view.kind == kRelayKindData && frame.size() > kRelayFrameMinSize);
    if (!shapeOk || view.relaySequence == 0) {
        ++stats_.droppedMalformed;
        return;
    }
    RelayAllocationId id{};
    std::copy(view.allocationId.begin(), view.allocationId.end(), id.begin());
    auto it = allocations_.find(id);
    if (it == allocations_.end()) {
        ++stats_.droppedUnknown;
        return;
    }
    Allocation& own = *it->second;
    // The sender names its own role and the allocation's channel; anything else is not its frame.
    if (view.channel != own.channel || view.role != roleOf(own.side)) {
        ++stats_.droppedUnknown;
        return;
    }
    try {
        if (!own.frames->macMatches(frame)) {
            ++stats_.droppedMac;
            return;
        }
    } catch (const std::runtime_error&) {
        ++stats_.droppedMac;
        return;
    }
    auto sessionIt = sessions_.find(own.sessionId);
    const int64_t now = unixMillisNow();
    if (sessionIt == sessions_.end() || !sessionActive(*sessionIt->second, now)) {
        ++stats_.droppedInactive;
        return;
    }
    // A replayed frame must not move the side's route (or be forwarded twice).
    if (!own.inbound.accept(view.relaySequence)) {
        ++stats_.droppedReplay;
        return;
    }
    own.carrier = source.carrier;
    if (source.carrier == Carrier::Udp) {
        own.udp = source.udp;
    } else {
        own.webSocket = source.sink;
    }
    own.bound = true;

    try {
        if (view.kind == kRelayKindBindRequest) {
            RelayOutput ack;
            ack.carrier = source.carrier;
            ack.udp = source.udp;
            ack.sink = source.sink;
            ack.frame =
                buildRelayFrame(*own.frames, kRelayKindBindAck, own.channel, roleOf(own.side), {});
            out.push_back(std::move(ack));
            ++stats_.bindAcks;
            return;
        }
        const auto& peerSlot = sessionIt->second->relay[1 - own.side][own.channel];
        if (!peerSlot) {
            ++stats_.droppedNoPeer;
            return;
        }
        Allocation& peer = *allocations_.at(*peerSlot);
        if (!peer.bound) {
            ++stats_.droppedNoPeer;
            return;
        }
        deliver(peer,
                buildRelayFrame(*peer.frames, kRelayKindData, peer.channel, roleOf(peer.side),
                                view.payload),
                out);
    } catch (const std::runtime_error&) {
        ++stats_.droppedMalformed;  // a sequence counter at its end
    }
}

void BrokerState::deliver(Allocation& target, Bytes frame, RelayOutputs& out) {
    RelayOutput output;
    output.carrier = target.carrier;
    if (target.carrier == Carrier::WebSocket) {
        output.sink = target.webSocket.lock();
        if (!output.sink) {
            if (!target.udp) {
                ++stats_.droppedNoPeer;
                return;
            }
            output.carrier = Carrier::Udp;
        }
    }
    if (output.carrier == Carrier::Udp) {
        if (!target.udp) {
            ++stats_.droppedNoPeer;
            return;
        }
        output.udp = *target.udp;
    }

    const RelayFaults::PerCarrier& faults =
        relayFaults_->carriers[static_cast<size_t>(output.carrier)];
    if (faults.dropPercent > 0 && percentRoll(faultRandom_) < faults.dropPercent) {
        ++stats_.droppedFault;
        return;
    }
    if (faults.reorderPercent > 0 && !target.held &&
        percentRoll(faultRandom_) < faults.reorderPercent) {
        // Held back until the next frame to this side has gone out (or 50 ms have passed).
        target.held = std::move(frame);
        target.heldSinceMs = unixMillisNow();
        ++stats_.reordered;
        return;
    }
    if (faults.delayPercent > 0 && percentRoll(faultRandom_) < faults.delayPercent) {
        output.delayMs = static_cast<uint32_t>(faults.delayMs);
        ++stats_.delayed;
    }
    const bool duplicate =
        faults.duplicatePercent > 0 && percentRoll(faultRandom_) < faults.duplicatePercent;
    output.frame = std::move(frame);
    if (duplicate) {
        out.push_back(output);
        ++stats_.duplicated;
    }
    out.push_back(std::move(output));
    ++stats_.forwarded;
    if (target.held) {
        RelayOutput late = out.back();
        late.delayMs = 0;
        late.frame = std::move(*target.held);
        target.held.reset();
        out.push_back(std::move(late));
    }
}

// ---------------------------------------------------------------------------------------------
// Test controls

const BrokerState::Fault* BrokerState::matchFault(const HttpCall& call) {
    for (const auto& fault : faults_) {
        if (!fault->method.empty() && fault->method != call.method)
            continue;
        const std::string& path = fault->path;
        const bool prefix = !path.empty() && path.back() == '*';
        const bool match =
            prefix ? call.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0
                   : call.path == path;
        if (match)
            return fault.get();
    }
    return nullptr;
}

void BrokerState::recordCall(const HttpCall& call, int status, int64_t now) {
    if (!testControls_)
        return;
    const bool hostCall =
        call.leaseId.has_value() || (call.method == "POST" && call.path == "/api/host-leases");
    if (!hostCall)
        return;
    CallRecord record;
    record.sequence = ++callSequence_;
    record.unixMs = now;
    record.method = call.method;
    record.path = call.path;
    record.status = status;
    if (call.body.size() <= kMaxLoggedBody && isValidUtf8(call.body))
        record.body = call.body;
    callLog_.push_back(std::move(record));
    while (callLog_.size() > limits_.maxCallLog)
        callLog_.pop_front();
}

// Below /api/test/; present only with the test controls.
std::span<const BrokerState::Route> BrokerState::testRoutes() {
    using C = Credential;
    static constexpr Route kRoutes[] = {
        {"GET", "calls", C::None, "", &BrokerState::listCalls},
        {"POST", "calls/clear", C::None, "", &BrokerState::clearCalls},
        {"GET", "relay-stats", C::None, "", &BrokerState::relayStatsReply},
        {"POST", "faults", C::None, "", &BrokerState::armFault},
        {"POST", "faults/clear", C::None, "", &BrokerState::clearFaults},
        {"POST", "managed-transport", C::None, "", &BrokerState::setManagedTransport},
        {"POST", "relay-faults", C::None, "", &BrokerState::setRelayFaults},
        {"POST", "sessions/{}", C::None, "", &BrokerState::adjustSession},
        {"POST", "leases/{}", C::None, "", &BrokerState::adjustLease},
    };
    return kRoutes;
}

HttpReply BrokerState::testControl(RouteCall& rc) {
    return dispatch(testRoutes(), rc, rc.restAt);
}

HttpReply BrokerState::listCalls(RouteCall&) {
    JsonArrayWriter list;
    for (const CallRecord& record : callLog_) {
        list.object(JsonWriter()
                        .num("sequence", static_cast<int64_t>(record.sequence))
                        .num("unixMs", record.unixMs)
                        .str("method", record.method)
                        .str("path", record.path)
                        .num("status", record.status)
                        .str("body", record.body));
    }
    return jsonReply(JsonWriter().array("calls", std::move(list)).done());
}

HttpReply BrokerState::clearCalls(RouteCall& rc) {
    parseBody(rc.call);
    callLog_.clear();
    return jsonReply(JsonWriter().flag("cleared", true).done());
}

HttpReply BrokerState::relayStatsReply(RouteCall&) {
    const RelayStats& s = stats_;
    return jsonReply(JsonWriter()
                         .num("received", static_cast<int64_t>(s.received))
                         .num("forwarded", static_cast<int64_t>(s.forwarded))
                         .num("bindAcks", static_cast<int64_t>(s.bindAcks))
                         .num("droppedMalformed", static_cast<int64_t>(s.droppedMalformed))
                         .num("droppedUnknown", static_cast<int64_t>(s.droppedUnknown))
                         .num("droppedMac", static_cast<int64_t>(s.droppedMac))
                         .num("droppedReplay", static_cast<int64_t>(s.droppedReplay))
                         .num("droppedInactive", static_cast<int64_t>(s.droppedInactive))
                         .num("droppedNoPeer", static_cast<int64_t>(s.droppedNoPeer))
                         .num("droppedFault", static_cast<int64_t>(s.droppedFault))
                         .num("duplicated", static_cast<int64_t>(s.duplicated))
                         .num("delayed", static_cast<int64_t>(s.delayed))
                         .num("reordered", static_cast<int64_t>(s.reordered))
                         .done());
}

HttpReply BrokerState::armFault(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    auto fault = std::make_unique<Fault>();
    if (has(body, "method"))
        fault->method = token(member(body, "method"), 16);
    fault->path = text(member(body, "path"), 1024);
    const int64_t status = integer(member(body, "status"));
    if (status < 200 || status > 599)
        return problem(400, "invalid_status");
    fault->status = static_cast<int>(status);
    if (has(body, "title")) {
        fault->contentType = "application/problem+json";
        fault->body = JsonWriter()
                          .str("type", status == 409 ? kConflictProblemType : "about:blank")
                          .str("title", text(member(body, "title"), 256))
                          .num("status", status)
                          .done();
    } else {
        fault->contentType =
            has(body, "contentType") ? text(member(body, "contentType"), 256) : "application/json";
        fault->body = has(body, "body") ? text(member(body, "body"), 65536) : "";
    }
    fault->remaining = has(body, "times") ? integer(member(body, "times")) : 1;
    if (fault->remaining < 0)
        return problem(400, "invalid_request");
    if (faults_.size() >= limits_.maxFaults)
        return problem(429, "too_many_faults");
    faults_.push_back(std::move(fault));
    return jsonReply(JsonWriter().flag("armed", true).done());
}

HttpReply BrokerState::clearFaults(RouteCall& rc) {
    parseBody(rc.call);
    faults_.clear();
    return jsonReply(JsonWriter().flag("cleared", true).done());
}

HttpReply BrokerState::setManagedTransport(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    if (auto v = optionalBoolean(body, "hidden"))
        transportHidden_ = *v;
    if (auto v = optionalBoolean(body, "relayEnabled"))
        relayEnabled_ = *v;
    if (auto v = optionalBoolean(body, "directUnavailable"))
        directUnavailable_ = *v;
    return jsonReply(JsonWriter()
                         .flag("hidden", transportHidden_)
                         .flag("relayEnabled", relayEnabled_)
                         .flag("directUnavailable", directUnavailable_)
                         .done());
}

HttpReply BrokerState::setRelayFaults(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    const std::string carrier = has(body, "carrier") ? text(member(body, "carrier"), 16) : "all";
    RelayFaults::PerCarrier faults;
    auto percent = [&](const char* key, int& field) {
        if (!has(body, key))
            return;
        const int64_t value = integer(member(body, key));
        if (value < 0 || value > 100)
            throwInvalidProtocolData();
        field = static_cast<int>(value);
    };
    percent("dropPercent", faults.dropPercent);
    percent("duplicatePercent", faults.duplicatePercent);
    percent("reorderPercent", faults.reorderPercent);
    percent("delayPercent", faults.delayPercent);
    if (has(body, "delayMs")) {
        const int64_t delay = integer(member(body, "delayMs"));
        if (delay < 0 || delay > 10000)
            throwInvalidProtocolData();
        faults.delayMs = static_cast<int>(delay);
    }
    if (carrier == "udp" || carrier == "all")
        relayFaults_->carriers[0] = faults;
    if (carrier == "websocket" || carrier == "all")
        relayFaults_->carriers[1] = faults;
    if (carrier != "udp" && carrier != "websocket" && carrier != "all")
        return problem(400, "invalid_carrier");
    return jsonReply(JsonWriter().flag("armed", true).done());
}

namespace {

// The body of the two adjustments: {"capabilities"?, "expiresInMs"?}.
struct Adjustment {
    std::optional<int64_t> capabilities;
    std::optional<int64_t> expiresInMs;
};

// Absent when the capabilities are out of range.
std::optional<Adjustment> readAdjustment(const HttpCall& call) {
    const Json body = parseBody(call);
    requireObject(body);
    Adjustment adjustment;
    if (has(body, "capabilities")) {
        adjustment.capabilities = integer(member(body, "capabilities"));
        if (*adjustment.capabilities < 0 || *adjustment.capabilities > 63)
            return std::nullopt;
    }
    if (has(body, "expiresInMs"))
        adjustment.expiresInMs = integer(member(body, "expiresInMs"));
    return adjustment;
}

}  // namespace

HttpReply BrokerState::adjustSession(RouteCall& rc) {
    const std::optional<Adjustment> adjustment = readAdjustment(rc.call);
    if (!adjustment)
        return problem(400, "invalid_capabilities");
    auto it = sessions_.find(rc.captures.back());
    if (it == sessions_.end())
        return problem(404, "session_not_found");
    Session& session = *it->second;
    if (adjustment->capabilities)
        session.capabilities = static_cast<uint32_t>(*adjustment->capabilities);
    if (adjustment->expiresInMs)
        session.expiresMs = rc.now + *adjustment->expiresInMs;
    return jsonReply(JsonWriter()
                         .num("capabilities", session.capabilities)
                         .str("expiresUtc", timestamp(session.expiresMs))
                         .done());
}

HttpReply BrokerState::adjustLease(RouteCall& rc) {
    const std::optional<Adjustment> adjustment = readAdjustment(rc.call);
    if (!adjustment)
        return problem(400, "invalid_capabilities");
    auto it = leases_.find(rc.captures.back());
    if (it == leases_.end())
        return problem(404, "lease_not_found");
    if (adjustment->expiresInMs)
        it->second->expiresMs = rc.now + *adjustment->expiresInMs;
    return jsonReply(JsonWriter().str("expiresUtc", timestamp(it->second->expiresMs)).done());
}

}  // namespace qb::broker

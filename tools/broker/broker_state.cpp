/*
 * Implements the broker's HTTP side: small helpers for random tokens, digests and problem replies,
 * request routing, credential checks and periodic expiry. handle() takes the one mutex, routes the
 * call and turns exceptions into problem replies, then records the call. route() may answer from
 * an armed test fault; otherwise dispatch() finds the first route in a table whose pattern and
 * method match, has authorize() resolve its credential into the RouteCall, and runs its handler.
 * The session route dispatches again into the session table from where its "**" began. sweep()
 * runs expire() at most every 250 ms to drop expired leases, challenges, requests and sessions.
 */
#include "broker_state.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "broker_records.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::broker {
namespace {

// Limits handed to parseJson for every request body.
constexpr JsonLimits kBodyLimits{65536, 16};
constexpr size_t kMaxPassThroughJson = 16384;  // handshake objects, password proofs

// Rejects any path without a leading '/', with an empty segment or with a segment over 256
// characters. Example: "/api/health" gives ["api","health"]; "/api/" fails on the empty segment
// after the last '/', and so does "/a//b".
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::string urlSafe(std::string text) {
    // Maps the standard Base64 alphabet to the URL-safe one and strips '=' padding. Example:
    // "ab+/==" becomes "ab-_".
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
    // The raw bytes are held in SecretBytes, not a plain buffer. Example: 16 bytes encode to 24
    // Base64 characters ending in "==", so 22 characters are returned.
    SecretBytes raw(bytes);
    randomBytes(std::span<uint8_t>(raw.data(), raw.size()));
    return urlSafe(base64Encode(ByteView(raw.data(), raw.size())));
}

Bytes digestOf(std::string_view secret) {
    return sha256(asBytes(secret));
}

// Only the digest of a secret is stored, so the presented text is hashed the same way before the
// constant-time comparison.
bool digestMatches(const Bytes& stored, std::string_view presented) {
    const Bytes digest = digestOf(presented);
    return constantTimeEquals(stored, digest);
}

std::string timestamp(int64_t unixMs) {
    return formatUtcTimestamp(unixMs);
}

HttpReply jsonReply(std::string body, int status) {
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
    // Only 409 replies carry the broker's own problem type; every other status uses "about:blank".
    out.str("type", status == 409 ? kConflictProblemType : "about:blank")
        .str("title", title)
        .num("status", status);
    reply.body = out.done();
    return reply;
}

// The request body as a JSON value; bodies are bounded by the HTTP layer and again here.
Json parseBody(const HttpCall& call) {
    // An empty body yields a default-constructed Json rather than a parse error.
    if (call.body.empty())
        return Json{};
    return parseJson(call.body, kBodyLimits);
}

bool isNullBody(const HttpCall& call) {
    // Parses the body again on each call, so a malformed body throws here as well.
    return parseBody(call).kind == JsonKind::Null;
}

std::optional<bool> optionalBoolean(const Json& object, std::string_view key) {
    if (!has(object, key))
        return std::nullopt;
    // An absent key gives nullopt; a present key is converted by boolean(), which decides what a
    // non-boolean value does.
    return boolean(member(object, key));
}

const Json& requireObject(const Json& value) {
    if (value.kind != JsonKind::Object)
        throwInvalidProtocolData();
    return value;
}

// Accepts only JSON objects and caps their re-serialized form, not the received text, at
// kMaxPassThroughJson bytes.
std::string passThrough(const Json& value) {
    if (value.kind != JsonKind::Object)
        throwInvalidProtocolData();
    std::string text = serializeJson(value);
    if (text.size() > kMaxPassThroughJson)
        throwInvalidProtocolData();
    return text;
}

// ---------------------------------------------------------------------------------------------
// HttpCall

HttpCall::~HttpCall() {
    // The body and the three secret headers are wiped; the method, path, lease id and source are
    // not.
    wipeString(body);
    for (auto* header : {&leaseToken, &viewerToken, &relayKey}) {
        if (header->has_value())
            wipeString(**header);
    }
}

// ---------------------------------------------------------------------------------------------

BrokerState::BrokerState(Timing timing, Limits limits, bool testControls, Clock& clock)
    : timing_(timing),
      clock_(clock),
      limits_(limits),
      testControls_(testControls),
      relayFaults_(std::make_unique<RelayFaults>()),
      leaseRate_(limits.leaseRegistrations),
      lookupRate_(limits.lookups),
      missRate_(limits.lookupMisses),
      requestRate_(limits.viewerRequests),
      hostRequestRate_(limits.viewerRequestsPerHost) {}

// Logs the refusal with the caller's source and the injected clock's time, then returns the same
// problem reply problem() would.
HttpReply BrokerState::refuse(const RouteCall& rc, int status, std::string_view title) {
    RefusalLog::instance().refused(title, rc.call.source, clock_.nowMillis());
    return problem(status, title);
}

BrokerState::~BrokerState() = default;

void BrokerState::setAdvertised(Advertised advertised) {
    std::lock_guard lock(mu_);
    advertised_ = std::move(advertised);
}

RelayStats BrokerState::relayStats() {
    std::lock_guard lock(mu_);
    return stats_;
}

// The mutex is held across routing and logging, and one timestamp serves every expiry check made
// for this call. runtime_error is caught before the general std::exception, so it becomes 400 and
// anything else 500; the call is recorded in every case.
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
// Routing

namespace {

// Matches `pattern` against parts[from...]; appends the "{}" segments to `captures` and sets
// `restAt` to where "**" began.
bool matchPattern(std::string_view pattern, const std::vector<std::string>& parts, size_t from,
                  std::vector<std::string>& captures, size_t& restAt) {
    // Captures go to a local list first, so a failed match leaves the caller's captures untouched.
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
    // Parts left after the last segment make the match fail, so "api/health" does not match
    // "/api/health/x".
    if (i != parts.size())
        return false;
    captures.insert(captures.end(), found.begin(), found.end());
    return true;
}

}  // namespace

std::span<const BrokerState::Route> BrokerState::apiRoutes() {
    using C = Credential;
    // Table order matters because dispatch takes the first match. A non-empty fourth column names
    // the side for the request log before any credential is checked.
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
    // Patterns here are matched from restAt of the enclosing sessions route; they need no
    // credential because the Session credential has already been resolved.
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
    // With test controls on, every api path outside api/test can be taken over by an armed fault.
    if (testControls_ && api && !(parts.size() >= 2 && parts[1] == "test")) {
        if (const Fault* fault = matchFault(call)) {
            HttpReply reply;
            // A fault with status 0 still runs the real handler and only adds its delay; any other
            // status returns the fault's canned reply.
            if (fault->status == 0) {
                RouteCall rc(call, now, parts);
                reply = dispatch(apiRoutes(), rc, 0);
            } else {
                reply.status = fault->status;
                reply.contentType = fault->contentType;
                reply.body = fault->body;
            }
            reply.delayMs = fault->delayMs;
            auto it = std::find_if(faults_.begin(), faults_.end(),
                                   [&](const auto& f) { return f.get() == fault; });
            // A positive count is used up one call at a time, and the fault is removed when it
            // reaches zero; a fault armed with zero or less stays. Example: remaining 2 answers
            // two calls, then disappears.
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
        // Captures are copied per route, so a route that fails on the path or method adds nothing.
        // Example: "/api/sessions/s1/managed-relay/peer/p2" gives ["s1"] here, then ["s1","p2"] in
        // the nested session table.
        std::vector<std::string> captures = rc.captures;
        if (!matchPattern(route.pattern, rc.parts, from, captures, restAt))
            continue;
        // Set once any pattern matches, so a wrong method gives 405 rather than 404.
        pathKnown = true;
        if (std::string_view(route.method) != "*" && rc.call.method != route.method)
            continue;
        // Captures must be in rc before authorize, which looks up the session or request by
        // captures.front().
        rc.captures = std::move(captures);
        rc.restAt = restAt;
        if (*route.side != '\0')
            rc.side = route.side;  // a nested table keeps the side its parent route resolved
        if (std::optional<HttpReply> refused = authorize(route.credential, rc)) {
            // A refused reply is logged with the route's own side, while a handled one takes the
            // side authorize resolved.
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
            // authenticateLease leaves 400 when lease and viewer headers are mixed, otherwise 401.
            rc.lease = authenticateLease(call, rc.now, status);
            if (rc.lease == nullptr)
                return problem(status, status == 400 ? "ambiguous_credentials" : "lease_required");
            rc.side = "host";
            return std::nullopt;
        case Credential::LeaseOrViewer:
            // Any lease header selects the host path; the viewer path accepts the token of any
            // approved request.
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
            // A request's status and cancellation take only that request's viewer token; lease
            // headers alongside it are ambiguous.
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
            // When test controls are off, these routes answer as if they did not exist.
            if (!testControls_)
                return problem(404, "not_found");
            return std::nullopt;
    }
    // Reached only for a credential value outside the handled cases.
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
// Credentials

BrokerState::Lease* BrokerState::authenticateLease(const HttpCall& call, int64_t now, int& status) {
    const bool leaseHeaders = call.leaseId || call.leaseToken;
    // The status is set before any check, so every early return carries 400 for mixed credentials
    // or 401 otherwise; 200 is set only on success.
    status = call.viewerToken && leaseHeaders ? 400 : 401;
    if (status == 400 || !call.leaseId || !call.leaseToken)
        return nullptr;
    auto it = leases_.find(*call.leaseId);
    if (it == leases_.end())
        return nullptr;
    Lease& lease = *it->second;
    if (!digestMatches(lease.tokenDigest, *call.leaseToken))
        return nullptr;
    // Expiry is inclusive: with expiresMs 1000, a call at 1000 is refused.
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
    // A valid lease of a different host gives 403, distinct from the 401 of a bad lease.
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
    if (!call.viewerToken)
        return std::nullopt;
    // A viewer token that matches no approved request stays 401, so only approved tokens reveal
    // that they belong elsewhere.
    if (!digestMatches(session.viewerTokenDigest, *call.viewerToken)) {
        // A valid viewer token of another session is known but not allowed here.
        if (approvedViewerToken(*call.viewerToken))
            status = 403;
        return std::nullopt;
    }
    return Caller{kViewer};
}

bool BrokerState::approvedViewerToken(const std::string& token) const {
    const Bytes presented = digestOf(token);
    bool known = false;
    // Every request is compared, with no early exit and the comparison placed before `|| known`,
    // so the time taken depends on the table size and not on where a match sits.
    for (const auto& [id, request] : requests_) {
        known = (request->state == Request::State::Approved &&
                 constantTimeEquals(request->viewerTokenDigest, presented)) ||
                known;
    }
    return known;
}

// ---------------------------------------------------------------------------------------------
// Expiry
// Expiry

void BrokerState::expire(int64_t now) {
    // Expired lease ids are gathered and removeLease is called only after the scan of leases_ is
    // finished.
    std::vector<std::string> expiredLeases;
    for (auto& [id, lease] : leases_) {
        if (lease->expiresMs <= now)
            expiredLeases.push_back(id);
        // Only the run of expired challenges at the front is dropped; the scan stops at the first
        // one still live.
        while (!lease->challenges.empty() && lease->challenges.front().expiresMs <= now) {
            lease->challenges.pop_front();
        }
    }
    for (const std::string& id : expiredLeases)
        removeLease(id, now);
    for (auto it = requests_.begin(); it != requests_.end();) {
        // A request record is kept until its retainUntilMs, whatever its state.
        it = it->second->retainUntilMs <= now ? requests_.erase(it) : std::next(it);
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& session = *it->second;
        // A live session that is no longer active is ended first, so it can then start its
        // tombstone period. Example: endedMs 1000 with tombstoneMs 600000 is erased once now
        // reaches 601000.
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
    // Expiry runs at most every 250 ms, or at once if the clock went backwards; held frames are
    // released on every call.
    if (now - lastExpireMs_ >= 250 || now < lastExpireMs_) {
        expire(now);
        lastExpireMs_ = now;
    }
    releaseHeld(out);
}

}  // namespace qb::broker

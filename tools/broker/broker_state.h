// The reference broker's whole state and behaviour, independent of any socket: host leases, viewer
// look-ups and requests, decisions and sessions, the managed-relay and managed-direct rendezvous,
// the relay allocations and frame forwarding, and the test controls.
//
// HTTP carriers turn each request into an HttpCall and send back the HttpReply of handle(); relay
// carriers pass every received frame to relayReceive and carry out the outputs. Both may be called
// from any thread: one mutex guards everything, held only for in-memory work (never across I/O).
//
// An HTTP request goes through route tables of {method, pattern, credential, handler}: the
// credential is resolved before the handler runs. The sections are implemented in their own files
// (see broker_records.h); all of them share the one state and its mutex.
//
// Credentials: a host proves itself with the lease headers, a viewer with the token issued with its
// request, a relay side additionally with its allocation's key. Tokens are kept only as SHA-256
// digests and compared in constant time; allocation keys live in wiping memory. Everything a peer
// can make the broker store is bounded (see Limits).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "broker_quotas.h"
#include "channel/relay_frame.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secret.h"
#include "relay_route.h"

namespace qb::broker {

class LinkEmulator;

struct HttpCall {
    HttpCall() = default;
    HttpCall(const HttpCall&) = delete;
    HttpCall& operator=(const HttpCall&) = delete;
    ~HttpCall();

    std::string method;  // "GET", "POST", ...
    std::string path;    // the request target without its query
    std::string body;
    // The credential headers; absent when the request did not carry them.
    std::optional<std::string> leaseId;
    std::optional<std::string> leaseToken;
    std::optional<std::string> viewerToken;
    std::optional<std::string> relayKey;
    bool secure = false;  // arrived over HTTPS (decides the WebSocket URL the reply advertises)
    // The quota key of the peer (sourceKey of its address); empty for calls made in process.
    std::string source;
};

struct HttpReply {
    HttpReply() = default;
    HttpReply(HttpReply&&) noexcept = default;
    HttpReply& operator=(HttpReply&&) noexcept = default;
    // Replies can carry issued secrets (lease token, viewer token, relay key): wiped on release.
    ~HttpReply() { wipeString(body); }

    int status = 200;
    // Test controls only: how long the server holds the reply back before sending it.
    int64_t delayMs = 0;
    std::string contentType = "application/json";
    std::string body;
    // For the request log: which credential the call carried ("host", "viewer" or "").
    const char* side = "";
};

// What the service advertises to its clients, fixed once the listeners are bound.
struct Advertised {
    std::vector<std::string> relayDatagramEndpoints;  // "udp://127.0.0.1:47802"
    std::vector<std::string> stunDatagramEndpoints;   // "udp://127.0.0.1:47803"
    std::vector<std::string> stunStreamEndpoints;     // "tcp://127.0.0.1:47803"
    std::string webSocketUrl;                         // "ws://127.0.0.1:47801/relay", or empty
    std::string secureWebSocketUrl;                   // "wss://127.0.0.1:47800/relay", or empty
};

struct Timing {
    int64_t leaseMs = 90'000;
    int64_t requestMs = 60'000;
    int64_t sessionMs = 4 * 3'600'000;
    int64_t challengeMs = 120'000;
    int64_t tombstoneMs = 600'000;  // ended sessions and decided requests stay answerable this long
};

// Tables and quotas; README.md lists each with what a refused client sees. "Per source" counts by
// HttpCall::source. Rates are token buckets (broker_quotas.h).
struct Limits {
    size_t maxLeases = 1024;
    size_t maxLeasesPerSource = 64;         // live leases
    RateSpec leaseRegistrations{120, 120};  // per source
    size_t maxChallengesPerLease = 256;
    size_t maxChallengesPerSource = 8;  // per lease and source
    RateSpec lookups{120, 600};         // per source
    RateSpec lookupMisses{20, 60};      // per source: look-ups of unknown hosts
    size_t maxPendingPerLease = 64;     // the host refuses a list of more than 128
    size_t maxPendingPerSourceAndLease = 16;
    size_t maxPendingPerSource = 128;
    RateSpec viewerRequests{60, 600};         // per source
    RateSpec viewerRequestsPerHost{20, 120};  // per source and host
    size_t maxRequests = 4096;                // pending requests
    size_t maxRequestRecords = 16384;         // with the decided and ended ones kept answerable
    size_t maxSessions = 2048;
    size_t maxCandidates = 64;
    size_t maxCallLog = 1024;
    size_t maxFaults = 32;
};

struct RelayStats {
    uint64_t received = 0;
    uint64_t forwarded = 0;
    uint64_t bindAcks = 0;
    uint64_t droppedMalformed = 0;
    uint64_t droppedUnknown = 0;
    uint64_t droppedMac = 0;
    uint64_t droppedReplay = 0;
    uint64_t droppedInactive = 0;
    uint64_t droppedNoPeer = 0;
    uint64_t droppedFault = 0;
    uint64_t duplicated = 0;
    uint64_t delayed = 0;
    uint64_t reordered = 0;
};

class BrokerState {
public:
    // `clock` times the relay faults' held-back frames.
    BrokerState(Timing timing, Limits limits, bool testControls, Clock& clock = systemClock());
    ~BrokerState();
    BrokerState(const BrokerState&) = delete;
    BrokerState& operator=(const BrokerState&) = delete;

    void setAdvertised(Advertised advertised);

    // Answers one HTTP request. Never throws.
    HttpReply handle(HttpCall& call);

    // One relay frame from a side. Appends what must be sent (bind acknowledgements, forwarded data
    // frames) to `out`; frames that fail any check are dropped and counted. Never throws.
    void relayReceive(const RelaySource& source, ByteView frame, RelayOutputs& out);

    // Periodic work: expiry of leases, challenges, requests and sessions, and the release of frames
    // that a reorder fault held back for longer than 50 ms.
    void sweep(RelayOutputs& out);

    RelayStats relayStats();

    // The emulated wide-area links that the test controls set ("relay-link"); none: the control
    // answers 409.
    void setLinkEmulator(LinkEmulator* link) { link_ = link; }

private:
    struct Challenge;
    struct Lease;
    struct Request;
    struct Allocation;
    struct DirectOffer;
    struct Session;
    struct Fault;
    struct RelayFaults;
    struct CallRecord;
    struct Caller;

    struct Route;
    struct RouteCall;
    enum class Credential;

    // --- routing (mu_ held) ---
    static std::span<const Route> apiRoutes();
    static std::span<const Route> sessionRoutes();
    static std::span<const Route> testRoutes();
    HttpReply route(HttpCall& call, int64_t now);
    // The first route of `table` that matches the path from parts[from] and the method; 405 when
    // only the method differs, 404 when no path matches.
    HttpReply dispatch(std::span<const Route> table, RouteCall& rc, size_t from);
    // Resolves the credential into rc (lease, session and caller, request, side); a problem reply
    // when it is missing or wrong.
    std::optional<HttpReply> authorize(Credential credential, RouteCall& rc);

    // --- handlers (mu_ held); each answers one route ---
    HttpReply health(RouteCall& rc);
    // Leases and host-side requests
    HttpReply registerLease(RouteCall& rc);
    HttpReply renewLease(RouteCall& rc);
    HttpReply releaseLease(RouteCall& rc);
    HttpReply listRequests(RouteCall& rc);
    HttpReply decide(RouteCall& rc);
    // Viewer API
    HttpReply lookupHost(RouteCall& rc);
    HttpReply createRequest(RouteCall& rc);
    HttpReply requestStatus(RouteCall& rc);
    HttpReply cancelRequest(RouteCall& rc);
    // Sessions and rendezvous
    HttpReply configuration(RouteCall& rc);
    HttpReply sessionCall(RouteCall& rc);
    HttpReply stopSession(RouteCall& rc);
    HttpReply sessionStatus(RouteCall& rc);
    HttpReply revokeControl(RouteCall& rc);
    HttpReply revokeData(RouteCall& rc);
    HttpReply revoke(RouteCall& rc, uint32_t capabilities);
    HttpReply relayCommitStatus(RouteCall& rc);
    HttpReply directCommitStatus(RouteCall& rc);
    HttpReply relayAbort(RouteCall& rc);
    HttpReply directAbort(RouteCall& rc);
    std::optional<HttpReply> commitRefusal(const RouteCall& rc) const;
    HttpReply relayCommit(RouteCall& rc);
    HttpReply directCommit(RouteCall& rc);
    HttpReply relayOpen(RouteCall& rc);
    HttpReply relayPeer(RouteCall& rc);
    std::optional<HttpReply> directRefusal(const RouteCall& rc) const;
    HttpReply directOpen(RouteCall& rc);
    HttpReply directPeer(RouteCall& rc);
    HttpReply directPeerView(const Caller& caller, const Session& session) const;
    // Test controls
    HttpReply testControl(RouteCall& rc);
    HttpReply listCalls(RouteCall& rc);
    HttpReply clearCalls(RouteCall& rc);
    HttpReply relayStatsReply(RouteCall& rc);
    HttpReply armFault(RouteCall& rc);
    HttpReply clearFaults(RouteCall& rc);
    HttpReply setManagedTransport(RouteCall& rc);
    HttpReply setRelayFaults(RouteCall& rc);
    HttpReply setRelayLink(RouteCall& rc);
    HttpReply adjustSession(RouteCall& rc);
    HttpReply adjustLease(RouteCall& rc);

    // --- helpers (mu_ held) ---
    Lease* authenticateLease(const HttpCall& call, int64_t now, int& status);
    std::optional<Caller> authenticateSessionCaller(const HttpCall& call, const Session& session,
                                                    int64_t now, int& status);
    // True when the token is the viewer token of an approved request (compared in constant time).
    bool approvedViewerToken(const std::string& token) const;
    bool sessionActive(const Session& session, int64_t now) const;
    // Whether the session's host registered with a password (true while its lease is unknown).
    bool passwordHost(const Session& session) const;
    void endSession(Session& session, int64_t now);
    void dropRelaySide(Session& session, int side);
    void removeLease(const std::string& leaseId, int64_t now);
    void expire(int64_t now);
    std::string newLocatorDigits();
    const Fault* matchFault(const HttpCall& call);
    void recordCall(const HttpCall& call, int status, int64_t now);
    void deliver(Allocation& target, Bytes frame, RelayOutputs& out);
    // A problem reply for a refused quota or rate, logged (rate-limited) with the caller's source.
    HttpReply refuse(const RouteCall& rc, int status, std::string_view title);
    // Ended requests beyond the record limit are forgotten, the oldest first; false when every
    // record is a pending one.
    bool makeRoomForRequest(int64_t now);
    void releaseHeld(RelayOutputs& out);

    const Timing timing_;
    Clock& clock_;
    const Limits limits_;
    const bool testControls_;

    std::mutex mu_;
    Advertised advertised_;
    std::map<std::string, std::unique_ptr<Lease>> leases_;      // by lease id
    std::map<std::string, std::string> leaseByDigits_;          // locator digits -> lease id
    std::map<std::string, std::unique_ptr<Request>> requests_;  // by request id
    std::map<std::string, std::unique_ptr<Session>> sessions_;  // by session id
    std::map<RelayAllocationId, std::unique_ptr<Allocation>> allocations_;
    std::vector<std::unique_ptr<Fault>> faults_;
    std::unique_ptr<RelayFaults> relayFaults_;
    LinkEmulator* link_ = nullptr;
    bool transportHidden_ = false;
    bool relayEnabled_ = true;
    bool directUnavailable_ = false;
    std::deque<CallRecord> callLog_;
    uint64_t callSequence_ = 0;
    int64_t lastExpireMs_ = 0;
    RelayStats stats_;
    std::minstd_rand faultRandom_{12345};
    // Per-source rates (keys: the source, or the source and the lease id).
    RateLimiter leaseRate_;
    RateLimiter lookupRate_;
    RateLimiter missRate_;
    RateLimiter requestRate_;
    RateLimiter hostRequestRate_;
};

}  // namespace qb::broker

/*
 * Runs the host's runtime thread: it makes an identity, registers a lease with the broker, then
 * loops polling pending requests, has their password proofs checked by a ProofChecker beside the
 * loop and answers each checked request. Answering admits or refuses it, may ask the user,
 * negotiates the locked-desktop bridge, posts the decision and starts a HostSession for a granted
 * one. State shared with the control interface and the sessions lives in host_, guarded by its
 * lock or held in atomics. The call order is run, runRegistered, registerLease, requestLoop;
 * direct-mode failures are retried after a backoff, and finish always publishes the final state.
 */
#include "runtime/host_runtime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel/managed_handshake.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "core/scope_exit.h"
#include "crypto/crypto.h"
#include "runtime/broker_messages.h"
#include "runtime/proof_checker.h"
#include "runtime/request_authentication.h"
#include "transport/transport.h"

namespace qb {

namespace {

// Transport modes that can carry the locked-desktop bridge (they map onto an ordered transport).
bool bridgeCapableTransport(uint32_t mode) {
    return mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 6 || mode == 7;
}

// The locked-desktop bridge's probe: a bridge opened with the probe flags and closed at once.
// (1, 0) when it opened, else the failure's code and error.
struct BridgeProbe {
    uint32_t first;
    uint32_t second;
    bool available() const { return first == 1; }
};
BridgeProbe probeLockedDesktopBridge(const prelogon::ServiceEndpoints& service,
                                     const std::atomic<bool>& cancel) {
    try {
        // OR-ing in 1 makes the identity odd and so never zero.
        const uint64_t identity = prelogon::randomBridgeValue() | 1;
        // The bridge is cancelled right after it opens; only whether opening succeeds matters.
        prelogon::openBridge(false, identity, 0, 0, service, cancel)->cancel();
        return {1, 0};
    } catch (const prelogon::DesktopBridgeFailure& failure) {
        return {static_cast<uint32_t>(failure.code), static_cast<uint32_t>(failure.error)};
    } catch (const std::exception&) {
        // Any failure other than the bridge's own is reported with first 0, so available() is
        // false.
        return {0, 13};
    }
}

}  // namespace

// Builds the decision's JSON body. Every option except secureDesktopBridge and qbs5Video requires
// approve and the matching requested capability bits. Example: approve with requested 3 and a
// request offering textInput writes textInput true; with requested 1 it is false. qbs5Resize
// appears only when screenSettings and qbs5Video are both written true.
std::string decisionBody(const Json& request, const DecisionInput& input) {
    const bool approve = input.approve;
    const uint32_t x = input.requested;
    const bool view = (x & kCapabilityView) != 0;
    const bool control = (x & kCapabilityControl) != 0;
    const bool qbs5Video =
        input.adaptiveStreamOption && offered(request, "qbs5Video") && !input.bridgeGranted;
    const bool screenSettings = approve && view && offered(request, "screenSettings");
    JsonWriter body;
    body.flag("approve", approve)
        .num("approvedCapabilities", approve ? (x & kKnownCapabilities) : 0)
        .flag("displaySwitch", approve && view && offered(request, "displaySwitch"));
    if (screenSettings)
        body.flag("screenSettings", true);
    if (screenSettings && qbs5Video && offered(request, "qbs5Resize"))
        body.flag("qbs5Resize", true);
    body.flag("textInput", approve && view && control && offered(request, "textInput"))
        .flag("secureAttention", approve && control && offered(request, "secureAttention"))
        .flag("secureDesktopBridge", input.bridgeGranted)
        .flag("qbs5Video", qbs5Video);
    return body.done();
}

// noexcept: every exception ends in fail(), and finish() runs on every path, so the host always
// leaves its running state.
void HostRuntime::run() noexcept {
    // Thread initialisation (an apartment on other platforms) has nothing to do here.
    try {
        // stage_ names the step under way; fail() reports it with host_failed_stage.
        stage_ = kStageIdentity;
        identity_ = std::make_shared<Identity>();
        // This throw reaches fail(), which sees the stop and records no error, so the host ends
        // Idle rather than Failed.
        if (stopRequested())
            throw std::runtime_error("Host start cancelled");
        runRegistered();
    } catch (const std::exception& failure) {
        fail(&failure);
    } catch (...) {
        fail(nullptr);
    }
    finish();
}

// Each turn registers a lease and serves requests. A clean stop releases everything and returns. A
// failure releases lease and listener, then is rethrown unless it is recoverable and no stop is
// pending, in which case the loop backs off and registers a fresh lease.
void HostRuntime::runRegistered() {
    for (;;) {
        try {
            registerLease();
            if (!stopRequested())
                requestLoop();
            // Stopping: end the sessions, give the lease back, let go of the client.
            endAllSessions();
            releaseLease();
            releaseDirectListener();
            broker_.reset();
            return;
        } catch (const std::exception& failure) {
            releaseLease();
            releaseDirectListener();
            if (stopRequested() || !recoverable(failure))
                throw;
            recover();
            if (stopRequested()) {
                broker_.reset();
                return;
            }
        }
    }
}

// Each call builds a new broker client, replacing any earlier one. leaseObtained_ stays false
// until the grant has been read, which recoverable() uses to judge HTTP failures.
void HostRuntime::registerLease() {
    if (stopRequested())
        return;
    stage_ = kStagePrepareLease;
    leaseObtained_ = false;
    broker_.emplace(host_.brokerAddress, host_.privateBroker);
    if (!host_.settings.brokerCaFile.empty())
        broker_->setExtraTrustAnchors(host_.settings.brokerCaFile);
    std::vector<std::string> endpoints;
    if (host_.directMode) {
        // A listener that fails to start or to list its endpoints leaves listener_ null; the lease
        // is then asked for as without one.
        startDirectListener();
        if (listener_) {
            try {
                endpoints = listener_->endpoints();
            } catch (const std::exception&) {
                releaseDirectListener();
            }
        }
    }
    if (stopRequested())
        throw std::runtime_error("Host stopped");

    // Without a listener the lease is asked for without "directTransport" and with the
    // identity's fingerprint.
    JsonWriter leaseBody;
    leaseBody
        .str("publicKeyFingerprint",
             listener_ ? listener_->certificateFingerprint() : identity_->fingerprint())
        .str("clientRateKey", "");
    if (listener_)
        leaseBody.object("directTransport", JsonWriter().strings("endpoints", endpoints));
    // Only normal mode sends the temporary public key; direct mode's requests carry no password
    // proof.
    if (!host_.directMode)
        leaseBody.str("temporaryHostPublicKeySpki", identity_->publicKeySpki());
    const std::string body = leaseBody.done();

    stage_ = kStagePostLease;
    Json reply = broker_->request("/api/host-leases", body);
    stage_ = kStageCheckLease;
    LeaseGrant grant;
    try {
        // The broker holds the lease from here on: keep what releasing it takes before reading
        // the rest, so that a malformed answer still gives it back (releaseLease).
        if (auto credentials = readLeaseCredentials(reply))
            broker_->setLease(std::move(credentials->first), std::move(credentials->second));
        // Throws on a malformed answer or a password policy that does not match the mode; the
        // lease is already set on the client, so runRegistered's catch can release it.
        grant = readLeaseGrant(reply, host_.directMode);
    } catch (...) {
        wipe(reply);
        throw;
    }
    // The broker client holds the token from setLease; this copy is wiped now.
    wipeString(grant.leaseToken);
    leaseObtained_ = true;
    // A successful registration restarts recover()'s backoff at one second.
    backoffAttempt_ = 0;
    const std::string& locator = grant.hostLocator;
    const int64_t expiry = grant.expiresUnixMs;
    {
        std::lock_guard lock(host_.lock);
        host_.leaseExpiryUnixMs.store(expiry);
        host_.hostId = locator;
        // Direct mode publishes an empty password.
        host_.password = SecretString(host_.directMode ? std::string() : identity_->password());
        host_.state.store(kStateRegistered);
    }
    if (listener_)
        listener_->setHostLocator(locator);
    wipe(reply);
    // The renewal state points at the shared expiry, which renewLeaseIfDue updates.
    renewal_.lastRenewalMs = host_.clock->nowMillis();
    renewal_.expiryUnixMs = &host_.leaseExpiryUnixMs;
    renewal_.clock = host_.clock;
    host_.events.post("host_registered", 0, 0);
}

// Serves pending requests until stop. The ProofChecker lives only for this call; checker_ points
// at it meanwhile and is reset, together with the deferred queue, when the call leaves, so askUser
// polls only while a checker exists.
void HostRuntime::requestLoop() {
    stage_ = kStageRequestLoop;
    std::string locator;
    {
        std::lock_guard lock(host_.lock);
        locator = host_.hostId;
    }
    // Password proofs are checked beside the loop; password-less requests carry none to check.
    ProofChecker::CheckFunction check;
    if (host_.directMode) {
        // In direct mode every request comes back with proofVerified false; admit does not look at
        // it there.
        check = [](const Json&, std::string*, std::string*) { return false; };
    } else {
        check = [identity = identity_, locator](const Json& request, std::string* commitment,
                                                std::string* replayKey) {
            return verifyUnattendedAuthentication(*identity, request, locator, commitment, nullptr,
                                                  replayKey);
        };
    }
    ProofChecker checker(std::move(check), ProofChecker::defaultThreads());
    checker_ = &checker;
    const ScopeExit forgetChecker([this] {
        checker_ = nullptr;
        waiting_.clear();
    });

    while (!stopRequested()) {
        {
            std::unique_lock lock(host_.lock);
            // While the busy flag is held elsewhere the loop retries every 25 ms without doing a
            // turn; the flag is released at the end of each turn by releaseBusy.
            if (host_.requestLoopBusy || stopRequested()) {
                lock.unlock();
                host_.clock->sleepFor(25);
                continue;
            }
            host_.requestLoopBusy = true;
        }
        const ScopeExit releaseBusy([this] {
            std::lock_guard lock(host_.lock);
            host_.requestLoopBusy = false;
        });

        // One turn: reap finished sessions, renew the lease if due, poll the broker, answer
        // checked requests, then seven 50 ms waits (350 ms) that each answer whatever finished
        // checking.
        reapSessions();
        renewLeaseIfDue(renewal_, *broker_);
        pollRequests();
        answerCheckedRequests();
        // Between polls, a request whose check ends is answered within one step.
        for (int i = 0; i < 7 && !stopRequested(); ++i) {
            host_.clock->sleepFor(50);
            answerCheckedRequests();
        }
    }
}

// Submits each new, unexpired request to the checker once. A request id is remembered until its
// expiry, so a request listed again on later polls is not checked twice; expired ids are dropped
// first.
void HostRuntime::pollRequests() {
    Json requests = broker_->request("/api/host-requests");
    const ScopeExit wipeRequests([&requests] { wipe(requests); });
    checkRequestList(requests);
    for (const Json& request : requests.items) {
        if (stopRequested())
            break;
        const RequestHead head = readRequestHead(request);
        const int64_t now = unixMillisNow();
        std::erase_if(seenRequests_, [now](const auto& entry) { return entry.second <= now; });
        if (head.expiresUnixMs <= now || seenRequests_.count(head.requestId) != 0)
            continue;
        // A full memory ends the request loop with a failure, which runRegistered handles.
        if (seenRequests_.size() >= kMaxSeenRequests)
            throw std::runtime_error("Too many pending requests");
        seenRequests_.emplace(head.requestId, head.expiresUnixMs);
        auto checked = std::make_unique<CheckedRequest>();
        checked->request = request;
        checked->requestId = head.requestId;
        checked->expiresUnixMs = head.expiresUnixMs;
        checker_->submit(std::move(checked));
    }
}

// Requests deferred during a prompt go first, in arrival order, then those the checker has
// finished; returns when neither has one ready.
void HostRuntime::answerCheckedRequests() {
    while (!stopRequested()) {
        std::unique_ptr<CheckedRequest> next;
        if (!waiting_.empty()) {
            next = std::move(waiting_.front());
            waiting_.pop_front();
        } else {
            next = checker_->takeChecked();
        }
        if (!next)
            return;
        handleRequest(*next);
    }
}

// Requests with an unverified proof in normal mode are handled now: admit refuses them at once, so
// no second prompt can open from here.
void HostRuntime::answerRefusedDuringPrompt() {
    // Only what is refused without asking is answered now; everything else waits, in order, for
    // the prompt to close.
    while (!stopRequested()) {
        std::unique_ptr<CheckedRequest> next = checker_->takeChecked();
        if (!next)
            return;
        if (host_.directMode || next->proofVerified) {
            waiting_.push_back(std::move(next));
        } else {
            handleRequest(*next);
        }
    }
}

void HostRuntime::handleRequest(const CheckedRequest& checked) {
    const Json& request = checked.request;
    const std::string& requestId = checked.requestId;
    const int64_t expires = checked.expiresUnixMs;

    const int64_t x = integer(member(request, "requestedCapabilities"));
    std::string commitment;
    const ScopeExit wipeCommitment([&commitment] { wipeString(commitment); });
    const bool admitted = admit(checked, x, &commitment);
    // A refused request is reported with only its known bits. Example: x = 35 refused gives 35 &
    // 31 = 3.
    const uint32_t requested =
        admitted ? static_cast<uint32_t>(x) : static_cast<uint32_t>(x & kKnownCapabilities);
    // Only what a session answers is granted: a channel granted but not served would end the
    // session on the viewer's first message there. A request for nothing served is denied.
    const uint32_t served = requested & kServedCapabilities;

    bool approved = false;
    if (admitted) {
        // In direct mode a tunnel-only request, or one without a discovery proof, is approved
        // without a prompt while it has not expired.
        const bool skipConsent =
            host_.directMode && (x == kCapabilityTunnels || !has(request, "directDiscoveryProof"));
        if (skipConsent) {
            approved = unixMillisNow() < expires;
        } else {
            approved = askUser(requested, expires);
        }
    }
    // A stop during the prompt leaves the request unanswered.
    if (stopRequested())
        return;
    approved = approved && served != 0;

    // Locked-desktop bridge negotiation.
    const bool secureAttention =
        approved && (requested & kCapabilityControl) != 0 && offered(request, "secureAttention");
    // Bits 1 to 64 each record one precondition of the bridge (bit 4 always set); only when all
    // seven hold (127) is the bridge probed. Bit 128 marks the probe, 256 and 512 its success, so
    // the bridge is granted only after a successful probe.
    uint32_t bridgeBits = 0;
    if (has(request, "secureDesktopBridge"))
        bridgeBits |= 1;
    if (offered(request, "secureDesktopBridge"))
        bridgeBits |= 2;
    bridgeBits |= 4;
    bool bridgeSession = false;
    {
        std::lock_guard lock(host_.lock);
        for (const std::shared_ptr<HostSession>& session : host_.sessions)
            bridgeSession = bridgeSession || session->bridged();
    }
    if (!bridgeSession)
        bridgeBits |= 8;
    if (secureAttention)
        bridgeBits |= 16;
    if (approved && (requested & kCapabilityView) != 0)
        bridgeBits |= 32;
    if (bridgeCapableTransport(host_.settings.transportMode))
        bridgeBits |= 64;
    if (bridgeBits == 127) {
        const BridgeProbe probe = probeLockedDesktopBridge(host_.settings.service, host_.stop);
        host_.events.post("locked_desktop_bridge_probe", probe.first, probe.second);
        bridgeBits |= 128;
        if (probe.available())
            bridgeBits |= 256 | 512;
    }
    // The whole mask is posted as a diagnostic whether or not the bridge is granted.
    host_.events.post("locked_desktop_bridge_negotiation", bridgeBits, 0);
    const bool bridgeGranted = (bridgeBits & 768) == 768;

    const std::string body =
        decisionBody(request, {approved, served, host_.adaptiveStream, bridgeGranted});
    Json reply;
    try {
        reply = broker_->request("/api/host-requests/" + requestId + "/decision", body);
    } catch (const HttpError& failure) {
        if (failure.status == 404 || failure.status == 409)
            return;  // withdrawn or answered
        throw;
    }
    const ScopeExit wipeReply([&reply] { wipe(reply); });
    // A denial, or an approval the broker answered without a session id, ends here.
    if (!approved || !has(reply, "sessionId"))
        return;

    const uint32_t approvedCapabilities = served;
    SessionGrant grant = readSessionGrant(reply, request, approvedCapabilities);
    // A stop that came while the decision was posted gives the new session back to the broker; a
    // failure to do so is ignored.
    if (stopRequested()) {
        try {
            broker_->request("/api/sessions/" + grant.sessionId + "/stop", std::string("null"));
        } catch (const std::exception&) {
        }
        return;
    }
    // A view session the viewer found through the direct listener runs over the channels it
    // attaches there with the session's token; it has no managed handshake.
    const bool throughListener = listener_ && (approvedCapabilities & kCapabilityView) != 0 &&
                                 has(request, "directDiscoveryProof") &&
                                 !grant.directSessionToken.empty();
    // Recorded in directSessions_, so forgetDirectSession unregisters it from the listener once
    // the session is reaped.
    if (throughListener) {
        listener_->registerSession(grant.sessionId, grant.directSessionToken.get(),
                                   approvedCapabilities);
        directSessions_.insert(grant.sessionId);
    }
    HostSessionParams params;
    params.approvedThroughDirectListener = throughListener;
    if (throughListener)
        params.directChannels = listener_;
    params.sessionId = std::move(grant.sessionId);
    params.expiryUnixMs = grant.expiresUnixMs;
    params.options = grant.options;
    const GrantedOptions& options = grant.options;
    params.capabilities = approvedCapabilities;
    params.settings = host_.settings;
    params.platform = host_.platform.get();
    params.clock = host_.clock;

    // The session's own broker client carries the managed authentication context: the host
    // identity signs the handshake, which must name the operator key the proof committed to.
    BrokerClient sessionBroker = *broker_;
    if (!throughListener) {
        auto context = std::make_shared<ManagedAuthContext>();
        context->exchange = Exchange::generate();
        context->hostIdentityPublicKey = identity_->publicKeySpki();
        context->operatorKeyCommitment = commitment;
        context->signer = [identity = identity_](ByteView data) { return identity->sign(data); };
        sessionBroker.managedAuth = std::move(context);
    }

    std::shared_ptr<HostSession> session;
    {
        std::lock_guard lock(host_.lock);
        // Numbering and listing happen under the host lock; a new control session clears a
        // previous stop of control and restarts the published progress counters.
        params.number = ++host_.sessionCounter;
        session = std::make_shared<HostSession>(std::move(params), sessionBroker, host_.events);
        host_.sessions.push_back(session);
        if ((approvedCapabilities & kCapabilityControl) != 0) {
            host_.controlStopped.store(false);
            host_.sessionProgress = 0;
            host_.inputProgress = 0;
        }
    }
    host_.events.post("session_started", approvedCapabilities, 0);
    // Started only after it is listed, so reapSessions sees it from its first moment.
    session->start();
    // Bits 1024, 2048 and 4096 add what the grant and the reply finally held to the negotiation
    // mask, posted a second time.
    uint32_t finalBits = bridgeBits;
    if (options.secureDesktopBridge)
        finalBits |= 1024;
    if (has(reply, "secureDesktopBridge"))
        finalBits |= 2048;
    if (options.secureAttention)
        finalBits |= 4096;
    host_.events.post("locked_desktop_bridge_negotiation", finalBits, 0);
}

// Returns whether the request may go on to a decision. The checks run in order: capability range
// and shape, the proof, live sessions of the same kind, the host's capabilities, then replay in
// normal mode or the direct-mode rules. Examples: 17 (view with tunnel) is refused, 16 (tunnel
// only) passes the shape check, 8 passes it only in direct mode.
bool HostRuntime::admit(const CheckedRequest& checked, int64_t x, std::string* commitment) {
    const Json& request = checked.request;
    if (x < 0 || x > static_cast<int64_t>(kKnownCapabilities))
        return false;
    const uint32_t caps = static_cast<uint32_t>(x);
    if ((caps & kCapabilityView) != 0) {
        if ((caps & kCapabilityTunnels) != 0)
            return false;
    } else if (caps != kCapabilityTunnels && !(host_.directMode && caps == kCapabilityFiles)) {
        // Without view only a tunnel, or files in direct mode. A tunnel is also admitted in
        // normal mode: its password proof carries the operator key commitment that the session's
        // handshake checks, which a password-less request cannot give.
        return false;
    }
    // A wrong proof is refused before anything else is looked at: it must not stop a session.
    if (!host_.directMode && !checked.proofVerified)
        return false;
    // A live session of the same kind blocks the request unless the broker says its transport is
    // no longer active; such a session is stopped and the new request goes on.
    std::vector<std::shared_ptr<HostSession>> sameKind;
    {
        std::lock_guard lock(host_.lock);
        for (const auto& session : host_.sessions) {
            if (session->ended())
                continue;
            // A view request collides with any live session that has view; any other request only
            // with a session of exactly the same capabilities.
            const bool same = (caps & kCapabilityView) != 0
                                  ? (session->capabilities() & kCapabilityView) != 0
                                  : session->capabilities() == caps;
            if (same)
                sameKind.push_back(session);
        }
    }
    // Sessions found inactive are asked to stop here, before the checks below, so they are stopped
    // even when the request is then refused.
    for (const auto& session : sameKind) {
        if (!transportInactive(*session))
            return false;
        session->requestStop();
    }
    if ((caps & ~host_.capabilities) != 0)
        return false;
    if (!host_.directMode) {
        // A replayed proof (a broker may pass the same one again under another request ID) is
        // denied without asking.
        const uint64_t nowMs = host_.clock->nowMillis();
        std::erase_if(verifiedProofs_,
                      [nowMs](const auto& entry) { return entry.second <= nowMs; });
        if (verifiedProofs_.count(checked.replayKey) != 0 ||
            verifiedProofs_.size() >= kMaxRememberedProofs) {
            return false;
        }
        verifiedProofs_.emplace(checked.replayKey, nowMs + kProofMemoryMs);
        *commitment = checked.commitment;
        return true;
    }
    if (has(request, "unattendedAuthentication") || caps == kCapabilityFiles)
        return false;
    // A discovery proof, when present, must be one the listener accepts and consumes.
    return !has(request, "directDiscoveryProof") || discoveryProofAccepted(request);
}

bool HostRuntime::discoveryProofAccepted(const Json& request) {
    // Without a direct listener no discovery proof can be accepted.
    if (!listener_)
        return false;
    const Json& proof = member(request, "directDiscoveryProof");
    // Only a string of at most 256 characters is handed to the listener.
    if (proof.kind != JsonKind::String || proof.text.size() > 256)
        return false;
    return listener_->consumeProof(proof.text);
}

// Replaces any listener with a new one configured from the settings and the host's name; a
// listener that cannot be made leaves listener_ null.
void HostRuntime::startDirectListener() {
    releaseDirectListener();
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name is always
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    // The computer name is at most 15 characters; a cut never splits one.
    std::string computerName;
    size_t characters = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // A byte that is not 10xxxxxx starts a UTF-8 character; the loop stops before the
        // sixteenth. Example: a 17-letter ASCII name keeps its first 15 letters.
        const bool starts = (static_cast<uint8_t>(*p) & 0xC0) != 0x80;
        if (starts && ++characters > 15)
            break;
        computerName += *p;
    }
    DirectListenerConfig config;
    config.port = static_cast<uint16_t>(host_.settings.directPort);
    config.loopbackOnly = host_.settings.directLoopbackOnly;
    config.computerName = std::move(computerName);
    config.clock = host_.clock;
    try {
        listener_ = std::make_shared<NativeDirectHostListener>(std::move(config));
    } catch (const std::exception&) {
        // The host runs without the LAN listener.
    }
}

// noexcept and idempotent: a second call finds listener_ null and only clears the empty set.
void HostRuntime::releaseDirectListener() noexcept {
    directSessions_.clear();
    if (listener_)
        listener_->stop();
    listener_.reset();
}

void HostRuntime::forgetDirectSession(const HostSession& session) {
    // Only sessions registered at the listener are unregistered.
    if (listener_ && directSessions_.erase(session.sessionId()) != 0)
        listener_->unregisterSession(session.sessionId());
}

// True only when the broker answers the session's status path with boolean false, or with one of
// the listed HTTP statuses; any other answer or failure counts as active and so keeps blocking a
// new request of its kind.
bool HostRuntime::transportInactive(const HostSession& session) {
    // A session without a status path to ask (still connecting, or a transport without one)
    // counts as active.
    const std::shared_ptr<Transport> transport = session.transport();
    const std::string path = transport ? transport->commitStatusPath() : std::string();
    if (path.empty())
        return false;
    try {
        const Json answer = broker_->request(path);
        return answer.kind == JsonKind::Boolean && !boolean(answer);
    } catch (const HttpError& failure) {
        // The broker no longer knows the session, or no longer lets the host ask about it.
        return failure.status == 401 || failure.status == 403 || failure.status == 404 ||
               failure.status == 410;
    } catch (const std::exception&) {
        return false;
    }
}

// Publishes the pending question under the host lock, then waits until the control interface
// decides, a stop, the consent timeout or the request's expiry. Example: a request expiring in 10
// s with a longer kConsentTimeoutMs gets a 10 s deadline. requestToken changes with each prompt.
bool HostRuntime::askUser(uint32_t capabilities, int64_t expiresUnixMs) {
    {
        std::lock_guard lock(host_.lock);
        host_.decision.store(0);
        host_.pending = true;
        ++host_.requestToken;
        host_.requestedCapabilities = capabilities;
        host_.consentDeadlineUnixMs = std::min<int64_t>(
            unixMillisNow() + static_cast<int64_t>(kConsentTimeoutMs), expiresUnixMs);
        host_.state.store(kStateConsent);
    }
    const uint64_t start = host_.clock->nowMillis();
    uint64_t lastPoll = start;
    std::exception_ptr failure;
    try {
        // The broker is still polled while the user decides, so that wrong proofs are refused
        // and do not hold the broker's slots for this host until the prompt closes.
        while (!stopRequested() && host_.decision.load() == 0 &&
               host_.clock->nowMillis() - start < kConsentTimeoutMs &&
               unixMillisNow() < expiresUnixMs) {
            renewLeaseIfDue(renewal_, *broker_);
            // The broker is polled at most once every kPollIntervalMs during the prompt; lease
            // renewal is checked on every 50 ms step.
            if (checker_ != nullptr && host_.clock->nowMillis() - lastPoll >= kPollIntervalMs) {
                lastPoll = host_.clock->nowMillis();
                pollRequests();
            }
            if (checker_ != nullptr)
                answerRefusedDuringPrompt();
            host_.clock->sleepFor(50);
        }
    } catch (...) {
        // The failure is kept so the prompt state below is cleared before it is rethrown.
        failure = std::current_exception();
    }
    bool approved = false;
    {
        std::lock_guard lock(host_.lock);
        // Approval also needs the decision to come before the published deadline, checked under
        // the same lock as the decision.
        approved = !stopRequested() && host_.decision.load() == 1 &&
                   unixMillisNow() < host_.consentDeadlineUnixMs;
        host_.pending = false;
        host_.requestedCapabilities = 0;
        host_.state.store(kStateRegistered);
    }
    if (failure)
        std::rethrow_exception(failure);
    return approved;
}

// Under the host lock it removes finished sessions, passes a control stop to live view sessions
// and recomputes the published transport, progress, session flag and state; joins and listener
// bookkeeping happen after the lock is let go.
void HostRuntime::reapSessions() {
    std::vector<std::shared_ptr<HostSession>> ended;
    {
        std::lock_guard lock(host_.lock);
        auto& sessions = host_.sessions;
        // A session leaves the list only once its thread has finished its teardown, so joining
        // it below does not wait: this thread goes on renewing the lease and polling meanwhile.
        for (auto it = sessions.begin(); it != sessions.end();) {
            if ((*it)->finished()) {
                ended.push_back(*it);
                it = sessions.erase(it);
            } else {
                // While controlStopped is set, every listed view session has its control revoked
                // on each turn.
                if (host_.controlStopped.load() && ((*it)->capabilities() & kCapabilityView) != 0) {
                    (*it)->revokeControl.store(true);
                }
                ++it;
            }
        }
        // What the host reports comes from the live sessions; ending ones serve nothing more.
        bool anyConnected = false;
        bool anyLive = false;
        uint32_t transportKind = 0;
        for (const auto& session : sessions) {
            if (session->ended())
                continue;
            anyLive = true;
            anyConnected = anyConnected || session->connected();
            const std::shared_ptr<Transport> transport = session->transport();
            // Only the first live control session with a transport sets the transport kind and
            // progress.
            if (transportKind == 0 && transport &&
                (session->capabilities() & kCapabilityControl) != 0) {
                // 1/2: direct with or without the datagram path; 4/3: relayed with or without.
                transportKind = transport->direct() ? (transport->datagram() ? 1 : 2)
                                                    : (transport->datagram() ? 4 : 3);
                // The active control session's input progress; the last values stay until a
                // new control session starts.
                host_.sessionProgress = session->sessionProgress();
                host_.inputProgress = session->inputProgress();
            }
        }
        host_.transportKind = transportKind;
        host_.sessionActive = anyLive;
        // A pending prompt or a stop keeps its own state instead of the session state.
        if (!host_.pending && !stopRequested()) {
            host_.state.store(anyConnected ? kStateSessionConnected
                              : anyLive    ? kStateSessionSetup
                                           : kStateRegistered);
        }
    }
    for (const auto& session : ended) {
        session->join();
        forgetDirectSession(*session);
        host_.events.post("session_stopped", session->capabilities(), 0);
    }
}

// The list is taken out under the lock; every session is asked to stop before any is joined, so
// they wind down together.
void HostRuntime::endAllSessions() {
    std::vector<std::shared_ptr<HostSession>> sessions;
    {
        std::lock_guard lock(host_.lock);
        sessions.swap(host_.sessions);
        host_.sessionActive = false;
    }
    for (const auto& session : sessions)
        session->requestStop();
    for (const auto& session : sessions) {
        session->join();
        forgetDirectSession(*session);
        host_.events.post("session_stopped", session->capabilities(), 0);
    }
}

// Ends the sessions, then gives the lease back. Clearing it on the client makes a second call a
// no-op, and a failed release is only ignored.
void HostRuntime::releaseLease() noexcept {
    endAllSessions();
    if (!broker_ || !broker_->hasLease())
        return;
    try {
        broker_->request("/api/host-leases/release", std::string("null"));
    } catch (const std::exception&) {
        // The lease expires at the broker on its own.
    }
    broker_->setLease({}, {});
}

// Only direct mode recovers. Network and broker response errors always do; an HTTP error always
// does after a lease was obtained, before that only for 429 or 5xx. Example: 503 before the lease
// retries, 400 fails the host.
bool HostRuntime::recoverable(const std::exception& failure) {
    if (!host_.directMode)
        return false;
    if (dynamic_cast<const NetworkError*>(&failure) != nullptr) {
        host_.events.post("host_recovery_reason", 1, 0);
        return true;
    }
    if (const auto* response = dynamic_cast<const BrokerResponseError*>(&failure)) {
        host_.events.post("host_recovery_reason", 2, static_cast<uint32_t>(response->code));
        return true;
    }
    if (const auto* http = dynamic_cast<const HttpError*>(&failure)) {
        host_.events.post("host_recovery_reason", leaseObtained_ ? 3 : 4,
                          static_cast<uint32_t>(http->status));
        return leaseObtained_ || http->status == 429 || http->status >= 500;
    }
    return false;
}

void HostRuntime::recover() {
    {
        std::lock_guard lock(host_.lock);
        host_.hostId.clear();
        host_.pending = false;
        host_.requestedCapabilities = 0;
        // Marks the decision denied.
        host_.decision.store(-1);
        host_.state.store(kStateRecovering);
    }
    host_.events.post("reconnecting", kStateRecovering, 0);
    // Backoff by attempt 0 to 4: 1, 2, 4, 8 s, then 10 s (16 s capped); the attempt count stops at
    // 4, so later waits stay 10 s.
    const uint64_t delay =
        std::min<uint64_t>(1000ull << std::min<uint32_t>(backoffAttempt_, 4), 10000);
    backoffAttempt_ = std::min<uint32_t>(backoffAttempt_ + 1, 4);
    sleepUnlessStopped(delay, 25);
}

void HostRuntime::fail(const std::exception* failure) {
    // A failure during a stop is not an error: the host ends Idle.
    if (stopRequested()) {
        host_.error.store(0);
        return;
    }
    host_.error.store(2);
    uint32_t status = 0;
    if (const auto* http = dynamic_cast<const HttpError*>(failure)) {
        status = static_cast<uint32_t>(http->status);
        if (http->conflictKind != 0) {
            host_.events.post("host_failed_conflict", static_cast<uint32_t>(http->conflictKind),
                              status);
        }
    }
    host_.events.post("host_failed_stage", stage_, status);
}

// Always the last step of run: ends sessions, listener and client, wipes the password, publishes
// Failed when an error was stored, else Idle, and clears running last.
void HostRuntime::finish() {
    endAllSessions();
    releaseDirectListener();
    broker_.reset();
    uint32_t finalState = kStateIdle;
    {
        std::lock_guard lock(host_.lock);
        host_.hostId.clear();
        wipeString(host_.password.get());
        host_.pending = false;
        host_.sessionActive = false;
        host_.hostActive = false;
        host_.transportKind = 0;
        finalState = host_.error.load() != 0 ? kStateFailed : kStateIdle;
        host_.state.store(finalState);
    }
    host_.events.post("stopped", finalState, host_.error.load());
    identity_.reset();
    host_.running.store(false);
}

// Returns true once the full time has passed, false as soon as a stop is seen; it sleeps at most
// stepMs at a time, shortening the last step.
bool HostRuntime::sleepUnlessStopped(uint64_t ms, uint64_t stepMs) {
    const uint64_t end = host_.clock->nowMillis() + ms;
    while (!stopRequested()) {
        const uint64_t now = host_.clock->nowMillis();
        if (now >= end)
            return true;
        host_.clock->sleepFor(std::min(stepMs, end - now));
    }
    return false;
}

}  // namespace qb

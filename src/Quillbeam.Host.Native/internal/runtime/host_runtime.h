// The host's runtime thread: creates the temporary identity, registers the host lease (which
// yields the host ID), polls the broker for viewer requests, checks each, asks the local user,
// posts the decision and starts a session for every approved request. Renews the lease, releases
// it on stop, and reports progress through the host record's state and diagnostic events.
//
// Threading: run() is the body of the runtime thread started by startHost; everything else here is
// private to that thread. The host record is shared with the control interface (see host_record.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "broker_client/broker_client.h"
#include "crypto/identity.h"
#include "direct/direct_listener.h"
#include "runtime/host_record.h"
#include "runtime/proof_checker.h"
#include "runtime/session_authority.h"

namespace qb {

class HostRuntime {
public:
    // Stages reported with "host_failed_stage".
    enum Stage : uint32_t {
        kStageNone = 0,
        kStageIdentity = 2,
        kStagePrepareLease = 3,
        kStagePostLease = 6,
        kStageCheckLease = 7,
        kStageRequestLoop = 8,
    };
    static constexpr size_t kMaxSeenRequests = 512;
    // A verified proof is remembered as long as its timestamp could still pass the check (up to
    // 120 s either side of the host's clock), so that the same proof is never put to the user
    // twice; bounded, since only proofs with the right password are remembered.
    static constexpr uint64_t kProofMemoryMs = 240000;
    static constexpr size_t kMaxRememberedProofs = 1024;
    static constexpr uint64_t kConsentTimeoutMs = 45000;
    // The request list is fetched every 350 ms (seven 50 ms steps), also while the user is asked.
    static constexpr uint64_t kPollIntervalMs = 350;

    explicit HostRuntime(HostRecord& host) : host_(host) {}

    // The thread body; never throws.
    void run() noexcept;

private:
    void runRegistered();
    void registerLease();
    void requestLoop();
    // Fetches the request list and queues every new request for its proof check.
    void pollRequests();
    // Answers, in order, every request whose check has ended (asking the user where needed).
    void answerCheckedRequests();
    // While a prompt is open: answers the requests refused without asking and keeps the others
    // for answerCheckedRequests.
    void answerRefusedDuringPrompt();
    void handleRequest(const CheckedRequest& request);
    bool admit(const CheckedRequest& request, int64_t capabilities, std::string* commitment);
    // Asks the broker whether a live session's transport is still active (its status path);
    // true only for a definite no.
    bool transportInactive(const HostSession& session);
    bool askUser(uint32_t capabilities, int64_t expiresUnixMs);
    void reapSessions();
    void endAllSessions();
    void releaseLease() noexcept;
    // Password-less direct mode: starts the LAN listener (a failure leaves the host without it).
    void startDirectListener();
    // Stops the listener and forgets the sessions registered with it.
    void releaseDirectListener() noexcept;
    // The direct listener accepts `request`'s discovery proof (once).
    bool discoveryProofAccepted(const Json& request);
    // Tells the listener that an ended session's channels are gone.
    void forgetDirectSession(const HostSession& session);
    // Decides a failure of the registration or loop: true to recover, false when final.
    bool recoverable(const std::exception& failure);
    void recover();
    void fail(const std::exception* failure);
    void finish();
    // Sleeps up to `ms` in `stepMs` slices; false when a stop was requested.
    bool sleepUnlessStopped(uint64_t ms, uint64_t stepMs);
    bool stopRequested() const { return host_.stop.load(); }

    HostRecord& host_;
    uint32_t stage_ = kStageNone;
    std::shared_ptr<Identity> identity_;
    std::optional<BrokerClient> broker_;
    LeaseRenewal renewal_;
    bool leaseObtained_ = false;
    uint32_t backoffAttempt_ = 0;
    std::map<std::string, int64_t> seenRequests_;  // request ID -> expiry (Unix ms)
    // Password-less direct mode: the LAN listener and the sessions registered with it.
    std::shared_ptr<NativeDirectHostListener> listener_;
    std::set<std::string> directSessions_;
    // Challenge ID and client nonce of verified proofs -> when they are forgotten (clock ms).
    std::map<std::string, uint64_t> verifiedProofs_;
    // The request loop's proof checker, while the loop runs; checked requests kept back while a
    // prompt was open, answered in order once it closes.
    ProofChecker* checker_ = nullptr;
    std::deque<std::unique_ptr<CheckedRequest>> waiting_;
};

// The decision body for a request; exposed for tests. `bridgeGranted` is the outcome of the
// locked-desktop bridge negotiation.
struct DecisionInput {
    bool approve = false;
    uint32_t requested = 0;
    bool adaptiveStreamOption = false;
    bool bridgeGranted = false;
};
std::string decisionBody(const Json& request, const DecisionInput& input);

}  // namespace qb

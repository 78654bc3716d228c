// ProofChecker: checks the password proofs of viewer requests on threads of its own. A proof costs
// a key derivation of a fraction of a second, and anyone who can reach the broker can send proofs
// with wrong passwords; checked on the request loop, a flood of them would hold back the prompt for
// a request whose proof is good and keep the broker's slots for this host filled while the user
// is being asked. Checked here, the loop answers each request as soon as its check ends, in the
// order the checks end, and refuses wrong proofs even while a prompt is open.
//
// Threads: submit, takeChecked and pending are called by the runtime thread only; the checking
// threads take requests from the queue and put results back under `lock_`. The destructor stops
// and joins the checking threads (a check in progress runs to its end) and wipes what is queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace qb {

// One viewer request between the broker's list and the host's decision.
struct CheckedRequest {
    CheckedRequest() = default;
    CheckedRequest(const CheckedRequest&) = delete;
    CheckedRequest& operator=(const CheckedRequest&) = delete;
    ~CheckedRequest();

    Json request;  // the request as listed; wiped on destruction
    std::string requestId;
    int64_t expiresUnixMs = 0;
    bool proofVerified = false;  // set by the check
    std::string commitment;      // the operator key commitment of a verified proof
    std::string replayKey;       // challenge ID and client nonce of a verified proof
};

class ProofChecker {
public:
    // Checks one request's proof: true when it is good, with the commitment and the replay key.
    // Called on the checking threads, concurrently when there are several; must not throw.
    using CheckFunction =
        std::function<bool(const Json& request, std::string* commitment, std::string* replayKey)>;

    ProofChecker(CheckFunction check, size_t threads);
    ~ProofChecker();
    ProofChecker(const ProofChecker&) = delete;
    ProofChecker& operator=(const ProofChecker&) = delete;

    // Queues a request for its check; checks start in the order of submission.
    void submit(std::unique_ptr<CheckedRequest> request);
    // The next request whose check has ended, or null.
    std::unique_ptr<CheckedRequest> takeChecked();
    // Requests submitted and not yet taken.
    size_t pending() const;

    // One checking thread on a machine of up to two cores (the runtime and the sessions need the
    // other), otherwise one less than the cores, at most four.
    static size_t defaultThreads();

private:
    void work(std::stop_token stop);

    const CheckFunction check_;
    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<std::unique_ptr<CheckedRequest>> queued_;   // guarded by lock_
    std::deque<std::unique_ptr<CheckedRequest>> checked_;  // guarded by lock_
    size_t inProgress_ = 0;                                // guarded by lock_
    std::vector<std::jthread> threads_;
};

}  // namespace qb

/*
 * Runs proof checks on worker threads, with one mutex guarding the submission queue, the result
 * queue and a count of checks in flight. submit appends to queued_ and wakes one worker. A worker
 * pops the oldest request, runs check_ outside the lock, then appends it to checked_. takeChecked
 * hands results back in the order their checks finished.
 */
#include "runtime/proof_checker.h"

#include <algorithm>

#include "core/secret.h"

namespace qb {

// Runs for every request, including any still held in a queue when the checker is destroyed.
CheckedRequest::~CheckedRequest() {
    wipe(request);
    wipeString(commitment);
    wipeString(replayKey);
}

ProofChecker::ProofChecker(CheckFunction check, size_t threads) : check_(std::move(check)) {
    // A count of zero becomes one, since without a worker nothing submitted would ever be checked.
    threads = std::max<size_t>(threads, 1);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

ProofChecker::~ProofChecker() {
    for (auto& thread : threads_)
        thread.request_stop();
    wake_.notify_all();
    // Stop was requested and every waiter woken first; each jthread joins as the vector is
    // cleared.
    threads_.clear();  // joins
}

size_t ProofChecker::defaultThreads() {
    const size_t cores = std::thread::hardware_concurrency();
    // 0 (unknown) to 2 cores gives 1 thread; 4 cores gives 3; 8 cores gives min(7, 4) = 4.
    return cores <= 2 ? 1 : std::min<size_t>(cores - 1, 4);
}

void ProofChecker::submit(std::unique_ptr<CheckedRequest> request) {
    {
        std::lock_guard lock(lock_);
        queued_.push_back(std::move(request));
    }
    wake_.notify_one();
}

std::unique_ptr<CheckedRequest> ProofChecker::takeChecked() {
    std::lock_guard lock(lock_);
    if (checked_.empty())
        return nullptr;
    std::unique_ptr<CheckedRequest> request = std::move(checked_.front());
    checked_.pop_front();
    return request;
}

size_t ProofChecker::pending() const {
    std::lock_guard lock(lock_);
    // A request a worker has taken but not yet put back is counted through inProgress_.
    return queued_.size() + inProgress_ + checked_.size();
}

void ProofChecker::work(std::stop_token stop) {
    for (;;) {
        std::unique_ptr<CheckedRequest> request;
        {
            std::unique_lock lock(lock_);
            // After a stop request this wait still returns true while requests remain queued, so
            // workers drain the queue before returning.
            if (!wake_.wait(lock, stop, [this] { return !queued_.empty(); }))
                return;
            request = std::move(queued_.front());
            queued_.pop_front();
            ++inProgress_;
        }
        // The check runs without the lock so other workers and the runtime thread are not held for
        // its duration; an exception escaping here would end the program.
        request->proofVerified =
            check_(request->request, &request->commitment, &request->replayKey);
        {
            std::lock_guard lock(lock_);
            --inProgress_;
            checked_.push_back(std::move(request));
        }
    }
}

}  // namespace qb

/*
 * Runs the network search. collectNetworkSearch resolves the locale, builds the plan from the
 * adapters, starts worker threads that share a ScanState, waits for them, then sorts and caps the
 * found hosts and returns the JSON report. Workers claim target indices from an atomic counter,
 * probe each one and append answers under the mutex. The coordinator waits on `left` in short
 * steps, checking the caller's stop flag, any captured failure and the deadline. joinAll sets the
 * shared stop flag and joins every started thread before any throw or return.
 */
#include "netsearch/network_search.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/secret.h"
#include "direct/direct_client.h"
#include "direct/firewall_lease.h"
#include "netsearch/sort_collator.h"

namespace qb::netsearch {
namespace {

// The caller's stop flag and the deadline do not signal `left`, so this bounds how late the
// coordinator notices them.
constexpr uint64_t kCoordinatorStepMs = 10;

// What the coordinator and the workers share. Atomics for the stop flag and the counters; the
// mutex guards the hosts and the captured failure; `left` is signalled by each leaving worker.
struct ScanState {
    // Points at the plan's targets, which outlive every worker because all workers are joined
    // before collectNetworkSearch leaves.
    const std::vector<std::string>* targets = nullptr;
    uint64_t deadlineMs = 0;
    std::atomic<bool> stop{false};
    // fetch_add hands each index to one worker only; the counter may pass the targets' size as
    // workers overshoot.
    std::atomic<size_t> next{0};
    // The coordinator raises this before each thread starts, and each worker lowers it as it
    // leaves.
    std::atomic<size_t> running{0};
    std::mutex mutex;
    std::condition_variable left;
    std::vector<SearchHost> hosts;
    std::exception_ptr failure;
};

// The loop ends on stop, when no target is left, or when kMaxSearchHosts hosts are held. A
// runtime_error from a probe only skips that address. Any other exception ends this worker, and
// only the first such exception is kept for the coordinator.
void workerBody(ScanState& state) {
    try {
        while (!state.stop.load()) {
            const size_t index = state.next.fetch_add(1);
            if (index >= state.targets->size())
                break;
            {
                std::lock_guard lock(state.mutex);
                if (state.hosts.size() >= kMaxSearchHosts)
                    break;
            }
            // Each probe gets the smaller of its own budget and what remains overall; for example,
            // 300 ms before the search deadline a probe gets 300 ms, not 1,200 ms.
            const uint64_t deadline =
                std::min(monotonicMillis() + kProbeBudgetMs, state.deadlineMs);
            try {
                std::optional<SearchHost> host =
                    probeSearchHost((*state.targets)[index], state.stop, deadline);
                if (host) {
                    std::lock_guard lock(state.mutex);
                    state.hosts.push_back(std::move(*host));
                }
            } catch (const std::runtime_error&) {
                // Nothing usable at this address.
            }
        }
    } catch (...) {
        std::lock_guard lock(state.mutex);
        if (!state.failure)
            state.failure = std::current_exception();
    }
    // The decrement and notify happen under the mutex, which the coordinator holds while checking
    // `running`, so the last wake-up cannot be missed.
    std::lock_guard lock(state.mutex);
    state.running.fetch_sub(1);
    state.left.notify_all();
}

}  // namespace

std::optional<SearchHost> probeSearchHost(const std::string& address, const std::atomic<bool>& stop,
                                          uint64_t deadlineMs) {
    std::optional<DiscoveredHost> found =
        probeDirectHost(address, kDirectListenerPort, stop, deadlineMs);
    if (!found)
        return std::nullopt;
    return searchHostFrom(address, std::move(found->record));
}

// The proof is wiped from this by-value record, so it does not outlive the call.
SearchHost searchHostFrom(const std::string& address, DiscoveryRecord record) {
    SearchHost host;
    host.address = address;
    host.locator = std::move(record.hostLocator);
    host.computerName = std::move(record.computerName);
    host.version = std::move(record.version);
    wipeString(record.proof);
    return host;
}

// Keys are converted to UTF-16 once per host, not on every comparison, and the hosts are moved out
// and back in sorted order.
void sortSearchHosts(std::vector<SearchHost>& hosts, const SortCollator& collator) {
    struct Keyed {
        std::u16string key;
        SearchHost host;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(hosts.size());
    for (SearchHost& host : hosts) {
        std::u16string key = utf8ToWide(host.computerName ? *host.computerName : host.address);
        keyed.push_back({std::move(key), std::move(host)});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const Keyed& a, const Keyed& b) { return collator.less(a.key, b.key); });
    hosts.clear();
    for (Keyed& entry : keyed)
        hosts.push_back(std::move(entry.host));
}

std::string collectNetworkSearch(const std::atomic<bool>& stop, const SearchOptions& options) {
    const std::string localeName =
        options.localeName.empty() ? userSortLocale() : options.localeName;
    const SearchPlan plan = buildSearchPlan(enumerateSearchAdapters(options.onlyInterfaces));

    const uint64_t startMs = monotonicMillis();
    ScanState state;
    state.targets = &plan.targets;
    state.deadlineMs = startMs + options.budgetMs;
    const auto ended = [&] { return stop.load() || monotonicMillis() >= state.deadlineMs; };
    // A stop already requested, or a zero budget, throws before any thread starts.
    if (ended())
        throw std::runtime_error(kNetworkSearchCancelled);
    const SortCollator collator(localeName);

    std::vector<std::thread> workers;
    const auto joinAll = [&] {
        state.stop.store(true);
        for (std::thread& worker : workers)
            worker.join();
    };
    // Never more workers than targets: an empty plan starts none, the wait below exits at once,
    // and the report has no hosts.
    const size_t count = std::min(plan.targets.size(), kMaxSearchWorkers);
    try {
        workers.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // Raised before the thread exists so that a quickly leaving worker cannot bring the
            // count to zero early; the raise is undone if thread creation throws.
            state.running.fetch_add(1);
            try {
                workers.emplace_back([&state] { workerBody(state); });
            } catch (...) {
                state.running.fetch_sub(1);
                throw;
            }
        }
    } catch (...) {
        // If a thread cannot be created, the workers already started are stopped and joined before
        // the failure propagates.
        joinAll();
        throw;
    }
    {
        std::unique_lock lock(state.mutex);
        while (state.running.load() != 0 && !stop.load() && !state.failure &&
               monotonicMillis() < state.deadlineMs) {
            state.left.wait_for(lock, std::chrono::milliseconds(kCoordinatorStepMs));
        }
    }
    joinAll();
    if (state.failure)
        std::rethrow_exception(state.failure);
    // Once stop is set or the deadline has passed, the result is a cancellation, never a partial
    // report.
    if (ended())
        throw std::runtime_error(kNetworkSearchCancelled);

    SearchResult result;
    // This counts the planned targets, not the probes that actually finished.
    result.addressesChecked = plan.targets.size();
    result.scannedNetworks = plan.networks;
    result.hosts = std::move(state.hosts);
    sortSearchHosts(result.hosts, collator);
    // Workers check the cap before probing, so concurrent probes can push past it; trimming after
    // the sort keeps the hosts first in collation order.
    if (result.hosts.size() > kMaxSearchHosts)
        result.hosts.resize(kMaxSearchHosts);
    result.durationMs = monotonicMillis() - startMs;
    return searchReportJson(result);
}

}  // namespace qb::netsearch

// The network search's cost inside the namespaces of tests/netns/search_namespaces.sh (root only):
// a /24 that holds three direct listeners and 250 silent addresses, and the three listeners alone
// on /30 links (what finding a host costs: connect, TLS, the discovery exchange). A timed program;
// every run is a whole collectNetworkSearch.
//
// usage: search_bench [runs of the /24, default 3] [runs of the /30s, default 20]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "direct/direct_listener.h"
#include "netsearch/network_search.h"
#include "network_namespace.h"

namespace {

// Both `script` and `enterNamespace` build their names from this "qbs"-plus-pid prefix, so the two
// always agree and two benchmarks running at once get separate namespaces; for pid 4321 it is
// "qbs4321".
std::string prefix() {
    std::string out = "qbs";
    out += std::to_string(::getpid());
    return out;
}

// The script gets the command and then the prefix as its arguments, and its output is discarded;
// the result is true only when `std::system` returns 0.
bool script(const std::string& command) {
    const std::string line = std::string(QB_SEARCH_NAMESPACES_SCRIPT) + " " + command + " " +
                             prefix() + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// The role is appended to the prefix, so "srch" in process 4321 names "qbs4321-srch".
bool enterNamespace(const std::string& role) {
    std::string name = prefix();
    name += "-";
    name += role;
    return qb::testing::enterNetworkNamespace(name);
}

// `ms` holds one sorted duration per run; `hosts` and `checked` are overwritten by each run, so
// they describe the last run only.
struct Figures {
    std::vector<uint64_t> ms;
    size_t hosts = 0;
    uint64_t checked = 0;
};

Figures measure(const std::vector<std::string>& interfaces, int runs) {
    Figures out;
    // Nothing ever sets `stop`, so each search runs to its end.
    const std::atomic<bool> stop{false};
    qb::netsearch::SearchOptions options;
    options.onlyInterfaces = interfaces;
    options.localeName = "en-US";
    for (int i = 0; i < runs; ++i) {
        const uint64_t start = qb::monotonicMillis();
        const qb::Json report =
            qb::parseJson(qb::netsearch::collectNetworkSearch(stop, options), {1u << 24, 8});
        out.ms.push_back(qb::monotonicMillis() - start);
        // Each run overwrites these, so the printed counts are the last run's.
        out.hosts = qb::member(report, "Hosts").items.size();
        out.checked = static_cast<uint64_t>(qb::integer(qb::member(report, "AddressesChecked")));
    }
    // Sorting lets `print` read the minimum at the front, the median at size/2 and the maximum at
    // the back; with 3 runs the median is index 1.
    std::sort(out.ms.begin(), out.ms.end());
    return out;
}

// `ms` must not be empty; `main` clamps both run counts to at least 1.
void print(const char* name, const Figures& f) {
    std::printf(
        "%-34s addresses %4llu  hosts %zu  runs %zu  min %6llu ms  median %6llu ms  max %6llu ms\n",
        name, static_cast<unsigned long long>(f.checked), f.hosts, f.ms.size(),
        static_cast<unsigned long long>(f.ms.front()),
        static_cast<unsigned long long>(f.ms[f.ms.size() / 2]),
        static_cast<unsigned long long>(f.ms.back()));
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from `atoi`, which `std::max` raises to 1.
    const int wideRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int smallRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    // "down" also runs when "up" fails, so a partly built setup is removed.
    if (::getuid() != 0 || !script("up")) {
        std::fprintf(stderr, "search_bench: needs root, ip(8) and nft(8)\n");
        script("down");
        return 1;
    }
    int status = 0;
    {
        // One direct listener in each neighbour's namespace, on every address there, port 52755.
        std::vector<std::unique_ptr<qb::NativeDirectHostListener>> listeners(3);
        const char* names[] = {"Émile", "Zoe", "eve"};
        // Each listener is created on its own thread, which first enters namespace h1, h2 or h3.
        // That thread is joined before the next one starts. If entering fails, `listeners[i]`
        // stays null and the check below catches it.
        for (size_t i = 0; i < 3; ++i) {
            std::thread starting([&, i] {
                std::string role = "h";
                role += std::to_string(i + 1);
                if (!enterNamespace(role))
                    return;
                qb::DirectListenerConfig config;
                config.computerName = names[i];
                listeners[i] = std::make_unique<qb::NativeDirectHostListener>(std::move(config));
                std::string locator = "100-000-00";
                // This gives the locators "100-000-000", "100-000-001" and "100-000-002".
                locator += std::to_string(i);
                listeners[i]->setHostLocator(locator);
            });
            starting.join();
        }
        // The main thread moves into the search namespace, and any listener that failed to start
        // ends the run before anything is measured.
        if (!enterNamespace("srch") ||
            std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return !l; })) {
            std::fprintf(stderr, "search_bench: namespaces unavailable\n");
            status = 1;
        } else {
            try {
                // The /30 links (qs1 to qs3) get `smallRuns` and run first; the /24 on qs6 gets
                // `wideRuns`.
                print("three hosts on /30 links", measure({"qs1", "qs2", "qs3"}, smallRuns));
                print("a /24 with three hosts", measure({"qs6"}, wideRuns));
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "search_bench: %s\n", failure.what());
                status = 1;
            }
        }
    }
    // This runs after the inner block closes, so the listeners are destroyed before their
    // namespaces are removed.
    script("down");
    return status;
}

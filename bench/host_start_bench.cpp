// How quickly a host registers against the local broker, and what it costs while it waits.
//
//   host_start_bench [runs, default 10] [idle seconds, default 10]
//
// Starts qb-broker on ephemeral loopback ports, then: startHost -> state 2 (registered) `runs`
// times (median, min, max); then one registered host left idle: resident memory added by the host
// and CPU time used per second of waiting.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "quillbeam/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the VmRSS line of /proc/self/status, e.g. "VmRSS:    5120 kB" gives 5120, because strtol
// skips the spaces after the colon. Returns -1 if no such line is found.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind starting at position 0 only matches at the start of the line, so this is a prefix
        // test.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Adds user and system CPU time for the whole process, combining the seconds and microseconds of
// both, in seconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Zeroing first leaves every field not set here at 0. Copying at most size-1 bytes keeps the last
// byte zero, so the URL stays terminated. A failure to create or to start exits with status 1.
uint64_t createStarted(const std::string& url) {
    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = 15;
    config.options = 1;
    std::strncpy(config.brokerUrl, url.c_str(), sizeof config.brokerUrl - 1);
    uint64_t handle = 0;
    if (createHost(&config, &handle) != QB_STATUS_OK || startHost(handle) != QB_STATUS_OK) {
        std::fprintf(stderr, "host did not start\n");
        std::exit(1);
    }
    return handle;
}

uint32_t stateOf(uint64_t handle) {
    HostStatus status{};
    status.recordSize = sizeof status;
    getHostStatus(handle, &status);
    return status.state;
}

// Polls every millisecond for up to 30 seconds. The failed state ends the program at once instead
// of waiting out the deadline.
void awaitRegistered(uint64_t handle) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (stateOf(handle) != QB_STATE_REGISTERED) {
        if (Clock::now() > deadline || stateOf(handle) == QB_STATE_FAILED) {
            std::fprintf(stderr, "host did not register\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    qb::broker::test::BrokerProcess broker({"--listen", "127.0.0.1:0", "--quiet"});
    const std::string url = broker.httpUrl();

    std::vector<double> startMs;
    // Each run is timed from creation through registration; destroyHost lies outside the timed
    // part.
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        const uint64_t handle = createStarted(url);
        awaitRegistered(handle);
        startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        destroyHost(handle);
    }
    // After sorting, the median is the element at index runs/2, e.g. index 5 of 10 runs.
    std::sort(startMs.begin(), startMs.end());
    if (!startMs.empty()) std::printf("startHost -> registered over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n",
                runs, startMs[startMs.size() / 2], startMs.front(), startMs.back());

    // Memory is read before the idle host is created, so the difference afterwards is what that
    // host added.
    const long before = residentKiB();
    const uint64_t handle = createStarted(url);
    awaitRegistered(handle);
    // One second of settling after registration keeps start-up work out of the CPU figure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuBefore = cpuSeconds();
    const auto idleBegin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - idleBegin).count();
    const long after = residentKiB();
    // Prints the percent of one core, e.g. 0.05 s of CPU over 10 s of wall time prints 0.50%.
    std::printf("registered and idle for %.0f s: CPU %.2f%% of one core, resident %ld KiB "
                "(process %ld KiB, before the host %ld KiB)\n",
                wall, 100.0 * cpu / wall, after - before, after, before);
    destroyHost(handle);
    return 0;
}

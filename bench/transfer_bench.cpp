// File transfers through qb-broker's relay, end to end: the host in this process (through its C
// interface, granting its own requests), the reference viewer as a child process running its
// upload and download commands, per relay carrier (UDP, WebSocket):
//  - 1 GiB of incompressible data up to the host and back down, SHA-256 checked by each receiving
//    side and the two copies compared byte by byte here; MB/s of each direction;
//  - the peak resident memory of the host (this process, sampled every 50 ms) and of the viewer
//    (its maximum resident set) during each transfer, beside the same figures for a 1 KiB file;
//  - a sparse folder of 3 GiB downloaded once: two archive parts of one batch, extracted whole.
//
// usage: transfer_bench [MiB, default 1024] [carriers, default "4 1"] [--no-folder]
// QB_VIEWER_PATH and QB_BROKER_PATH name the programs; the temporary files go to $TMPDIR.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "quillbeam/host.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
    std::exit(1);
}

// Pid 0 means this process. The value is the kB number after "VmRSS:", and `strtol` skips the
// spaces before it. The result is 0 when the file or the line is missing.
long rssKiB(pid_t pid) {
    std::ifstream status(pid == 0 ? "/proc/self/status"
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// `recordSize` must be set before the call; the C interface receives the record together with its
// size.
uint32_t stateOf(uint64_t handle) {
    HostStatus status{};
    status.recordSize = sizeof status;
    getHostStatus(handle, &status);
    return status.state;
}

// This polls every 5 ms until the deadline and returns false on timeout, so a caller can fail with
// a message.
bool waitState(uint64_t handle, uint32_t state, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (stateOf(handle) == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The fixed seed makes the content the same on every call, so tiny.bin is exactly the first 1024
// bytes of big.bin. Each block is 131072 words, which is 1 MiB, and the last block is cut short;
// for a size of 1024 only n = 1024 bytes of the first block are written.
void writeRandom(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(131072);
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& word : block)
            word = random();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Both files are read in 1 MiB chunks, and any difference in chunk length or content returns
// false. The result is true only when both files reach end of file together. A missing file never
// enters the loop and gives false.
bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> p(1 << 20);
    std::vector<char> q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0)
            return false;
    }
    return x.eof() && y.eof();
}

// `status` stays -1 unless the viewer exits normally; `out` is the viewer's stdout.
struct Run {
    int status = -1;
    double seconds = 0;
    long hostPeakKiB = 0;
    long viewerPeakKiB = 0;
    std::string out;
};

// Runs qb-viewer with a command against the host, approving its request from here, and samples
// both processes' memory while it runs.
Run runViewer(uint64_t handle, const std::string& brokerUrl, uint32_t mode,
              const std::string& command) {
    // Each session needs the host back in the registered state; a session that never ends stops
    // the whole benchmark here.
    if (!waitState(handle, QB_STATE_REGISTERED, 60))
        fail("host not ready for the next session");
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    getHostCredentials(handle, &credentials);
    const char* viewer = std::getenv("QB_VIEWER_PATH");
    const std::string outPath =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/transfer_bench.out";
    const std::string line = std::string(viewer ? viewer : "qb-viewer") + " --broker " + brokerUrl +
                             " --host-id " + credentials.hostId + " --transport-mode " +
                             std::to_string(mode) + " --timeout 120 " + command + " >" + outPath +
                             " 2>" + outPath + ".err";
    ::setenv("QB_VIEWER_PASSWORD", credentials.password, 1);
    Run run;
    const pid_t child = ::fork();
    if (child == 0) {
        // `exec` makes the shell replace itself with the viewer after setting up the redirections,
        // so the forked pid, and what `wait4` reports for it, belong to the viewer. `_exit(127)`
        // follows only if `execl` fails.
        const std::string exec = "exec " + line;
        ::execl("/bin/sh", "sh", "-c", exec.c_str(), nullptr);
        ::_exit(127);
    }
    std::atomic<bool> done{false};
    // Until `done` is set, this thread raises the host's peak every 50 ms. The main thread reads
    // `run` only after the join, so the two threads never touch it at once.
    std::thread sampler([&] {
        while (!done.load()) {
            run.hostPeakKiB = std::max(run.hostPeakKiB, rssKiB(0));
            if (std::getenv("QB_BENCH_DEBUG")) {
                std::ifstream st("/proc/" + std::to_string(child) + "/status");
                std::string l;
                while (std::getline(st, l))
                    if (l.rfind("Rss", 0) == 0)
                        std::fprintf(stderr, "%s ", l.c_str());
                std::fprintf(stderr, "\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // If the request reaches the consent state within 60 s, it is granted here with the
    // capabilities the viewer asked for; otherwise the viewer is left to its own timeout.
    if (waitState(handle, QB_STATE_CONSENT, 60)) {
        HostStatus pending{};
        pending.recordSize = sizeof pending;
        getHostStatus(handle, &pending);
        decideRequest(handle, pending.requestToken, pending.requestedCapabilities, 1);
    }
    // Timing starts after consent, so `seconds` covers the transfer and the viewer's exit but not
    // the wait for approval.
    const auto started = Clock::now();
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    done.store(true);
    sampler.join();
    // A viewer killed by a signal is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.viewerPeakKiB = usage.ru_maxrss;  // of the shell's child, the viewer
    std::ifstream out(outPath);
    run.out.assign(std::istreambuf_iterator<char>(out), {});
    if (run.status != 0) {
        std::ifstream err(outPath + ".err");
        const std::string text(std::istreambuf_iterator<char>(err), {});
        std::fprintf(stderr, "transfer_bench: %s: status %d: %s\n", command.c_str(), run.status,
                     text.substr(text.size() > 400 ? text.size() - 400 : 0).c_str());
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    std::vector<uint32_t> modes = {4, 1};
    if (argc > 2) {
        modes.clear();
        // Each digit becomes a mode and everything else is ignored, so "4 1" and "41" both give
        // {4, 1}.
        for (const char* p = argv[2]; *p != '\0'; ++p) {
            if (*p >= '0' && *p <= '9')
                modes.push_back(static_cast<uint32_t>(*p - '0'));
        }
    }
    const bool folder = !(argc > 3 && std::string(argv[3]) == "--no-folder");
    const std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string work = base + "/transfer-bench-XXXXXX";
    // `mkdtemp` replaces the XXXXXX in place, which needs the string's own writable buffer.
    if (::mkdtemp(work.data()) == nullptr)
        fail("mkdtemp");
    const std::string viewerSide = work + "/viewer";
    const std::string hostSide = work + "/host";
    ::mkdir(viewerSide.c_str(), 0755);
    ::mkdir(hostSide.c_str(), 0755);
    // The argument counts MiB, so the default of 1024 shifted by 20 gives 1 GiB.
    writeRandom(viewerSide + "/big.bin", mib << 20);
    writeRandom(viewerSide + "/tiny.bin", 1024);

    // A host without an X server shows synthetic displays; the transfers do not need a screen.
    ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
    qb::broker::test::BrokerProcess broker({"--listen", "127.0.0.1:0", "--quiet"});
    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = 15;
    // Copying at most size-1 bytes keeps the final zero that the memset left.
    std::strncpy(config.brokerUrl, broker.httpUrl().c_str(), sizeof config.brokerUrl - 1);
    uint64_t handle = 0;
    if (createHost(&config, &handle) != QB_STATUS_OK || startHost(handle) != QB_STATUS_OK)
        fail("host did not start");
    if (!waitState(handle, QB_STATE_REGISTERED, 60))
        fail("host did not register");
    // This baseline is taken once the host has registered; the per-transfer host figures are peaks
    // above it.
    const long idleHost = rssKiB(0);
    std::printf("host idle RSS %.1f MiB; %llu MiB per transfer\n", idleHost / 1024.0,
                static_cast<unsigned long long>(mib));

    for (const uint32_t mode : modes) {
        const char* carrier = mode == 4 ? "relay UDP" : mode == 1 ? "relay ws" : "other";
        const std::string down = viewerSide + "/down" + std::to_string(mode);
        ::mkdir(down.c_str(), 0755);
        // The big download reads the hostSide copy that the big upload just wrote, so these three
        // runs must stay in this order.
        const Run tinyUp =
            runViewer(handle, broker.httpUrl(), mode,
                      "--conflict replace upload " + viewerSide + "/tiny.bin " + hostSide);
        const Run up =
            runViewer(handle, broker.httpUrl(), mode,
                      "--conflict replace upload " + viewerSide + "/big.bin " + hostSide);
        const Run downRun =
            runViewer(handle, broker.httpUrl(), mode,
                      "--conflict replace download " + hostSide + "/big.bin " + down);
        // The `&&` chain skips the byte comparisons when either transfer failed, and it requires
        // both received copies to equal the original.
        const bool same = up.status == 0 && downRun.status == 0 &&
                          sameBytes(viewerSide + "/big.bin", hostSide + "/big.bin") &&
                          sameBytes(viewerSide + "/big.bin", down + "/big.bin");
        // MB/s counts 10^6 bytes: 1 GiB uploaded in 10 s prints 107.4.
        const double bytes = static_cast<double>(mib << 20);
        std::printf(
            "%s: up %.1f MB/s (%.1f s, status %d), down %.1f MB/s (%.1f s, status %d), "
            "%s\n",
            carrier, bytes / up.seconds / 1e6, up.seconds, up.status, bytes / downRun.seconds / 1e6,
            downRun.seconds, downRun.status, same ? "bytes identical" : "MISMATCH");
        std::printf("  host peak RSS above idle: tiny %.1f MiB, up %.1f MiB, down %.1f MiB\n",
                    (tinyUp.hostPeakKiB - idleHost) / 1024.0, (up.hostPeakKiB - idleHost) / 1024.0,
                    (downRun.hostPeakKiB - idleHost) / 1024.0);
        std::printf("  viewer peak RSS: tiny %.1f MiB, up %.1f MiB, down %.1f MiB\n",
                    tinyUp.viewerPeakKiB / 1024.0, up.viewerPeakKiB / 1024.0,
                    downRun.viewerPeakKiB / 1024.0);
        ::unlink((down + "/big.bin").c_str());
        ::unlink((hostSide + "/big.bin").c_str());
        std::fflush(stdout);
    }

    if (folder) {
        // Three sparse files of 1 GiB: the first two fill one part (2 GiB is not more than the
        // limit), the third starts the second.
        const std::string sparse = hostSide + "/Sparse";
        ::mkdir(sparse.c_str(), 0755);
        for (int i = 0; i < 3; ++i) {
            const std::string path = sparse + "/zeros" + std::to_string(i) + ".bin";
            // `ftruncate` to 1 GiB without writing leaves each file sparse, so the three files
            // cost almost no disk but still count as 3 GiB of content.
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, 1ll << 30) != 0)
                fail("sparse file");
            ::close(fd);
        }
        const std::string into = viewerSide + "/folder";
        ::mkdir(into.c_str(), 0755);
        // The folder download uses only mode 4, which is labelled relay UDP above.
        const Run run = runViewer(handle, broker.httpUrl(), 4, "download " + sparse + " " + into);
        struct stat info {};
        bool whole = run.status == 0;
        for (int i = 0; i < 3; ++i) {
            const std::string path = into + "/Sparse/zeros" + std::to_string(i) + ".bin";
            // `whole` holds only if the viewer succeeded and each of the three files exists at
            // exactly 1 GiB.
            whole = whole && ::stat(path.c_str(), &info) == 0 && info.st_size == (1ll << 30);
        }
        std::printf("sparse 3 GiB folder: status %d in %.1f s, %s, viewer says %s\n", run.status,
                    run.seconds, whole ? "three 1 GiB files extracted" : "INCOMPLETE",
                    run.out.substr(run.out.find("\"items\"")).substr(0, 11).c_str());
    }
    // The host is destroyed before its files are removed.
    destroyHost(handle);
    std::string cleanup = "rm -rf " + work;
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "transfer_bench: could not remove %s\n", work.c_str());
    return 0;
}

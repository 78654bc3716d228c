// From a change on the screen to its pixels at the viewer, and what a still screen costs: a
// private Xvfb, qb-broker on loopback ports (the session goes over its relay by UDP), the host
// through its C interface and the reference viewer's session in this process.
//
//   screen_latency_bench [quiet samples, default 15] [still seconds, default 10]
//                        [generation 4|5, default 4]
//
// A painter fills a small square with a new colour and notes the time; the viewer notes when its
// picture shows that colour. Cases: a change after 1 s of quiet; a change every 10 ms (each colour
// the viewer ever shows counts once); the CPU of the host's threads over a still screen, thread by
// thread; frames and bytes per second of a full-screen scroll, on the loopback relay and under
// the relay's emulated wide-area link (20 ms each way, 50 Mbit/s). Generation 5: the host offers
// the adaptive stream and the viewer takes it. A quiet or still figure of 0 skips that case.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "viewer_session.h"

// Last: Xlib's macros would break the project's headers.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using qb::viewer::EventKind;
using qb::viewer::ViewerEvent;
using qb::viewer::ViewerSession;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kProbeX = 200;
constexpr int kProbeY = 150;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "screen_latency_bench: %s\n", what);
    std::exit(1);
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr const char* kViewerThreads = "qb-viewer-side";

// CPU seconds of this process's threads, split into the viewer's (named kViewerThreads: threads
// inherit their creator's name, and the viewer's are made while the main thread carries it) and
// the rest (the host's, and this program's sleeping main thread), and the host's by thread name.
struct ThreadCpu {
    double viewer = 0;
    double host = 0;
    std::map<std::string, double> hostByName;
    std::map<std::string, int> threadsByName;
};

ThreadCpu threadCpu() {
    ThreadCpu cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return cpu;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream statFile(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size()) {
            const size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (fields.size() < 13)
            continue;
        const double seconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        (name == kViewerThreads ? cpu.viewer : cpu.host) += seconds;
        if (name != kViewerThreads) {
            cpu.hostByName[name] += seconds;
            ++cpu.threadsByName[name];
        }
    }
    closedir(tasks);
    return cpu;
}

uint32_t hostState(uint64_t handle, HostStatus* out = nullptr) {
    HostStatus status{};
    status.recordSize = sizeof status;
    getHostStatus(handle, &status);
    if (out != nullptr)
        *out = status;
    return status.state;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Colours painted and when; the viewer's thread looks up what its picture shows.
struct Probe {
    std::mutex mutex;
    std::map<uint32_t, int64_t> painted;  // colour (alpha 255) -> time painted, µs
    std::vector<double> latenciesMs;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> motionFrames{0};  // generation 5: frames of block averages
    std::atomic<uint64_t> bytes{0};

    void paintedNow(uint32_t colour) {
        std::lock_guard lock(mutex);
        painted[colour | 0xFF000000u] = nowUs();
    }
    void seen(uint32_t pixel) {
        const int64_t at = nowUs();
        std::lock_guard lock(mutex);
        const auto found = painted.find(pixel);
        if (found == painted.end())
            return;
        latenciesMs.push_back(static_cast<double>(at - found->second) / 1000.0);
        painted.erase(painted.begin(), std::next(found));  // older colours can no longer show
    }
    std::vector<double> take() {
        std::lock_guard lock(mutex);
        painted.clear();
        std::vector<double> out;
        out.swap(latenciesMs);
        return out;
    }
};

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("%s: %zu samples, median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n", what,
                ms.size(), at(0.5), at(0.95), ms.front(), ms.back());
}

class Painter {
public:
    explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (d_ == nullptr)
            fail("no X display");
        gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    }
    ~Painter() {
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(d_, gc_, colour);
        XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, w, h);
        XSync(d_, False);
    }
    // Moves the whole screen up by `rows` and paints a new band of text-like strokes at the
    // bottom, on a light shade that changes from band to band (so that the points the adaptive
    // encoder samples, one per 16 x 16 block, see the page move, as they do on a page of text
    // lines and pictures; strokes alone, 8 rows apart, would leave every sampled row blank).
    void scroll(int rows, uint32_t seed) {
        XCopyArea(d_, DefaultRootWindow(d_), DefaultRootWindow(d_), gc_, 0, rows, kWidth,
                  kHeight - rows, 0, 0);
        XSetForeground(d_, gc_, 0xF4F4F4 - 0x030303 * (seed % 12));
        XFillRectangle(d_, DefaultRootWindow(d_), gc_, 0, kHeight - rows, kWidth, rows);
        XSetForeground(d_, gc_, 0x1A1A1A);
        uint32_t x = seed * 2654435761u + 1;
        for (int column = 8; column < kWidth - 8; column += 9) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (x % 5 != 0)
                XFillRectangle(d_, DefaultRootWindow(d_), gc_, column, kHeight - rows + 2, 6,
                               static_cast<unsigned>(rows - 4));
        }
        XSync(d_, False);
    }

private:
    Display* d_;
    GC gc_;
};

void scrollFor(Painter& painter, Probe& probe, const char* what, int seconds) {
    // A full-screen scroll, 8 rows every 16 ms.
    const uint64_t frames = probe.frames.load();
    const uint64_t motion = probe.motionFrames.load();
    const uint64_t bytes = probe.bytes.load();
    const auto begin = Clock::now();
    for (uint32_t step = 0; Clock::now() - begin < std::chrono::seconds(seconds); ++step) {
        painter.scroll(8, step);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const uint64_t shown = probe.frames.load() - frames;
    std::printf(
        "full-screen scroll, %s, for %.0f s: %.1f frames/s (%llu of %llu motion frames), "
        "%.0f KiB/s\n",
        what, wall, static_cast<double>(shown) / wall,
        static_cast<unsigned long long>(probe.motionFrames.load() - motion),
        static_cast<unsigned long long>(shown),
        static_cast<double>(probe.bytes.load() - bytes) / 1024.0 / wall);
    // The scroll's last frames drain before the next case.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void relayLink(const qb::broker::test::BrokerProcess& broker, const std::string& shape) {
    const auto result =
        qb::broker::test::httpRequest(broker.httpUrl() + "/api/test/relay-link", shape, {}, "");
    if (result.status != 200)
        fail("the broker refused the relay link");
}

}  // namespace

int main(int argc, char** argv) {
    const int quietSamples = argc > 1 ? std::atoi(argv[1]) : 15;
    const int stillSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int generation = argc > 3 ? std::atoi(argv[3]) : 4;
    if (generation != 4 && generation != 5)
        fail("generation is 4 or 5");

    qb::test::XvfbServer xvfb;
    if (!xvfb.start(kWidth, kHeight))
        fail("Xvfb did not start");
    Painter painter(xvfb.display());
    painter.fill(0, 0, kWidth, kHeight, 0x336699);

    qb::broker::test::BrokerProcess broker(
        {"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = 15;
    config.options = generation == 5 ? QB_OPTION_ADAPTIVE_STREAM : 0;
    std::strncpy(config.brokerUrl, broker.httpUrl().c_str(), sizeof config.brokerUrl - 1);
    uint64_t handle = 0;
    if (createHost(&config, &handle) != QB_STATUS_OK || startHost(handle) != QB_STATUS_OK)
        fail("host did not start");
    if (!waitUntil([&] { return hostState(handle) == QB_STATE_REGISTERED; },
                   std::chrono::seconds(30)))
        fail("host did not register");

    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    getHostCredentials(handle, &credentials);
    qb::viewer::ViewerOptions options;
    options.brokerUrl = broker.httpUrl();
    options.hostId = credentials.hostId;
    options.password = credentials.password;
    options.capabilities = 1;
    options.transportMode = 4;
    options.generation = static_cast<uint32_t>(generation);
    ViewerSession viewer(std::move(options));
    std::thread asking([&] { viewer.requestAccess(); });
    HostStatus pending{};
    if (!waitUntil([&] { return hostState(handle, &pending) == QB_STATE_CONSENT; },
                   std::chrono::seconds(30)))
        fail("the host was never asked");
    decideRequest(handle, pending.requestToken, pending.requestedCapabilities, 1);
    asking.join();
    pthread_setname_np(pthread_self(), kViewerThreads);
    viewer.connect();

    Probe probe;
    std::atomic<bool> firstFrame{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> generation5Frames{0};
    std::thread viewing([&] {
        viewer.run([&](const ViewerEvent& e) {
            if (e.kind == EventKind::kFrame) {
                firstFrame = true;
                ++probe.frames;
                probe.bytes += e.bytes;
                if (e.generation == 5)
                    ++generation5Frames;
                if (e.motion)
                    ++probe.motionFrames;
                probe.seen(viewer.pixelAt(kProbeX, kProbeY));
            }
            return !stop.load();
        });
    });
    pthread_setname_np(pthread_self(), "bench");
    if (!waitUntil([&] { return firstFrame.load(); }, std::chrono::seconds(30)))
        fail("no first frame");
    if (generation == 5 &&
        !waitUntil([&] { return generation5Frames.load() > 0; }, std::chrono::seconds(30)))
        fail("the adaptive stream did not start");

    uint32_t colour = 0x100000;
    const auto paintProbe = [&] {
        ++colour;
        probe.paintedNow(colour);
        painter.fill(kProbeX - 8, kProbeY - 8, 16, 16, colour);
    };

    if (quietSamples > 0) {
        // A change after 1 s of quiet.
        for (int i = 0; i < quietSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            paintProbe();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        report("change after 1 s of quiet", probe.take());

        // A change every 10 ms for 5 s.
        const auto busyEnd = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < busyEnd) {
            paintProbe();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        report("a change every 10 ms", probe.take());
    }

    if (stillSeconds > 0) {
        // A still screen.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t framesBefore = probe.frames.load();
        const double cpuBefore = cpuSeconds();
        const ThreadCpu threadsBefore = threadCpu();
        const auto stillBegin = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(stillSeconds));
        const double cpu = cpuSeconds() - cpuBefore;
        const ThreadCpu threadsAfter = threadCpu();
        const double wall = std::chrono::duration<double>(Clock::now() - stillBegin).count();
        std::printf(
            "still screen for %.0f s: CPU of one core: host %.2f %%, viewer %.2f %%, process "
            "%.2f %%; %llu frames\n",
            wall, 100.0 * (threadsAfter.host - threadsBefore.host) / wall,
            100.0 * (threadsAfter.viewer - threadsBefore.viewer) / wall, 100.0 * cpu / wall,
            static_cast<unsigned long long>(probe.frames.load() - framesBefore));
        for (const auto& [name, seconds] : threadsAfter.hostByName) {
            const auto before = threadsBefore.hostByName.find(name);
            const double used =
                seconds - (before == threadsBefore.hostByName.end() ? 0.0 : before->second);
            if (used > 0)
                std::printf("  %-16s %d thread(s): %.2f %%\n", name.c_str(),
                            threadsAfter.threadsByName.at(name), 100.0 * used / wall);
        }
    }

    scrollFor(painter, probe, "loopback relay", 5);
    relayLink(broker, "{\"delayMs\":20,\"rateBytesPerSecond\":6250000}");
    scrollFor(painter, probe, "wide-area relay (20 ms each way, 50 Mbit/s)", 10);
    relayLink(broker, "{}");

    stop = true;
    paintProbe();  // one more frame ends the viewer's run
    viewer.close();
    viewing.join();
    destroyHost(handle);
    return 0;
}

// Remote input latency and the cost of one text character.
//
//   input_bench [events, default 1000]
//
// On a private Xvfb (1024 x 768) with an X client that records what it receives: the host started
// through its C control interface against qb-broker on loopback, a viewer with control connected
// through the relay by UDP, then `events` pointer moves, each timed from the viewer's send to the
// recording client's read of the motion event (median, p95, min, max). Then the XTest injector
// alone, on the same server: one text character with a keysym not yet mapped (remap, press,
// release) and with one already mapped (press, release), each flushed and timed to the recorded
// release; giving the spare keycodes back at the end; and the floor, one XTest motion with a round
// trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "core/clock.h"
#include "input/input_packet.h"
#include "input/x11_input.h"
#include "input/x11_input_recorder.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "viewer_session.h"

namespace {

using qb::test::RecordedInput;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "input_bench: %s\n", what);
    std::exit(1);
}

HostStatus statusOf(uint64_t handle) {
    HostStatus status{};
    status.recordSize = sizeof status;
    getHostStatus(handle, &status);
    return status;
}

template <typename F>
void await(F condition, const char* what) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > deadline)
            die(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads the recorder on a thread of its own, so an event is stamped when it arrives, not when
// the sender gets round to looking.
class RecorderThread {
public:
    explicit RecorderThread(const std::string& display) : recorder_(display) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                recorder_.waitUntil(
                    [this](const std::vector<RecordedInput>& events) {
                        if (events.empty())
                            return stop_.load();
                        {
                            std::lock_guard lock(mutex_);
                            seen_.insert(seen_.end(), events.begin(), events.end());
                        }
                        changed_.notify_all();
                        return true;
                    },
                    std::chrono::milliseconds(20));
                recorder_.clear();
            }
        });
    }
    ~RecorderThread() {
        stop_.store(true);
        thread_.join();
    }

    // The first recorded event after index `from` that matches; its arrival in microseconds.
    template <typename Match>
    uint64_t awaitEvent(size_t& from, Match match) {
        std::unique_lock lock(mutex_);
        std::optional<uint64_t> found;
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (; from < seen_.size(); ++from) {
                if (match(seen_[from])) {
                    found = seen_[from++].micros;
                    return true;
                }
            }
            return false;
        });
        if (!ok)
            die("an event never arrived");
        return *found;
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    qb::test::X11InputRecorder recorder_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedInput> seen_;  // guarded by mutex_
    std::thread thread_;
};

struct Figures {
    double median, p95, min, max;
};
Figures figuresOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    return {at(0.5), at(0.95), values.front(), values.back()};
}
void print(const char* what, const Figures& f, size_t n) {
    std::printf("%-52s median %7.1f us  p95 %7.1f us  min %7.1f us  max %8.1f us  (n=%zu)\n", what,
                f.median, f.p95, f.min, f.max, n);
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 1000;
    constexpr int kWidth = 1024, kHeight = 768;
    qb::test::XvfbServer server;
    if (!server.start(kWidth, kHeight))
        die("Xvfb did not start");
    ::setenv("DISPLAY", server.display().c_str(), 1);
    RecorderThread recorder(server.display());
    qb::broker::test::BrokerProcess broker({"--listen", "127.0.0.1:0", "--quiet"});

    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = 3;
    std::strncpy(config.brokerUrl, broker.httpUrl().c_str(), sizeof config.brokerUrl - 1);
    uint64_t handle = 0;
    if (createHost(&config, &handle) != QB_STATUS_OK || startHost(handle) != QB_STATUS_OK)
        die("host did not start");
    await([&] { return statusOf(handle).state == QB_STATE_REGISTERED; }, "host did not register");
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    getHostCredentials(handle, &credentials);
    qb::viewer::ViewerOptions options;
    options.brokerUrl = broker.httpUrl();
    options.hostId = credentials.hostId;
    options.password = credentials.password;
    options.capabilities = 3;
    options.transportMode = 4;
    std::memset(&credentials, 0, sizeof credentials);
    qb::viewer::ViewerSession viewer(std::move(options));
    std::thread asking([&] { viewer.requestAccess(); });
    await([&] { return statusOf(handle).state == QB_STATE_CONSENT; }, "no consent asked");
    const HostStatus pending = statusOf(handle);
    decideRequest(handle, pending.requestToken, pending.requestedCapabilities, 1);
    asking.join();
    viewer.connect();
    viewer.run(
        [](const qb::viewer::ViewerEvent& e) { return e.kind != qb::viewer::EventKind::kFrame; });
    if (statusOf(handle).transportKind != 4)
        std::printf("note: transport kind %u, not relay by UDP\n", statusOf(handle).transportKind);

    // The shown display is Xvfb's one monitor, the whole screen.
    const qb::DisplayRect screen{0, 0, kWidth, kHeight};
    size_t from = recorder.size();
    std::vector<double> latency;
    for (int i = -50; i < events; ++i) {
        // Every position differs from the one before, so every move is an event.
        const uint32_t x = static_cast<uint32_t>((i + 50) * 977 % 60000) + 2000;
        const uint32_t y = static_cast<uint32_t>((i + 50) % 2 == 0 ? 10000 : 50000);
        const qb::PointerPosition p = qb::mapInputPosition(x, y, screen, screen);
        const uint64_t sent = qb::monotonicMicros();
        viewer.sendInput({qb::InputKind::kMove, 0, 0, x, y, 0});
        const uint64_t arrived = recorder.awaitEvent(from, [&](const RecordedInput& r) {
            return r.type == RecordedInput::Type::kMotion && r.x == p.x && r.y == p.y;
        });
        if (i >= 0)  // the first 50 warm up
            latency.push_back(static_cast<double>(arrived - sent));
    }
    print("pointer move: viewer send -> X client (relay UDP)", figuresOf(latency), latency.size());
    viewer.close();
    destroyHost(handle);

    // The injector alone.
    std::unique_ptr<qb::InputInjector> injector = qb::makeXTestInjector();
    const auto typeOne = [&](uint32_t character, std::vector<double>& local,
                             std::vector<double>& seen) {
        const uint64_t begin = qb::monotonicMicros();
        injector->text(character);
        injector->flush();
        const uint64_t flushed = qb::monotonicMicros();
        const uint64_t arrived = recorder.awaitEvent(from, [&](const RecordedInput& r) {
            return r.type == RecordedInput::Type::kKeyRelease && r.character == character;
        });
        local.push_back(static_cast<double>(flushed - begin));
        seen.push_back(static_cast<double>(arrived - begin));
    };
    std::vector<double> remapLocal, remapSeen, mappedLocal, mappedSeen;
    for (int i = 0; i < events; ++i)
        typeOne(0x4E00 + static_cast<uint32_t>(i), remapLocal, remapSeen);  // a new keysym each
    for (int i = 0; i < events; ++i)
        typeOne(0x4E00 + static_cast<uint32_t>(events - 1), mappedLocal, mappedSeen);
    print("text, new keysym: remap+press+release, flushed", figuresOf(remapLocal), events);
    print("text, new keysym: -> X client sees the release", figuresOf(remapSeen), events);
    print("text, mapped keysym: press+release, flushed", figuresOf(mappedLocal), events);
    print("text, mapped keysym: -> X client sees the release", figuresOf(mappedSeen), events);
    const uint64_t restoreBegin = qb::monotonicMicros();
    injector.reset();  // gives every remapped spare keycode back, with a round trip
    std::printf("%-52s %7.1f us\n", "giving the spare keycodes back (all, once)",
                static_cast<double>(qb::monotonicMicros() - restoreBegin));

    // The floor: one XTest motion and a round trip per event, through the injector's own calls.
    injector = qb::makeXTestInjector();
    std::vector<double> floor;
    for (int i = 0; i < events; ++i) {
        const qb::PointerPosition p{(i * 7) % kWidth, (i % 2) * 700};
        const uint64_t begin = qb::monotonicMicros();
        injector->moveTo(p);
        try {
            injector->lookUp({"", {}, false});  // a round trip; no display has no name
        } catch (const std::exception&) {
        }
        floor.push_back(static_cast<double>(qb::monotonicMicros() - begin));
    }
    print("floor: XTest motion + one round trip", figuresOf(floor), floor.size());
    return 0;
}

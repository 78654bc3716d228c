// The viewer window's own ceiling for full-screen change at 1920 x 1080: frame packets that
// change every pixel (one JPEG or PNG tile of the whole screen, as the host sends a changed
// screen) are handed to the window's session as fast as it decodes them (or at a host's 30
// frames/s), and the window takes each change and paints it on Qt's offscreen platform (the raster
// paint a desktop does, without a compositor). Reports frames decoded/s, frames painted/s, and CPU:
// the process's and its UI thread's, in % of one core.
//
// usage: viewer_window_bench [SECONDS]    (a timed program; the release preset builds it)
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "screen/image_codec.h"
#include "screen/screen_packets.h"
#include "screen_view.h"
#include "viewer_window.h"

namespace {

using namespace std::chrono;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A picture with smooth areas, edges and fine detail everywhere; `seed` moves all of it.
std::vector<uint32_t> picture(uint32_t seed) {
    std::vector<uint32_t> px(size_t{kWidth} * kHeight);
    uint32_t noise = 2463534242u + seed;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const uint32_t r = (x / 4 + seed * 37) & 0xFF;
            const uint32_t g = (y / 3 + ((x / 64 + y / 64 + seed) % 2) * 90) & 0xFF;
            const uint32_t b = ((x + y) / 8 + (noise & 15)) & 0xFF;
            px[size_t{y} * kWidth + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    return px;
}

// One frame packet that changes every pixel, as the host sends a changed screen: one tile of the
// whole screen (JPEG at quality 78, or lossless PNG); the first is the full frame (always PNG).
qb::Bytes framePacket(uint64_t sequence, const std::vector<uint32_t>& px, qb::TileCodec codec) {
    qb::ImageCodec codecs;
    std::vector<qb::EncodedTile> tiles;
    const uint32_t tile = std::max(kWidth, kHeight);
    if (sequence == 1)
        codec = qb::TileCodec::kPng;
    for (uint32_t y = 0; y < kHeight; y += tile) {
        for (uint32_t x = 0; x < kWidth; x += tile) {
            const qb::ImageRect rect{x, y, std::min(tile, kWidth - x), std::min(tile, kHeight - y)};
            const bool ok = codec == qb::TileCodec::kPng
                                ? codecs.encodePng(px.data(), kWidth, rect)
                                : codecs.encodeJpeg(px.data(), kWidth, rect, 78);
            if (!ok)
                std::abort();
            const auto bytes = codecs.stream().bytes();
            tiles.push_back({rect, codec, qb::Bytes(bytes.begin(), bytes.end())});
        }
    }
    return qb::buildFramePacket(sequence == 1 ? qb::FrameType::kFull : qb::FrameType::kPartial,
                                sequence, sequence, kWidth, kHeight, tiles);
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class PaintCounter : public QObject {
public:
    std::atomic<uint64_t> paints{0};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

struct Result {
    double decodedPerSecond;
    double paintedPerSecond;
    double processCpu;
    double uiCpu;
    double megabitPerSecond;
};

Result run(const std::vector<qb::Bytes>& frames, bool actualSize, double pacedFps, double seconds) {
    qb::viewer::ViewerWindow window({});
    window.resize(actualSize ? kWidth + 40 : 1280, actualSize ? kHeight + 80 : 720);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::abort();
    PaintCounter counter;
    window.screenView().installEventFilter(&counter);

    std::atomic<bool> stop{false};
    QObject::connect(&window.controller(), &qb::viewer::ViewerController::ended,
                     [&stop](const QString& message, bool failure) {
                         if (failure && !stop.load()) {
                             std::fprintf(stderr, "viewer_window_bench: %s\n", qPrintable(message));
                             std::exit(1);
                         }
                     });
    std::atomic<uint64_t> fedBytes{0};
    qb::viewer::ViewerOptions options;
    window.controller().startFed(options, [&](qb::viewer::ViewerSession& session) {
        const auto start = steady_clock::now();
        for (uint64_t i = 0; !stop.load(); ++i) {
            const qb::Bytes& frame = frames[i == 0 ? 0 : 1 + i % (frames.size() - 1)];
            if (pacedFps > 0) {
                std::this_thread::sleep_until(start + microseconds(int64_t(i * 1e6 / pacedFps)));
            }
            session.handleScreenMessage(frame);
            fedBytes += frame.size();
        }
    });
    if (actualSize)
        window.findChild<QAction*>(QStringLiteral("actualSizeAction"))->setChecked(true);
    // Warm up: the first full frame shown.
    while (window.screenView().picture().isNull())
        QTest::qWait(5);
    QTest::qWait(300);

    const uint64_t frames0 = window.controller().framesApplied();
    const uint64_t paints0 = counter.paints;
    const uint64_t bytes0 = fedBytes;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const double ui0 = threadCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000)
        QTest::qWait(10);
    const double wall = double(timer.elapsed()) / 1000;
    Result r{};
    r.decodedPerSecond = double(window.controller().framesApplied() - frames0) / wall;
    r.paintedPerSecond = double(counter.paints - paints0) / wall;
    r.processCpu = (cpuSeconds(RUSAGE_SELF) - cpu0) / wall * 100;
    r.uiCpu = (threadCpuSeconds() - ui0) / wall * 100;
    r.megabitPerSecond = double(fedBytes - bytes0) * 8 / 1e6 / wall;
    stop = true;
    window.controller().stop();
    while (window.controller().state() != qb::viewer::ViewerController::State::kEnded)
        QTest::qWait(5);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    std::vector<std::vector<uint32_t>> pictures;
    for (uint32_t seed = 0; seed < 4; ++seed)
        pictures.push_back(picture(seed));
    std::printf("%-32s %10s %10s %9s %9s %9s\n", "case", "decoded/s", "painted/s", "Mbit/s",
                "CPU %", "UI CPU %");
    for (const qb::TileCodec codec : {qb::TileCodec::kJpeg, qb::TileCodec::kPng}) {
        std::vector<qb::Bytes> frames;
        for (size_t i = 0; i < pictures.size(); ++i)
            frames.push_back(framePacket(i + 1, pictures[i], codec));
        const char* name = codec == qb::TileCodec::kJpeg ? "JPEG" : "PNG";
        struct Case {
            const char* label;
            bool actual;
            double paced;
        } const cases[] = {{"fit 1280x720, flat out", false, 0},
                           {"100 %, flat out", true, 0},
                           {"fit 1280x720, 30 frames/s", false, 30}};
        for (const Case& c : cases) {
            const Result r = run(frames, c.actual, c.paced, seconds);
            std::string label = name;
            label += ", ";
            label += c.label;
            std::printf("%-32s %10.1f %10.1f %9.1f %9.0f %9.0f\n", label.c_str(),
                        r.decodedPerSecond, r.paintedPerSecond, r.megabitPerSecond, r.processCpu,
                        r.uiCpu);
            std::fflush(stdout);
        }
    }
    return 0;
}

// The cost of one recorded frame at 1920 x 1080 (the session thread's copy into the writer's
// queue, the writer thread's JPEG encoding at quality 82 and the AVI chunk written to a file),
// beside the floor: a bare libjpeg-turbo encoding of the same frame with the same settings. Also
// a recording whose later frames are 1280 x 720 and are scaled up to the first frame's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <semaphore>
#include <string>
#include <vector>

#include "core/clock.h"
#include "media/media_writer.h"

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

// Desktop-like content: a light page with rows of dark glyph strokes and a coloured side panel.
std::vector<uint32_t> page(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint32_t> px(size_t{width} * height, 0xFFF4F4F4u);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width / 8; ++x)
            px[size_t{y} * width + x] = 0xFF2B3A55u;
    std::mt19937 rng(seed);
    for (uint32_t y = 10; y + 12 < height; y += 18) {
        for (uint32_t x = width / 8 + 20; x + 8 < width - 40; x += 8) {
            const uint32_t glyph = rng();
            if (glyph % 6 == 0)
                continue;
            for (uint32_t k = 0; k < 12; ++k)
                if (glyph >> k & 1)
                    px[size_t{y + k} * width + x + (k % 6)] = 0xFF1A1A1Au;
        }
    }
    return px;
}

std::string temporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/qbbench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

void BM_FloorJpegQ82(benchmark::State& state) {
    const auto frame = page(kW, kH, 1);
    tjhandle handle = tjInitCompress();
    std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
    size_t bytes = 0;
    for (auto _ : state) {
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        tjCompress2(handle, reinterpret_cast<const unsigned char*>(frame.data()), kW, kW * 4, kH,
                    TJPF_BGRX, &buffer, &size, TJSAMP_420, 82, TJFLAG_NOREALLOC);
        bytes = size;
    }
    tjDestroy(handle);
    state.counters["jpeg_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_FloorJpegQ82)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration: the writer is idle, the session submits a due frame, the writer has encoded and
// written it. submit_ms is the session thread's share (the copy into the queue).
void recordFrames(benchmark::State& state, uint32_t width, uint32_t height) {
    const std::string folder = temporaryFolder();
    const std::string path = folder + "/bench.avi";
    const std::vector<uint32_t> first = page(kW, kH, 1);
    const std::vector<uint32_t> frames[2] = {page(width, height, 2), page(width, height, 3)};
    qb::ManualClock clock;
    std::counting_semaphore<> idle(0);
    qb::media::MediaWriterOptions options;
    options.clock = &clock;
    options.beforeJob = [&] { idle.release(); };
    {
        qb::media::MediaWriter writer(options);
        writer.startRecording(path);
        idle.acquire();                     // the thread runs
        writer.submitFrame(kW, kH, first);  // the recording's size
        clock.advance(100);
        double submitUs = 0;
        size_t turn = 0;
        for (auto _ : state) {
            idle.acquire();
            const auto start = std::chrono::steady_clock::now();
            writer.submitFrame(width, height, frames[turn++ % 2]);
            submitUs +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            clock.advance(100);
        }
        idle.acquire();  // the last frame is written
        state.counters["submit_ms"] = submitUs / 1000 / static_cast<double>(state.iterations());
        writer.stopRecording();
        if (writer.counters().recordedFrames != static_cast<uint64_t>(state.iterations()) + 1)
            state.SkipWithError("frames were lost");
    }
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

void BM_RecordedFrame1080p(benchmark::State& state) {
    recordFrames(state, kW, kH);
}
BENCHMARK(BM_RecordedFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordedFrame720pScaledTo1080p(benchmark::State& state) {
    recordFrames(state, 1280, 720);
}
BENCHMARK(BM_RecordedFrame720pScaledTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

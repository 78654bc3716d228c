// Screen capture and the encoders on 1920 x 1080 content: XShm capture of a private Xvfb screen,
// the tile encoder's cases (unchanged, one cell, about 30 % of cells, full-screen motion, a
// lossless full frame), the generation-5 encoder's (key frame, one tile, block averages), and the
// floors beside them (memcmp over the frame, libjpeg-turbo and libdeflate level 1 over the whole
// frame, plain XGetImage).
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstring>
#include <random>
#include <vector>

#include "screen/adaptive_encoder.h"
#include "screen/frame_source.h"
#include "screen/image_codec.h"
#include "screen/tile_encoder.h"
#include "screen/x11_backends.h"
#include "screen/xvfb_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

// Desktop-like content: a light page with rows of dark glyph strokes and a coloured side panel.
std::vector<uint32_t> page(uint32_t seed, uint32_t scroll = 0) {
    std::vector<uint32_t> px(size_t{kW} * kH, 0xFFF4F4F4u);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < 240; ++x)
            px[size_t{y} * kW + x] = 0xFF2B3A55u;
    std::mt19937 rng(seed);
    for (uint32_t line = 0; line < 60; ++line) {
        const uint32_t y = 10 + line * 18 + scroll;
        if (y + 12 >= kH)
            break;
        for (uint32_t x = 260; x + 8 < kW - 40; x += 8) {
            const uint32_t glyph = rng();
            if (glyph % 6 == 0)
                continue;
            for (uint32_t k = 0; k < 12; ++k)
                if (glyph >> k & 1)
                    px[size_t{y + k} * kW + x + (k % 6)] = 0xFF1A1A1Au;
        }
    }
    return px;
}

void BM_FloorMemcmpFrame(benchmark::State& state) {
    const auto a = page(1);
    const auto b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size() * 4));
}
BENCHMARK(BM_FloorMemcmpFrame)->Unit(benchmark::kMillisecond);

void BM_FloorJpegFullFrame(benchmark::State& state) {
    const auto a = page(1);
    qb::ImageCodec codec;
    size_t bytes = 0;
    for (auto _ : state) {
        codec.encodeJpeg(a.data(), kW, {0, 0, kW, kH}, 78);
        bytes = codec.stream().bytes().size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FloorJpegFullFrame)->Unit(benchmark::kMillisecond);

void BM_FloorPngFullFrame(benchmark::State& state) {
    const auto a = page(1);
    qb::ImageCodec codec;
    size_t bytes = 0;
    for (auto _ : state) {
        codec.encodePng(a.data(), kW, {0, 0, kW, kH});
        bytes = codec.stream().bytes().size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FloorPngFullFrame)->Unit(benchmark::kMillisecond);

// Alternates between two frames so every call sees the same change against its shadow.
void encodeAlternating(benchmark::State& state, const std::vector<uint32_t>& a,
                       const std::vector<uint32_t>& b, int level) {
    qb::TileFrameEncoder encoder;
    encoder.setQuality(level, false);
    uint64_t sequence = 0;
    uint64_t tick = 1000;
    encoder.encode(a, kW, kH, sequence, tick, 0, false, 86);
    bool flip = false;
    size_t bytes = 0;
    size_t frames = 0;
    for (auto _ : state) {
        flip = !flip;
        tick += 1;  // stays below the 8 s refresh
        bytes += encoder.encode(flip ? b : a, kW, kH, sequence, tick, 0, false, 86).size();
        ++frames;
    }
    state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}

void BM_EncodeUnchanged(benchmark::State& state) {
    const auto a = page(1);
    encodeAlternating(state, a, a, 1);
}
BENCHMARK(BM_EncodeUnchanged)->Unit(benchmark::kMillisecond);

void BM_EncodeOneCell(benchmark::State& state) {
    const auto a = page(1);
    auto b = a;
    for (uint32_t y = 300; y < 312; ++y)
        b[size_t{y} * kW + 700] = 0xFF000000u;  // a typed glyph
    encodeAlternating(state, a, b, 1);
}
BENCHMARK(BM_EncodeOneCell)->Unit(benchmark::kMillisecond);

void BM_EncodeScrolledText30(benchmark::State& state) {
    // The text area scrolled by a few pixels in a band covering about 30 % of the cells.
    const auto a = page(1);
    const auto scrolled = page(1, 4);
    auto b = a;
    for (uint32_t y = 0; y < 384; ++y)
        std::memcpy(&b[size_t{y} * kW], &scrolled[size_t{y} * kW], kW * 4);
    encodeAlternating(state, a, b, 1);
}
BENCHMARK(BM_EncodeScrolledText30)->Unit(benchmark::kMillisecond);

void BM_EncodeFullMotionJpeg(benchmark::State& state) {
    const auto a = page(1);
    const auto b = page(2);
    encodeAlternating(state, a, b, 4);  // level 4: every frame is a motion frame
}
BENCHMARK(BM_EncodeFullMotionJpeg)->Unit(benchmark::kMillisecond);

void BM_EncodeLosslessFullFrame(benchmark::State& state) {
    const auto a = page(1);
    qb::TileFrameEncoder encoder;
    encoder.setQuality(1, false);
    uint64_t sequence = 0;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = encoder.encode(a, kW, kH, sequence, 1000, 0, true, 86).size();
    state.counters["bytes_per_frame"] = double(bytes);
}
BENCHMARK(BM_EncodeLosslessFullFrame)->Unit(benchmark::kMillisecond);

// The generation-5 encoder on the same content: a key frame beside libdeflate level 1 over the raw
// frame (its floor: the operations are mostly literal pixels), one changed tile, a motion frame.
void BM_FloorDeflateFrame(benchmark::State& state) {
    const auto a = page(1);
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, a.size() * 4));
    size_t bytes = 0;
    for (auto _ : state)
        bytes = libdeflate_zlib_compress(c, a.data(), a.size() * 4, out.data(), out.size());
    libdeflate_free_compressor(c);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_FloorDeflateFrame)->Unit(benchmark::kMillisecond);

void BM_AdaptiveKeyFrame(benchmark::State& state) {
    const auto a = page(1);
    qb::AdaptiveScreenEncoder encoder(kW, kH, 1);
    uint64_t now = 1'000'000;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = encoder.encode(a, now += 40'000, true).size();
    state.counters["bytes_per_frame"] = double(bytes);
}
BENCHMARK(BM_AdaptiveKeyFrame)->Unit(benchmark::kMillisecond);

void BM_AdaptiveOneTile(benchmark::State& state) {
    const auto a = page(1);
    auto b = a;
    for (uint32_t y = 300; y < 312; ++y)
        b[size_t{y} * kW + 700] = 0xFF000000u;  // a typed glyph
    qb::AdaptiveScreenEncoder encoder(kW, kH, 1);
    uint64_t now = 1'000'000;
    encoder.encode(a, now, false);
    bool flip = false;
    size_t bytes = 0;
    size_t frames = 0;
    for (auto _ : state) {
        flip = !flip;
        bytes += encoder.encode(flip ? b : a, now += 40'000, false).size();
        ++frames;
    }
    state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}
BENCHMARK(BM_AdaptiveOneTile)->Unit(benchmark::kMillisecond);

void BM_AdaptiveMotionFrame(benchmark::State& state) {
    // Block averages of a whole new page (what sustained scrolling sends).
    const auto a = page(1);
    size_t bytes = 0;
    for (auto _ : state) {
        const qb::Bytes blocks = qb::motionBlocks(a, kW, kH);
        benchmark::DoNotOptimize(qb::reconstructMotion(blocks, kW, kH));
        bytes = blocks.size() + qb::kQbs5HeaderSize + qb::kQbs5TileHeaderSize;
    }
    state.counters["bytes_per_frame"] = double(bytes);
}
BENCHMARK(BM_AdaptiveMotionFrame)->Unit(benchmark::kMillisecond);

qb::test::XvfbServer* gServer = nullptr;

void paintScreen() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return;
    const auto px = page(3);
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<uint32_t*>(px.data())), kW, kH, 32, 0);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, 0, 0, kW, kH);
    XFreeGC(d, gc);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(d, False);
    XCloseDisplay(d);
}

void captureBench(benchmark::State& state, bool shm) {
    if (gServer == nullptr) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const qb::DisplayTarget target{"screen", {0, 0, int32_t(kW), int32_t(kH)}, true};
    auto source = shm ? qb::makeX11ShmSource(target) : qb::makeX11FallbackSource(target, true);
    std::vector<uint32_t> pixels(size_t{kW} * kH);
    for (auto _ : state)
        source->capture(pixels, {});
    state.counters["bytes/s"] = benchmark::Counter(double(pixels.size() * 4),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
void BM_CaptureXShm(benchmark::State& state) {
    captureBench(state, true);
}
void BM_CaptureXGetImage(benchmark::State& state) {
    captureBench(state, false);
}
BENCHMARK(BM_CaptureXShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureXGetImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qb::test::XvfbServer server;
    if (server.start(int(kW), int(kH))) {
        gServer = &server;
        paintScreen();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

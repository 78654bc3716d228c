#include "media/media_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "media/avi_probe.h"
#include "media/media_errors.h"
#include "media/media_request.h"
#include "screen/image_codec.h"
#include "temp_folder.h"

namespace qb::media {
namespace {

constexpr uint32_t kRed = 0xFFE01010u;
constexpr uint32_t kGreen = 0xFF10E010u;

std::vector<uint32_t> solid(uint32_t width, uint32_t height, uint32_t colour) {
    return std::vector<uint32_t>(size_t{width} * height, colour);
}

// A picture no lossy or misplaced encoding reproduces.
std::vector<uint32_t> pattern(uint32_t width, uint32_t height) {
    std::vector<uint32_t> pixels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            pixels[size_t{y} * width + x] = 0xFF000000u | (x * 37 + y) << 16 | (x ^ y) << 8 | y * 5;
    for (uint32_t& p : pixels)
        p |= 0xFF000000u;
    return pixels;
}

std::vector<std::string> folderNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    // The mean of one channel (0 red, 1 green, 2 blue).
    double mean(int channel) const {
        double sum = 0;
        for (size_t i = static_cast<size_t>(channel); i < rgb.size(); i += 3)
            sum += rgb[i];
        return sum / (rgb.size() / 3);
    }
};

Decoded decodeJpeg(const std::vector<uint8_t>& jpeg) {
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                            &colourspace) == 0) {
        out.rgb.resize(size_t(out.width) * out.height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0,
                          out.height, TJPF_RGB, 0) != 0)
            out.rgb.clear();
    }
    tjDestroy(handle);
    return out;
}

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class MediaWriterTest : public ::testing::Test {
protected:
    MediaWriterOptions options() {
        MediaWriterOptions o;
        o.clock = &clock_;
        return o;
    }
    ManualClock clock_;
    qb::testing::TempFolder folder_;
};

// One frame per 100 ms, frames of another size scaled to the first one's, the file complete once
// stopRecording returns.
TEST_F(MediaWriterTest, RecordsAFramePer100MsAtTheFirstFramesSize) {
    MediaWriter writer(options());
    const std::string path = folder_ / "r.avi";
    writer.startRecording(path);
    EXPECT_TRUE(writer.wantsFrames());
    const auto red = solid(192, 108, kRed);
    const auto small = solid(128, 72, kGreen);
    writer.submitFrame(192, 108, red);  // recorded
    clock_.advance(60);
    writer.submitFrame(192, 108, red);  // 60 ms after: not recorded
    clock_.advance(40);
    writer.submitFrame(128, 72, small);  // 100 ms after the first: recorded, scaled up
    writer.stopRecording();
    EXPECT_FALSE(writer.wantsFrames());

    const auto avi = test::AviProbe::read(path);
    EXPECT_EQ(avi.totalFrames, 2u);
    EXPECT_EQ(avi.index.size(), 2u);
    EXPECT_EQ(avi.width, 192u);
    EXPECT_EQ(avi.height, 108u);
    const Decoded first = decodeJpeg(avi.frame(0));
    const Decoded second = decodeJpeg(avi.frame(1));
    EXPECT_EQ(first.width, 192);
    EXPECT_EQ(first.height, 108);
    EXPECT_EQ(second.width, 192);
    EXPECT_EQ(second.height, 108);
    EXPECT_GT(first.mean(0), 200);
    EXPECT_GT(second.mean(1), 200);
    EXPECT_LT(second.mean(0), 40);
    const MediaWriterCounters counters = writer.counters();
    EXPECT_EQ(counters.recordedFrames, 2u);
    EXPECT_EQ(counters.framesDropped, 0u);
    EXPECT_FALSE(counters.recordingFailed);
}

// Two jobs wait at most: a due recording frame that finds both places taken is dropped and
// counted.
TEST_F(MediaWriterTest, AThirdFrameWhileTwoWaitIsDropped) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    MediaWriterOptions o = options();
    o.beforeJob = [&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    };
    MediaWriter writer(o);
    const std::string path = folder_ / "r.avi";
    writer.startRecording(path);
    const auto frame = solid(32, 32, kRed);
    for (int i = 0; i < 3; ++i) {
        writer.submitFrame(32, 32, frame);
        clock_.advance(100);
    }
    EXPECT_EQ(writer.counters().framesDropped, 1u);
    {
        std::lock_guard lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }
    writer.stopRecording();
    EXPECT_EQ(test::AviProbe::read(path).totalFrames, 2u);
    EXPECT_EQ(writer.counters().recordedFrames, 2u);
}

// A screenshot during a recording comes from the next frame, which is also a recording frame; the
// PNG holds the raster exactly and replaces an older file whole, leaving nothing beside it.
TEST_F(MediaWriterTest, AScreenshotDuringARecordingIsTheNextFrameExactly) {
    MediaWriter writer(options());
    const std::string avi = folder_ / "r.avi";
    const std::string png = folder_ / "s.png";
    folder_.write("s.png", "an older file");
    writer.startRecording(avi);
    writer.requestScreenshot(png);
    const auto picture = pattern(96, 64);
    writer.submitFrame(96, 64, picture);
    writer.stopRecording();  // writes what waits: the one job carries both
    EXPECT_FALSE(writer.wantsFrames());

    ImageDecoder decoder;
    std::vector<uint32_t> decoded;
    ASSERT_TRUE(decoder.decodePng(readFile(png), 96, 64, decoded));
    EXPECT_EQ(decoded, picture);
    EXPECT_EQ(test::AviProbe::read(avi).totalFrames, 1u);
    auto names = folderNames(folder_.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r.avi", "s.png"}));
    EXPECT_EQ(writer.counters().screenshotsWritten, 1u);
}

// A screenshot that cannot be written sets the failure flag and leaves nothing; the writer goes
// on with the next request.
TEST_F(MediaWriterTest, AFailedScreenshotLeavesNothingAndTheWriterGoesOn) {
    MediaWriter writer(options());
    const auto frame = solid(16, 16, kGreen);
    writer.requestScreenshot(folder_ / "missing/s.png");
    writer.submitFrame(16, 16, frame);
    writer.requestScreenshot(folder_ / "s.png");  // clears the failure once the first is done
    writer.submitFrame(16, 16, frame);
    writer.stopWriter(false);  // writes what waits
    EXPECT_EQ(writer.counters().screenshotsWritten, 1u);
    EXPECT_EQ(writer.lastFailure(), kMediaFileUnavailable);
    EXPECT_EQ(folderNames(folder_.path()), std::vector<std::string>{"s.png"});
}

TEST_F(MediaWriterTest, RefusesRelativePathsAndRequestsAfterStop) {
    MediaWriter writer(options());
    EXPECT_EQ(failureOf([&] { writer.requestScreenshot("s.png"); }), kAbsoluteMediaPathRequired);
    EXPECT_EQ(failureOf([&] { writer.startRecording("videos/r.avi"); }),
              kAbsoluteMediaPathRequired);
    EXPECT_EQ(failureOf([&] { writer.startRecording(""); }), kAbsoluteMediaPathRequired);
    EXPECT_FALSE(writer.wantsFrames());
    writer.submitFrame(16, 16, solid(16, 16, kRed));
    writer.stopWriter(true);
    EXPECT_EQ(failureOf([&] { writer.requestScreenshot(folder_ / "s.png"); }), kMediaWriterStopped);
    EXPECT_EQ(failureOf([&] { writer.startRecording(folder_ / "r.avi"); }), kMediaWriterStopped);
    EXPECT_TRUE(folderNames(folder_.path()).empty());
    // A raster that does not match its size is refused when it is needed.
    MediaWriter other(options());
    other.requestScreenshot(folder_ / "s.png");
    EXPECT_EQ(failureOf([&] { other.submitFrame(16, 16, solid(16, 15, kRed)); }),
              kInvalidMediaRaster);
    EXPECT_EQ(failureOf([&] { other.submitFrame(0, 0, {}); }), kInvalidMediaRaster);
}

// The session ends during a recording: the file is finished from the frames taken.
TEST_F(MediaWriterTest, StoppingTheWriterFinishesARunningRecording) {
    MediaWriter writer(options());
    const std::string path = folder_ / "r.avi";
    writer.startRecording(path);
    writer.startRecording(folder_ / "other.avi");  // while recording: changes nothing
    writer.submitFrame(16, 16, solid(16, 16, kRed));
    writer.stopWriter(true);
    const auto avi = test::AviProbe::read(path);
    EXPECT_TRUE(avi.hasIndex);
    EXPECT_EQ(avi.totalFrames, 1u);
    EXPECT_EQ(folderNames(folder_.path()), std::vector<std::string>{"r.avi"});
}

// A recording that passes the size limit ends there, finished, and the writer takes new work.
TEST_F(MediaWriterTest, ARecordingPastTheSizeLimitEndsFinished) {
    MediaWriterOptions o = options();
    o.aviSizeLimit = 224 + 4096;
    MediaWriter writer(o);
    const std::string path = folder_ / "r.avi";
    writer.startRecording(path);
    const auto noisy = pattern(64, 64);
    for (int i = 0; i < 20 && writer.recording(); ++i) {
        writer.submitFrame(64, 64, noisy);
        clock_.advance(100);
        // Wait for the writer to take each frame, so none is dropped.
        while (writer.counters().recordedFrames + (writer.counters().recordingFailed ? 1 : 0) <
               static_cast<uint64_t>(i + 1))
            std::this_thread::yield();
    }
    EXPECT_TRUE(writer.counters().recordingFailed);
    EXPECT_EQ(writer.lastFailure(), kAviSizeExceeded);
    EXPECT_FALSE(writer.recording());
    const auto avi = test::AviProbe::read(path);
    EXPECT_TRUE(avi.hasIndex);
    EXPECT_EQ(avi.totalFrames, writer.counters().recordedFrames);
    EXPECT_LE(avi.file.size(), o.aviSizeLimit);
    writer.stopRecording();  // nothing runs: nothing happens
    writer.requestScreenshot(folder_ / "s.png");
    writer.submitFrame(64, 64, noisy);
    writer.stopWriter(false);
    EXPECT_EQ(writer.counters().screenshotsWritten, 1u);
}

// The session's request slot: one request at a time, served with a path, let go when the session
// or the data channel stops or after 45 s.
TEST(MediaRequestSlot, ServesOneRequestAtATime) {
    ManualClock clock;
    MediaRequestSlot slot(clock);
    std::atomic<bool> dataStopping{false};
    std::string served;
    std::thread waiting([&] { served = slot.await(MediaKind::kRecording, dataStopping); });
    while (clock.waiters() == 0)
        std::this_thread::yield();
    EXPECT_EQ(failureOf([&] { slot.await(MediaKind::kScreenshot, dataStopping); }),
              kMediaRequestAlreadyPending);
    MediaKind seenKind = MediaKind::kScreenshot;
    uint64_t seenNumber = 0;
    slot.serve([&](MediaKind kind, uint64_t number) {
        seenKind = kind;
        seenNumber = number;
        return std::string("/videos/r.avi");
    });
    waiting.join();
    EXPECT_EQ(served, "/videos/r.avi");
    EXPECT_EQ(seenKind, MediaKind::kRecording);
    EXPECT_EQ(seenNumber, 1u);

    // Not served within 45 s: nothing.
    std::thread expiring([&] { served = slot.await(MediaKind::kScreenshot, dataStopping); });
    while (clock.waiters() == 0)
        std::this_thread::yield();
    clock.advance(MediaRequestSlot::kServeTimeoutMs);
    expiring.join();
    EXPECT_EQ(served, "");

    // The data channel stops (its flag is polled every 25 ms), then the session.
    std::thread channelStops([&] { served = slot.await(MediaKind::kScreenshot, dataStopping); });
    while (clock.waiters() == 0)
        std::this_thread::yield();
    dataStopping = true;
    clock.advance(MediaRequestSlot::kPollMs);
    channelStops.join();
    EXPECT_EQ(served, "");
    dataStopping = false;
    slot.stop();
    EXPECT_EQ(slot.await(MediaKind::kScreenshot, dataStopping), "");
}

// The handler refuses a path the writer cannot take and a second request while one waits; nothing
// is written for either.
TEST(MediaCommandHandler, RefusalsWriteNothing) {
    qb::testing::TempFolder folder;
    ManualClock clock;
    MediaRequestSlot slot(clock);
    MediaWriterOptions o;
    o.clock = &clock;
    MediaWriter writer(o);
    std::atomic<bool> dataStopping{false};

    std::string failure;
    std::thread first(
        [&] { failure = failureOf([&] { handleMediaCommand(1, dataStopping, slot, writer); }); });
    while (clock.waiters() == 0)
        std::this_thread::yield();
    EXPECT_EQ(failureOf([&] { handleMediaCommand(2, dataStopping, slot, writer); }),
              kMediaRequestAlreadyPending);
    slot.serve([](MediaKind, uint64_t) { return std::string("Videos/Quillbeam/s.png"); });
    first.join();
    EXPECT_EQ(failure, kAbsoluteMediaPathRequired);
    EXPECT_FALSE(writer.wantsFrames());
    EXPECT_FALSE(writer.recording());

    std::thread second(
        [&] { failure = failureOf([&] { handleMediaCommand(2, dataStopping, slot, writer); }); });
    while (clock.waiters() == 0)
        std::this_thread::yield();
    slot.serve([&](MediaKind, uint64_t) { return folder / "r.avi"; });
    second.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(writer.recording());
    writer.submitFrame(16, 16, solid(16, 16, kRed));
    handleMediaCommand(3, dataStopping, slot, writer);
    EXPECT_FALSE(writer.recording());
    EXPECT_EQ(test::AviProbe::read(folder / "r.avi").totalFrames, 1u);
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"r.avi"});
}

}  // namespace
}  // namespace qb::media

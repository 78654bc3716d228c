#include "media/avi_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_output.h"
#include "media/avi_probe.h"
#include "media/frame_jpeg.h"
#include "media/media_errors.h"
#include "temp_folder.h"

namespace qb::media {
namespace {

std::vector<uint8_t> fakeJpeg(size_t size, uint8_t fill) {
    return std::vector<uint8_t>(size, fill);
}

TEST(AviWriter, WritesTheHeadersChunksAndIndex) {
    qb::testing::TempFolder folder;
    const std::string path = folder / "r.avi";
    {
        AviWriter avi(path, 40000, 20, AviWriter::kSizeLimit);
        avi.appendFrame(fakeJpeg(5, 1));  // odd: padded
        avi.appendFrame(fakeJpeg(8, 2));
        avi.appendFrame(fakeJpeg(1, 3));
        avi.finish();
    }
    const auto p = test::AviProbe::read(path);
    EXPECT_EQ(p.riffSize, p.file.size() - 8);
    EXPECT_EQ(p.microsPerFrame, 100000u);
    EXPECT_EQ(p.avihFlags, 0x10u);
    EXPECT_EQ(p.totalFrames, 3u);
    EXPECT_EQ(p.streams, 1u);
    EXPECT_EQ(p.width, 40000u);
    EXPECT_EQ(p.height, 20u);
    EXPECT_EQ(p.streamType, "vids");
    EXPECT_EQ(p.handler, "MJPG");
    EXPECT_EQ(p.scale, 1u);
    EXPECT_EQ(p.rate, 10u);
    EXPECT_EQ(p.length, 3u);
    EXPECT_EQ(p.quality, 0xFFFFFFFFu);
    EXPECT_EQ(p.rectRight, 32767u);  // clamped
    EXPECT_EQ(p.rectBottom, 20u);
    EXPECT_EQ(p.bitCount, 24u);
    EXPECT_EQ(p.compression, "MJPG");
    EXPECT_EQ(p.imageSize, 40000u * 20 * 3);
    // Chunks at 4 (after the "movi" tag), then 4+8+6, then 18+8+8; the list ends after the last.
    ASSERT_EQ(p.chunks.size(), 3u);
    EXPECT_EQ(p.chunks[0].offset, 4u);
    EXPECT_EQ(p.chunks[1].offset, 18u);
    EXPECT_EQ(p.chunks[2].offset, 34u);
    EXPECT_EQ(p.moviSize, 34u + 8 + 1 + 1);
    EXPECT_EQ(p.file[224 + 8 + 5], 0);  // the pad byte
    ASSERT_TRUE(p.hasIndex);
    ASSERT_EQ(p.index.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.index[i].offset, p.chunks[i].offset);
        EXPECT_EQ(p.index[i].size, p.chunks[i].size);
        EXPECT_EQ(p.indexFlags[i], 0x10u);
    }
    EXPECT_EQ(p.file.size(), 220u + p.moviSize + 8 + 48);
    EXPECT_EQ(p.frame(1), fakeJpeg(8, 2));
}

// A recording cut off without finish() is complete as of its last checkpoint, and the chunks
// after it follow in the "movi" area.
TEST(AviWriter, AnUnfinishedRecordingIsReadableToItsLastCheckpoint) {
    qb::testing::TempFolder folder;
    const std::string path = folder / "r.avi";
    AviWriter avi(path, 16, 16);
    {
        const auto empty = test::AviProbe::read(path);
        EXPECT_EQ(empty.totalFrames, 0u);
        EXPECT_TRUE(empty.hasIndex);
        EXPECT_EQ(empty.riffSize, empty.file.size() - 8);
    }
    for (uint32_t i = 0; i < AviWriter::kCheckpointFrames + 3; ++i)
        avi.appendFrame(fakeJpeg(100 + i, static_cast<uint8_t>(i)));
    const auto cut = test::AviProbe::read(path);
    EXPECT_EQ(cut.totalFrames, AviWriter::kCheckpointFrames);
    EXPECT_EQ(cut.length, AviWriter::kCheckpointFrames);
    ASSERT_EQ(cut.chunks.size(), AviWriter::kCheckpointFrames);
    EXPECT_EQ(cut.frame(9), fakeJpeg(109, 9));
    // The provisional index was overwritten by the next chunks, which stay where they belong.
    EXPECT_FALSE(cut.hasIndex);
    EXPECT_EQ(cut.tag(220 + cut.moviSize), "00dc");
}

// The frames ffprobe decodes from an AVI file (-1 when it cannot run).
int framesPlayed(const std::string& path) {
    const std::string command =
        "ffprobe -v quiet -count_frames -select_streams v:0 "
        "-show_entries stream=nb_read_frames -of csv=p=0 '" +
        path + "'";
    const std::string out = qb::testing::runCommand(command).out;
    return out.empty() ? -1 : std::atoi(out.c_str());
}

// What a player makes of a recording whose process ended without finishing it: every frame
// written, even past the last checkpoint, and up to the torn one when the end cut a chunk.
TEST(AviWriter, ACutOffRecordingPlaysAsFarAsItGot) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe not installed";
    qb::testing::TempFolder folder;
    const std::string path = folder / "cut.avi";
    FrameJpegEncoder jpeg;
    AviWriter avi(path, 64, 48);
    std::vector<uint32_t> pixels(64 * 48);
    const uint32_t written = AviWriter::kCheckpointFrames * 2 + 4;
    for (uint32_t i = 0; i < written; ++i) {
        std::fill(pixels.begin(), pixels.end(), 0xFF000000u | i * 0x0A0B0C);
        avi.appendFrame(jpeg.encode(pixels, 64, 48, 64, 48));
    }
    EXPECT_EQ(framesPlayed(path), static_cast<int>(written));
    const auto size = test::AviProbe::read(path).file.size();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size - 40)), 0);
    EXPECT_GE(framesPlayed(path), static_cast<int>(written) - 1);
}

TEST(AviWriter, RefusesAFrameThatWouldPassTheSizeLimitAndKeepsTheFile) {
    qb::testing::TempFolder folder;
    const std::string path = folder / "r.avi";
    // Headers 224 bytes; a 100-byte frame makes 108; the index reserve is 16 x (frames + 2).
    const uint64_t limit = 224 + 108 + 108 + 16 * 3;
    AviWriter avi(path, 16, 16, limit);
    avi.appendFrame(fakeJpeg(100, 1));
    avi.appendFrame(fakeJpeg(100, 2));  // exactly at the limit
    try {
        avi.appendFrame(fakeJpeg(2, 3));
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kAviSizeExceeded);
    }
    avi.finish();
    const auto p = test::AviProbe::read(path);
    EXPECT_EQ(p.totalFrames, 2u);
    EXPECT_EQ(p.index.size(), 2u);
    EXPECT_LE(p.file.size(), limit);
}

TEST(AviWriter, RefusesImpossibleSizesAndFrames) {
    qb::testing::TempFolder folder;
    EXPECT_THROW(AviWriter(folder / "a.avi", 65536, 65536), std::runtime_error);
    EXPECT_THROW(AviWriter(folder / "missing/a.avi", 16, 16), std::runtime_error);
    AviWriter avi(folder / "b.avi", 16, 16);
    try {
        avi.appendFrame({});
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kEncodedRecordingFrameTooLarge);
    }
}

}  // namespace
}  // namespace qb::media

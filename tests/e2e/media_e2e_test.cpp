// Screenshots and recordings on the viewer's command: the host driven through its C control
// interface against the real qb-broker, a private Xvfb as the desktop, the reference viewer's
// session sending the media commands on the data channel, and the files read back from the
// user's videos folder (ffprobe for the recording).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "command_output.h"
#include "core/json.h"
#include "data/data_frame.h"
#include "data_requests.h"
#include "e2e_support.h"
#include "media/avi_probe.h"
#include "quillbeam/host.h"
#include "screen/image_codec.h"
#include "screen/xvfb_fixture.h"
#include "temp_folder.h"
#include "viewer_session.h"

// Last: Xlib's macros (None, Status, ...) would break the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>

namespace qb {
namespace {

using broker::test::BrokerProcess;
using data::DataType;
using viewer::DataRequest;
using viewer::DataRequests;
using viewer::EventKind;
using viewer::ViewerEvent;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using namespace std::chrono_literals;

constexpr const char* kScreenshot = "\x1EQUILLBEAM-MEDIA-V1:Screenshot";
constexpr const char* kRecordingStart = "\x1EQUILLBEAM-MEDIA-V1:RecordingStart";
constexpr const char* kRecordingStop = "\x1EQUILLBEAM-MEDIA-V1:RecordingStop";
constexpr uint32_t kViewClipboardFiles = 1 | 4 | 8;

using e2e::ScopedEnv;

std::vector<std::string> visibleFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ffprobe's JSON description of the first video stream, frames counted by decoding them.
Json probeVideo(const std::string& path) {
    const std::string command =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_frames "
        "-show_entries format=format_name -of json '" +
        path + "'";
    return parseJson(qb::testing::runCommand(command).out, {1 << 20, 16});
}

class MediaE2E : public ::testing::Test {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    void SetUp() override {
        broker_ = &e2e::sharedBroker();
        control("faults/clear", "null");
        control("calls/clear", "null");
        if (!server_.start(kWidth, kHeight))
            GTEST_SKIP() << "Xvfb not available";
        env_.set("DISPLAY", server_.display());
        display_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(display_, nullptr);
        paintPattern();
        // The user's folders come from this test's home, not the machine's.
        env_.set("HOME", home_.path());
        env_.set("XDG_CONFIG_HOME", home_ / "config");
    }

    void TearDown() override {
        viewer_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        if (display_ != nullptr)
            XCloseDisplay(display_);
        server_.stop();
    }

    Json control(const std::string& path, const std::optional<std::string>& body) {
        return e2e::brokerControl(*broker_, path, body);
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    void paintPattern() {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        for (int y = 0; y < kHeight; y += 4) {
            for (int x = 0; x < kWidth; x += 4) {
                XSetForeground(
                    display_, gc,
                    ((x * 7 + y * 3) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | ((x + y * 5) & 0xFF));
                XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, 4, 4);
            }
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    // The screen's pixels as 0xFFRRGGBB.
    std::vector<uint32_t> screen() {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight,
                                  AllPlanes, ZPixmap);
        std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                pixels[size_t(y) * kWidth + x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
        return pixels;
    }

    // A registered host, a viewer asking for `capabilities`, the local user's approval and the
    // transport up.
    void connect(uint32_t capabilities) {
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(e2e::waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        options.capabilities = capabilities;
        options.transportMode = 4;
        viewer_ = e2e::connectApprovedViewer(handle_, std::move(options));
        ASSERT_TRUE(viewer_);
        // The picture arrives: capture runs.
        ASSERT_TRUE(pumpUntil([&] { return viewer_->canvas().width == kWidth; }));
    }

    // Runs the viewer (which acknowledges the host's frames) until `condition` holds.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            viewer_->run([](const ViewerEvent&) { return true; }, 20ms);
        }
        return true;
    }

    DataRequest command(const char* text) {
        return requests_.raw(DataType::kClipboardText, asBytes(text));
    }

    // Sends a request and runs the viewer until the answer with its ID arrives: the data
    // channel's failure text ("" for success), or nullopt when no answer came.
    std::optional<std::string> ask(const DataRequest& request) {
        viewer_->sendData(request.frame);
        std::optional<ViewerEvent> found;
        viewer_->run(
            [&](const ViewerEvent& event) {
                if (event.kind == EventKind::kData && event.text == request.id)
                    found = event;
                return !found.has_value();
            },
            20s);
        if (!found)
            return std::nullopt;
        return viewer::answerFailure(static_cast<DataType>(found->sequence), found->payload)
            .value_or("");
    }

    // A request answered only after everything the viewer sent before it was handled: the data
    // channel's worker handles one message at a time, in order.
    void barrier() { ASSERT_EQ(ask(requests_.list("")), std::optional<std::string>("")); }

    std::string mediaFolder() const { return home_ / "Videos/Quillbeam"; }

    BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerSession> viewer_;
    DataRequests requests_;
    test::XvfbServer server_;
    Display* display_ = nullptr;
    qb::testing::TempFolder home_;
    ScopedEnv env_;
};

TEST_F(MediaE2E, ScreenshotIsTheScreenAndARecordingPlays) {
    ASSERT_NO_FATAL_FAILURE(connect(kViewClipboardFiles));

    // The screenshot: a PNG of the shown display, pixel for pixel, in the videos folder.
    viewer_->sendData(command(kScreenshot).frame);
    ASSERT_TRUE(pumpUntil([&] { return visibleFiles(mediaFolder()).size() == 1; }));
    const std::string png = mediaFolder() + "/" + visibleFiles(mediaFolder())[0];
    EXPECT_NE(png.find(".png"), std::string::npos);
    ImageDecoder decoder;
    std::vector<uint32_t> saved;
    ASSERT_TRUE(decoder.decodePng(readFile(png), kWidth, kHeight, saved));
    EXPECT_TRUE(saved == screen()) << "the screenshot differs from the screen";
    ::unlink(png.c_str());

    // A recording of at least 3 s of a still screen: frames keep their 100 ms pace.
    const auto started = std::chrono::steady_clock::now();
    viewer_->sendData(command(kRecordingStart).frame);
    std::string avi;
    const auto recordedFrames = [&] {
        const std::vector<std::string> files = visibleFiles(mediaFolder());
        if (files.size() != 1)
            return 0u;
        avi = mediaFolder() + "/" + files[0];
        try {
            return media::test::AviProbe::read(avi).totalFrames;  // as of the last checkpoint
        } catch (const std::exception&) {
            return 0u;
        }
    };
    ASSERT_TRUE(pumpUntil([&] { return recordedFrames() >= 30; }, 30s));
    viewer_->sendData(command(kRecordingStop).frame);
    ASSERT_NO_FATAL_FAILURE(barrier());
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    EXPECT_NE(avi.find(".avi"), std::string::npos);

    // Finished: the index covers every chunk, the counts agree, the RIFF size is the file's.
    const auto file = media::test::AviProbe::read(avi);
    const uint32_t frames = file.totalFrames;
    EXPECT_GE(frames, 30u);
    EXPECT_LE(frames, static_cast<uint64_t>(elapsedMs) / 100 + 1) << "more than one per 100 ms";
    EXPECT_TRUE(file.hasIndex);
    EXPECT_EQ(file.index.size(), frames);
    EXPECT_EQ(file.chunks.size(), frames);
    EXPECT_EQ(file.length, frames);
    EXPECT_EQ(file.riffSize, file.file.size() - 8);

    // A player reads it: motion JPEG at 10 frames a second, every frame decodable, the screen's
    // size.
    const Json probe = probeVideo(avi);
    ASSERT_EQ(member(probe, "streams").items.size(), 1u) << "ffprobe read nothing";
    const Json& stream = member(probe, "streams").items[0];
    EXPECT_EQ(member(stream, "codec_name").text, "mjpeg");
    EXPECT_EQ(member(stream, "codec_tag_string").text, "MJPG");
    EXPECT_EQ(member(stream, "r_frame_rate").text, "10/1");
    EXPECT_EQ(member(stream, "width").text, std::to_string(kWidth));
    EXPECT_EQ(member(stream, "height").text, std::to_string(kHeight));
    EXPECT_EQ(member(stream, "nb_read_frames").text, std::to_string(frames));
    EXPECT_EQ(member(member(probe, "format"), "format_name").text, "avi");
}

// The broker withdraws the data rights during a recording: the viewer could no longer stop it, so
// it ends with the channel, finished, before the host confirms the revocation.
TEST_F(MediaE2E, ARecordingEndsFinishedWhenDataRightsAreRevoked) {
    ASSERT_NO_FATAL_FAILURE(connect(kViewClipboardFiles));
    viewer_->sendData(command(kRecordingStart).frame);
    std::string avi;
    ASSERT_TRUE(pumpUntil([&] {
        const std::vector<std::string> files = visibleFiles(mediaFolder());
        if (files.size() != 1)
            return false;
        avi = mediaFolder() + "/" + files[0];
        try {
            return media::test::AviProbe::read(avi).totalFrames >= 10;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const std::string session = viewer_->sessionId();
    control("sessions/" + session, "{\"capabilities\":1}");
    const std::string revoke = "/api/sessions/" + session + "/data/revoke";
    ASSERT_TRUE(
        pumpUntil([&] { return e2e::brokerCallCount(*broker_, "POST", revoke) == 1; }, 30s));
    const auto file = media::test::AviProbe::read(avi);
    EXPECT_TRUE(file.hasIndex);
    EXPECT_EQ(file.index.size(), file.totalFrames);
    EXPECT_EQ(file.chunks.size(), file.totalFrames);
    EXPECT_EQ(file.riffSize, file.file.size() - 8);
    // The session goes on showing the screen; the file stays as it is.
    EXPECT_EQ(status().state, QB_STATE_SESSION_CONNECTED);
    EXPECT_EQ(readFile(avi), file.file);
}

// A videos folder that is no absolute path (a relative home): both commands are refused with the
// writer's text, and nothing is written anywhere.
TEST_F(MediaE2E, RelativeMediaPathsAreRefusedAndNothingIsWritten) {
    const std::string relativeHome = "qb-media-e2e-home-" + std::to_string(::getpid());
    env_.set("HOME", relativeHome);
    ASSERT_NO_FATAL_FAILURE(connect(kViewClipboardFiles));
    EXPECT_EQ(ask(command(kScreenshot)),
              std::optional<std::string>("Absolute media path required"));
    EXPECT_EQ(ask(command(kRecordingStart)),
              std::optional<std::string>("Absolute media path required"));
    // A stop without a recording is no failure and has no answer.
    viewer_->sendData(command(kRecordingStop).frame);
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_NE(::access(relativeHome.c_str(), F_OK), 0);
    EXPECT_TRUE(visibleFiles(home_.path()).empty());
}

}  // namespace
}  // namespace qb

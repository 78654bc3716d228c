// The clipboard over the broker's relay: the host driven through its C control interface on a
// private Xvfb, xclip as the local program that copies and pastes on the host, the reference
// viewer's clipboard as the operator's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "clipboard/clip_offer.h"
#include "clipboard/xclip_fixture.h"
#include "core/json.h"
#include "data/data_frame.h"
#include "data_requests.h"
#include "e2e_support.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "temp_folder.h"
#include "viewer_clipboard.h"
#include "viewer_session.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using data::DataType;
using viewer::EventKind;
using viewer::ViewerClipboard;
using viewer::ViewerEvent;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;

// `size` bytes of well-formed UTF-8 with two-byte and three-byte characters among ASCII.
std::string mixedText(size_t size) {
    static const std::string kPiece = "Grüße, 世界! ";
    std::string text;
    while (text.size() + kPiece.size() <= size)
        text += kPiece;
    text.append(size - text.size(), 'x');
    return text;
}

std::string pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// The local paths of a text/uri-list.
std::vector<std::string> uriPaths(const std::string& list) {
    return clipboard::parseFileList(list, false);
}

class ClipboardE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xclip::available())
            GTEST_SKIP() << "xclip not available";
        if (!xvfb_.start(320, 240))
            GTEST_SKIP() << "Xvfb not available";
        broker_ = &sharedBroker();
        e2e::brokerControl(*broker_, "faults/clear", "null");
        e2e::brokerControl(*broker_, "calls/clear", "null");
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
    }

    void TearDown() override {
        clipboard_.reset();
        viewer_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_NO_LOCAL_CLIPBOARD");
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    // A host granting everything, a viewer asking for view, clipboard and files, the approval, the
    // transport up, and the host's clipboard started (its capability announcement arrived).
    void connect() {
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        options.capabilities = 13;
        options.transportMode = 4;
        viewer_ = e2e::connectApprovedViewer(handle_, std::move(options));
        ASSERT_TRUE(viewer_);
        ASSERT_EQ(viewer_->grantedCapabilities(), 13u);
        clipboard_ = std::make_unique<ViewerClipboard>(*viewer_, requests_);
        bool announced = false;
        viewer_->run(
            [&](const ViewerEvent& event) {
                announced = event.kind == EventKind::kData &&
                            event.payload.find("clipboard-files-v1") != std::string::npos;
                return !announced;
            },
            20s);
        ASSERT_TRUE(announced);
    }

    // Runs the viewer until `done` holds (each event first goes to the viewer's clipboard).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        viewer_->run(
            [&](const ViewerEvent& event) {
                clipboard_->handle(event);
                return !done();
            },
            timeout);
        return done();
    }

    // A round trip through the host's data worker: everything the viewer sent before is handled.
    void roundTrip() {
        const viewer::DataRequest request = requests_.information();
        viewer_->sendData(request.frame);
        bool answered = false;
        viewer_->run(
            [&](const ViewerEvent& event) {
                clipboard_->handle(event);
                answered = answered || (event.kind == EventKind::kData && event.text == request.id);
                return !answered;
            },
            20s);
        ASSERT_TRUE(answered);
    }

    // The next clipboard text the viewer receives.
    std::string nextText() {
        const uint64_t before = clipboard_->textsReceived();
        EXPECT_TRUE(runUntil([&] { return clipboard_->textsReceived() > before; }));
        EXPECT_EQ(clipboard_->textsReceived(), before + 1);
        return clipboard_->hostText().value_or("");
    }

    // Starts qb-viewer with the host's credentials and `command` (its output read on a thread of
    // its own) and approves its request; finish() waits for it.
    struct ViewerProgram {
        std::thread reader;
        std::atomic<bool> done{false};
        std::string out;
        int status = -1;
        void finish() {
            if (reader.joinable())
                reader.join();
        }
        ~ViewerProgram() { finish(); }
    };
    void startViewer(ViewerProgram& program, const std::string& command) {
        FILE* pipe = e2e::startViewerProgram(handle_, broker_->httpUrl(), command, "/dev/null");
        ASSERT_NE(pipe, nullptr);
        program.reader = std::thread([&program, pipe] {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                program.out.append(buffer, n);
            const int exit = ::pclose(pipe);
            program.status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
            program.done = true;
        });
        ASSERT_TRUE(e2e::approveNextRequest(handle_));
    }

    test::XvfbServer xvfb_;
    test::Xclip xclip_;
    BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerSession> viewer_;
    viewer::DataRequests requests_;
    std::unique_ptr<ViewerClipboard> clipboard_;
};

TEST_F(ClipboardE2E, TextBothWaysWithoutEcho) {
    xclip_.own("copied before the session");
    ASSERT_TRUE(waitFor([] { return test::Xclip::read() == "copied before the session"; }));
    ASSERT_NO_FATAL_FAILURE(connect());

    // Only a copy made during the session is sent.
    xclip_.own("copied during the session ✓");
    EXPECT_EQ(nextText(), "copied during the session ✓");

    // The viewer's text lands on the host's clipboard, non-ASCII intact.
    const std::string remote = "Grüße aus der Ferne, 世界 🙂";
    clipboard_->sendText(remote);
    EXPECT_TRUE(waitFor([&] { return test::Xclip::read() == remote; }));
    // ...and is not sent back: the next text the viewer sees is the next local copy.
    xclip_.own("a later local copy");
    EXPECT_EQ(nextText(), "a later local copy");

    // 1 MiB both ways: more than one X request, so INCR carries it.
    const std::string big = mixedText(1048576);
    clipboard_->sendText(big);
    EXPECT_TRUE(waitFor([&] { return test::Xclip::read() == big; }, 60s));
    const std::string local = "LOCAL " + mixedText(1048576 - 6);
    xclip_.own(local);
    EXPECT_TRUE(nextText() == local);
}

TEST_F(ClipboardE2E, NoLocalClipboardLeavesTheSelectionAlone) {
    ::setenv("QUILLBEAM_NO_LOCAL_CLIPBOARD", "1", 1);
    const pid_t owner = xclip_.own("local");
    ASSERT_TRUE(waitFor([] { return test::Xclip::read() == "local"; }));
    ASSERT_NO_FATAL_FAILURE(connect());

    clipboard_->sendText("remote");
    ASSERT_NO_FATAL_FAILURE(roundTrip());
    // The owner would end on losing the selection.
    EXPECT_FALSE(waitFor([&] { return xclip_.ended(owner); }, 1s));
    EXPECT_EQ(test::Xclip::read(), "local");
    xclip_.own("local again");
    EXPECT_FALSE(runUntil([&] { return clipboard_->textsReceived() > 0; }, 1s));
}

TEST_F(ClipboardE2E, HostFilesReadRangeByRange) {
    qb::testing::TempFolder host;
    const std::string big = pattern(70000, 7);
    host.write("a.bin", big);
    host.mkdir("sub");
    host.write("sub/b.txt", "hello");
    ASSERT_NO_FATAL_FAILURE(connect());
    clipboard_->announceFiles();
    ASSERT_NO_FATAL_FAILURE(roundTrip());

    xclip_.own(clipboard::uriList({host / "a.bin", host / "sub"}), "text/uri-list");
    ASSERT_TRUE(runUntil([&] { return clipboard_->hostOffer().has_value(); }));
    const clipboard::ClipOffer offer = *clipboard_->hostOffer();
    std::vector<std::string> names;
    for (const clipboard::ClipEntry& entry : offer.entries)
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub", "sub\\b.txt"}));

    // The last 10 bytes are served; one byte more is refused.
    EXPECT_EQ(asText(clipboard_->readRange(offer, 0, 69990, 10, 20s)), big.substr(69990));
    EXPECT_THROW(clipboard_->readRange(offer, 0, 69990, 11, 20s), viewer::ViewerFailure);
    qb::testing::TempFolder viewerSide;
    clipboard_->fetch(offer, viewerSide.path(), 20s);
    EXPECT_EQ(viewerSide.read("a.bin"), big);
    EXPECT_EQ(viewerSide.read("sub/b.txt"), "hello");

    // A file changed after the copy is no longer served.
    host.write("sub/b.txt", "hello, changed");
    EXPECT_THROW(clipboard_->readRange(offer, 2, 0, 5, 20s), viewer::ViewerFailure);
    // A new copy withdraws the offer.
    const uint64_t clears = clipboard_->clearsReceived();
    xclip_.own("text now");
    EXPECT_TRUE(runUntil([&] { return clipboard_->clearsReceived() > clears; }));
    EXPECT_FALSE(clipboard_->hostOffer().has_value());
    EXPECT_THROW(clipboard_->readRange(offer, 0, 0, 10, 20s), viewer::ViewerFailure);
}

TEST_F(ClipboardE2E, ViewerFilesFetchedWhenPasted) {
    qb::testing::TempFolder viewerSide;
    const std::string report = pattern(100000, 3);
    viewerSide.write("report.txt", report);
    viewerSide.mkdir("docs");
    viewerSide.write("docs/x.txt", "x");
    ASSERT_NO_FATAL_FAILURE(connect());
    clipboard_->announceFiles();
    clipboard_->offerFiles({viewerSide / "report.txt", viewerSide / "docs"});

    ASSERT_TRUE(waitFor([] {
        const auto targets = test::Xclip::read("TARGETS");
        return targets && targets->find("text/uri-list") != std::string::npos;
    }));
    EXPECT_EQ(clipboard_->rangesServed(), 0u);

    // Pasting asks the viewer for the bytes while the viewer serves them.
    std::optional<std::string> uris;
    std::atomic<bool> pasted{false};
    std::thread paste([&] {
        uris = test::Xclip::read("text/uri-list");
        pasted = true;
    });
    // The viewer stops once it served the last block (no event follows the paste's end).
    runUntil([&] { return pasted.load() || clipboard_->rangesServed() == 3; }, 60s);
    paste.join();
    ASSERT_TRUE(uris.has_value());
    const std::vector<std::string> paths = uriPaths(*uris);
    ASSERT_EQ(paths.size(), 2u);
    std::ifstream first(paths[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), report);
    std::ifstream second(paths[1] + "/x.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "x");
    EXPECT_EQ(clipboard_->rangesServed(), 3u);
    // A second paste is answered from the fetched files.
    EXPECT_EQ(test::Xclip::read("text/uri-list"), uris);
    EXPECT_EQ(clipboard_->rangesServed(), 3u);
}

TEST_F(ClipboardE2E, RevocationStopsAPasteMidTransfer) {
    qb::testing::TempFolder viewerSide;
    viewerSide.write("large.bin", pattern(1048576, 5));
    ASSERT_NO_FATAL_FAILURE(connect());
    clipboard_->announceFiles();
    clipboard_->offerFiles({viewerSide / "large.bin"});
    ASSERT_TRUE(waitFor([] {
        const auto targets = test::Xclip::read("TARGETS");
        return targets && targets->find("text/uri-list") != std::string::npos;
    }));

    std::optional<std::string> uris{"unset"};
    std::atomic<bool> pasted{false};
    std::thread paste([&] {
        uris = test::Xclip::read("text/uri-list");
        pasted = true;
    });
    // The first block is asked for and left unanswered; then the broker withdraws the clipboard.
    bool asked = false;
    viewer_->run(
        [&](const ViewerEvent& event) {
            asked = event.kind == EventKind::kData &&
                    static_cast<DataType>(event.sequence) == DataType::kClipboardRangeRequest;
            return !asked;
        },
        30s);
    ASSERT_TRUE(asked);
    const auto revoked = std::chrono::steady_clock::now();
    e2e::brokerControl(*broker_, "sessions/" + viewer_->sessionId(), "{\"capabilities\":1}");
    bool closed = false;
    viewer_->run(
        [&](const ViewerEvent& event) {
            closed = closed || event.kind == EventKind::kDataClosed;
            return !closed;
        },
        20s);
    EXPECT_TRUE(closed);
    // The paste fails at once, long before a block's 30 s wait would end.
    EXPECT_TRUE(waitFor([&] { return pasted.load(); }, 20s));
    paste.join();
    EXPECT_LT(std::chrono::steady_clock::now() - revoked, 20s);
    EXPECT_FALSE(uris.has_value());
    EXPECT_TRUE(waitFor([&] {
        return e2e::brokerCallCount(*broker_, "POST",
                                    "/api/sessions/" + viewer_->sessionId() + "/data/revoke") == 1;
    }));
}

TEST_F(ClipboardE2E, ViewerCommands) {
    HostConfig config = e2e::hostConfig(broker_->httpUrl());
    ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
    ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));

    // clip-set keeps the session until the host's clipboard moves on.
    {
        ViewerProgram setting;
        ASSERT_NO_FATAL_FAILURE(startViewer(setting, "clip-set 'vom Betrachter ✓'"));
        EXPECT_TRUE(waitFor([] { return test::Xclip::read() == "vom Betrachter ✓"; }));
        EXPECT_FALSE(setting.done.load());
        xclip_.own("moved on");
        EXPECT_TRUE(waitFor([&] { return setting.done.load(); }));
        setting.finish();
        EXPECT_EQ(setting.status, 0) << setting.out;
        EXPECT_NE(setting.out.find("\"superseded\":true"), std::string::npos) << setting.out;
    }

    // clip-get prints the host's next copy. When the session's clipboard starts is not visible
    // from here, so the copy is repeated until the viewer has it.
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    ViewerProgram getting;
    ASSERT_NO_FATAL_FAILURE(startViewer(getting, "clip-get"));
    for (int round = 0; !getting.done.load() && round < 30; ++round) {
        std::string copy = "vom Host ";
        copy += std::to_string(round);
        xclip_.own(copy);
        waitFor([&] { return getting.done.load(); }, 1s);
    }
    getting.finish();
    EXPECT_EQ(getting.status, 0) << getting.out;
    EXPECT_NE(getting.out.find("\"event\":\"clipboard_text\",\"unixMs\""), std::string::npos)
        << getting.out;
    EXPECT_NE(getting.out.find("\"text\":\"vom Host "), std::string::npos) << getting.out;
}

}  // namespace
}  // namespace qb

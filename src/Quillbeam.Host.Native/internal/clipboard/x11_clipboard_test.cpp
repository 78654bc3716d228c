// The X11 clipboard backend against a private Xvfb with xclip as the other program: reading and
// serving text (large texts through INCR both ways), file lists, the change counter.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "clipboard/clip_offer.h"
#include "clipboard/x11_clipboard.h"
#include "clipboard/xclip_fixture.h"
#include "platform/x11_connection.h"
#include "screen/xvfb_fixture.h"
#include "temp_folder.h"

namespace qb::clipboard {
namespace {

using namespace std::chrono_literals;

// Each test gets its own Xvfb, an xclip helper and a fresh backend; the members are destroyed in
// reverse order, so the backend goes first, then the xclip owners are ended, and the server stops
// last.
class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Xclip::available())
            GTEST_SKIP() << "xclip not available";
        if (!xvfb_.start(64, 64))
            GTEST_SKIP() << "Xvfb not available";
        // The backend is made only after Xvfb has started, since makeX11Clipboard throws when
        // there is no X display.
        backend_ = makeX11Clipboard(defaultX11Connector());
    }

    // Pumps the backend until `done` holds (or 20 s pass).
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            backend_->pump(10);
        // done() is checked once more after the loop, so a condition met during the last pump
        // still counts as success.
        return done();
    }

    // Runs `read` on another thread while the backend serves.
    std::optional<std::string> readServed(const std::string& target) {
        std::optional<std::string> out;
        std::atomic<bool> done{false};
        // xclip blocks until the selection owner answers, and that owner is this backend, which
        // answers only when pumped; so the read runs here while the test thread pumps.
        std::thread reader([&] {
            out = test::Xclip::read(target);
            done = true;
        });
        pumpUntil([&] { return done.load(); });
        // Joining before returning makes the thread's write to out visible to the caller.
        reader.join();
        return out;
    }

    test::XvfbServer xvfb_;
    test::Xclip xclip_;
    std::unique_ptr<ClipboardBackend> backend_;
};

// Repeats an 11-byte piece with two-byte letters, then pads with 'z' to exactly size bytes without
// splitting a letter; 5 gives "zzzzz", and 300000 gives 27272 pieces (299992 bytes) plus 8 'z'.
std::string mixed(size_t size) {
    const std::string piece = "äöü-abc ";
    std::string text;
    while (text.size() + piece.size() <= size)
        text += piece;
    text.append(size - text.size(), 'z');
    return text;
}

TEST_F(X11ClipboardTest, ReadsTextOfEverySizeAndCountsOwnerChanges) {
    for (const size_t size : {size_t{5}, size_t{300000}, size_t{1048576}, size_t{2000000}}) {
        const uint64_t before = backend_->sequence();
        const std::string text = mixed(size);
        xclip_.own(text);
        // A rising sequence shows the backend noticed xclip taking ownership.
        ASSERT_TRUE(pumpUntil([&] { return backend_->sequence() > before; })) << size;
        LocalContent content;
        ASSERT_NO_THROW(content = backend_->read()) << size;
        EXPECT_FALSE(content.own);
        EXPECT_FALSE(content.files.has_value());
        EXPECT_TRUE(content.text == text) << size << " read " << content.text.size();
    }
    // Above the captured text's limit: refused for good, not merely unreadable now.
    const uint64_t before = backend_->sequence();
    xclip_.own(mixed(kMaxCapturedTextBytes + 1));
    ASSERT_TRUE(pumpUntil([&] { return backend_->sequence() > before; }));
    EXPECT_THROW(backend_->read(), ContentRefused);
}

TEST_F(X11ClipboardTest, ServesTextThroughIncrAndKnowsItsOwnChange) {
    for (const size_t size : {size_t{7}, size_t{1048576}}) {
        const std::string text = mixed(size);
        backend_->writeText(text);
        const uint64_t after = backend_->sequence();
        EXPECT_TRUE(backend_->read().own);
        EXPECT_TRUE(readServed("UTF8_STRING") == text) << size;
        // Serving the text to xclip must leave the change counter where the backend's own write
        // left it.
        EXPECT_EQ(backend_->sequence(), after);
    }
}

TEST_F(X11ClipboardTest, FileListsBothWays) {
    qb::testing::TempFolder folder;
    folder.write("a b.txt", "a");
    folder.write("ü.txt", "u");
    xclip_.own(uriList({folder / "a b.txt", folder / "ü.txt"}), "text/uri-list");
    const uint64_t before = backend_->sequence();
    // Waits until the new owner is really offering the list, either seen by the backend or
    // readable through xclip.
    ASSERT_TRUE(pumpUntil([&] {
        return backend_->sequence() > before || test::Xclip::read("text/uri-list").has_value();
    }));
    LocalContent content;
    // Reads again on every pump until the content carries a file list.
    ASSERT_TRUE(pumpUntil([&] {
        content = backend_->read();
        return content.files.has_value();
    }));
    EXPECT_EQ(*content.files, (std::vector<std::string>{folder / "a b.txt", folder / "ü.txt"}));

    int renders = 0;
    backend_->publishFiles([&] {
        ++renders;
        return std::vector<std::string>{folder / "ü.txt"};
    });
    EXPECT_TRUE(backend_->holdsPublishedFiles());
    EXPECT_EQ(renders, 0);
    const auto targets = readServed("TARGETS");
    ASSERT_TRUE(targets.has_value());
    EXPECT_NE(targets->find("text/uri-list"), std::string::npos);
    EXPECT_EQ(renders, 0);
    EXPECT_EQ(readServed("text/uri-list"), fileUri(folder / "ü.txt") + "\r\n");
    EXPECT_EQ(readServed("x-special/gnome-copied-files"), "copy\n" + fileUri(folder / "ü.txt"));
    EXPECT_EQ(renders, 1);

    backend_->withdrawFiles();
    EXPECT_FALSE(backend_->holdsPublishedFiles());
    // After withdrawing, no owner offers text/uri-list, so the xclip read fails.
    EXPECT_FALSE(test::Xclip::read("text/uri-list").has_value());
}

}  // namespace
}  // namespace qb::clipboard

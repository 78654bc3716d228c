// The Clipboard's rules against a fake local clipboard (what is sent, what is written, what wins),
// and the range protocol: serving the host's files with the same-file checks, fetching the
// viewer's with the one-block cache, hash checks, timeout and expiry.
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clipboard/clip_ranges.h"
#include "core/guid.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "temp_folder.h"

namespace qb::clipboard {
namespace {

using data::DataType;
using namespace std::chrono_literals;

// One message as the clipboard sent it, with the payload kept as text.
struct Sent {
    DataType type;
    std::string id;
    std::string payload;
};

// Records what the clipboard sends; `answer` (may be empty) runs for every message, on the
// sending thread.
struct Outbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::function<void(const Sent&)> answer;

    // The sender captures `this`. The fixture declares the outbox before the state, so the outbox
    // is destroyed after the state.
    ClipboardState::Sender sender() {
        return [this](DataType type, std::string_view id, ByteView payload) {
            Sent message{type, std::string(id), std::string(asText(payload))};
            {
                std::lock_guard lock(mutex);
                sent.push_back(message);
                changed.notify_all();
            }
            // The answer runs after the outbox lock is released, so it may call back into the
            // state (answerRanges does) while another thread waits on the outbox.
            if (answer)
                answer(message);
        };
    }
    // Waits until `count` messages were sent.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        // Gives up after 10 seconds and returns false, so an ASSERT fails instead of the test
        // hanging.
        return changed.wait_for(lock, 10s, [&] { return sent.size() >= count; });
    }
    std::vector<Sent> all() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

// The local clipboard and the other programs on it. The clipboard thread's pump can be held so
// that a test orders events around a queued task.
struct Desk {
    std::mutex mutex;
    std::condition_variable changed;
    // The change counter that the fake reports; each copy, and each own write or publication,
    // raises it by one.
    uint64_t sequence = 5;
    // True while the clipboard holds what the backend wrote or published.
    bool own = false;
    LocalContent other;  // what another program copied
    std::string written;
    bool published = false;
    ClipboardBackend::FileRenderer render;
    // `held` is set by a test to keep pump() from returning; `inPump` is true while the clipboard
    // thread is inside pump().
    bool held = false;
    bool inPump = false;

    // Plays another program's copy: it replaces the content, takes ownership away from the backend
    // and counts one change.
    void copy(LocalContent content) {
        std::lock_guard lock(mutex);
        other = std::move(content);
        own = false;
        published = false;
        ++sequence;
        changed.notify_all();
    }
    void copyText(const std::string& text) {
        LocalContent content;
        content.text = text;
        copy(content);
    }
    template <typename Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return predicate(); });
    }
};

class FakeBackend final : public ClipboardBackend {
public:
    explicit FakeBackend(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
    uint64_t sequence() const override {
        std::lock_guard lock(desk_->mutex);
        return desk_->sequence;
    }
    // Announces that the thread is in the pump, then waits up to the timeout unless a test holds
    // it, then stays until the hold is released. A hold set during the first wait ends that wait
    // at once.
    void pump(int timeoutMs) override {
        std::unique_lock lock(desk_->mutex);
        desk_->inPump = true;
        desk_->changed.notify_all();
        desk_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return desk_->held; });
        desk_->changed.wait(lock, [&] { return !desk_->held; });
        desk_->inPump = false;
    }
    // When the backend owns the clipboard only `own` is reported, as in the real backend;
    // otherwise the other program's content is returned as it was copied.
    LocalContent read() override {
        std::lock_guard lock(desk_->mutex);
        if (desk_->own) {
            LocalContent content;
            content.own = true;
            return content;
        }
        return desk_->other;
    }
    uint64_t writeText(const std::string& utf8) override {
        std::lock_guard lock(desk_->mutex);
        desk_->written = utf8;
        desk_->own = true;
        desk_->published = false;
        desk_->changed.notify_all();
        // Returns the counter right after its own change, as the interface requires.
        return ++desk_->sequence;
    }
    uint64_t publishFiles(FileRenderer render) override {
        std::lock_guard lock(desk_->mutex);
        desk_->render = std::move(render);
        desk_->own = true;
        desk_->published = true;
        desk_->changed.notify_all();
        return ++desk_->sequence;
    }
    bool holdsPublishedFiles() const override {
        std::lock_guard lock(desk_->mutex);
        return desk_->own && desk_->published;
    }
    // Empties the desk only when it still owns a published list. The renderer is dropped in every
    // case, and the counter is returned either way.
    uint64_t withdrawFiles() override {
        std::lock_guard lock(desk_->mutex);
        if (desk_->own && desk_->published) {
            desk_->own = false;
            desk_->published = false;
            desk_->other = {};
            ++desk_->sequence;
        }
        desk_->render = nullptr;
        desk_->changed.notify_all();
        return desk_->sequence;
    }

private:
    std::shared_ptr<Desk> desk_;
};

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (data_ / "share").c_str(), 1);
        desk_->copyText("copied before the session");
    }
    void TearDown() override {
        // The clipboard is destroyed first, so its threads are gone before the environment and the
        // desk they use.
        clipboard_.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    void start(bool noLocalClipboard = false) {
        ClipboardOptions options;
        options.noLocalClipboard = noLocalClipboard;
        options.openBackend = [this]() -> std::unique_ptr<ClipboardBackend> {
            // Counts how often the clipboard opens its backend.
            ++opened_;
            return std::make_unique<FakeBackend>(desk_);
        };
        options.sessionFolder = [this] { return session_.path(); };
        clipboard_ = std::make_unique<Clipboard>(state_, std::move(options));
    }

    // Only the text messages, in the order they were sent.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Sent& s : outbox_.all()) {
            if (s.type == DataType::kClipboardText)
                out.push_back(s.payload);
        }
        return out;
    }

    qb::testing::TempFolder data_;
    qb::testing::TempFolder session_;
    Outbox outbox_;
    std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
    std::shared_ptr<ClipboardState> state_ = std::make_shared<ClipboardState>(outbox_.sender());
    std::atomic<int> opened_{0};
    std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(ClipboardTest, SendsOnlyLaterCopiesAndNeverEchoesItsOwnWrites) {
    start();
    desk_->copyText("copied during the session");
    // The copy made before the session is not sent; the copy made now is the first message.
    ASSERT_TRUE(outbox_.waitFor(1));

    clipboard_->textReceived("from the viewer ✓");
    // The viewer's text is written to the local clipboard. That write raises the counter but is
    // not sent back.
    ASSERT_TRUE(desk_->waitFor([&] { return desk_->written == "from the viewer ✓"; }));
    // Copying the same text again is a change of its own.
    desk_->copyText("copied during the session");
    ASSERT_TRUE(outbox_.waitFor(2));
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"copied during the session", "copied during the session"}));
    // One backend serves the whole session.
    EXPECT_EQ(opened_.load(), 1);

    // Each of the three inputs must be refused with a throw; a failure prints the input's size.
    for (const std::string& bad :
         {std::string(), std::string("\xC3\x28"), std::string(1048577, 'a')})
        EXPECT_THROW(clipboard_->textReceived(bad), std::runtime_error) << bad.size();
}

TEST_F(ClipboardTest, ALocalCopyAfterTheTextArrivedWins) {
    start();
    {
        // Hold the clipboard thread in its wait, so the text's task is still queued.
        std::unique_lock lock(desk_->mutex);
        // Waits until the clipboard thread is in pump() before holding it there.
        desk_->changed.wait(lock, [&] { return desk_->inPump; });
        desk_->held = true;
    }
    clipboard_->textReceived("from the viewer");
    // This copy is counted after the text arrived but before the text's task runs.
    desk_->copyText("the local user's copy");
    {
        std::lock_guard lock(desk_->mutex);
        desk_->held = false;
        desk_->changed.notify_all();
    }
    ASSERT_TRUE(outbox_.waitFor(1));
    // Only the local copy is sent, and the viewer's text is never written.
    EXPECT_EQ(texts(), std::vector<std::string>{"the local user's copy"});
    EXPECT_EQ(desk_->written, "");
}

TEST_F(ClipboardTest, WithoutTheLocalClipboardNothingIsReadOrWritten) {
    start(/*noLocalClipboard=*/true);
    // Even when the viewer accepts files, no offer is made from the local clipboard.
    state_->peerAcceptsFiles = true;
    clipboard_->textReceived("from the viewer");
    desk_->copyText("a local copy");
    const std::string id = newGuidText();
    clipboard_->offerReceived(
        id, parseJson("{\"Id\":\"" + id +
                      "\",\"Entries\":[{\"Name\":\"a\",\"Directory\":false,\"Length\":1,"
                      "\"LastWriteUtcTicks\":638000000000000000}]}"));
    // The protocol is still answered: the offer is the current one, and its clear withdraws it.
    EXPECT_TRUE(state_->isCurrentRemoteOffer(id));
    clipboard_->clearReceived(id);
    EXPECT_FALSE(state_->isCurrentRemoteOffer(id));
    clipboard_.reset();
    // The backend was never opened, nothing went to the viewer, and nothing was written to the
    // desk.
    EXPECT_EQ(opened_.load(), 0);
    EXPECT_TRUE(outbox_.all().empty());
    EXPECT_EQ(desk_->written, "");
}

TEST_F(ClipboardTest, FileCopiesAreOfferedOnlyToAViewerThatTakesThemAndWithdrawnOnTheNext) {
    qb::testing::TempFolder files;
    files.write("a.txt", "abc");
    LocalContent list;
    list.files = std::vector<std::string>{files / "a.txt"};
    start();
    // Before the viewer accepts files nothing is sent for a file copy.
    desk_->copy(list);
    desk_->copyText("text");
    ASSERT_TRUE(outbox_.waitFor(1));
    state_->peerAcceptsFiles = true;
    desk_->copy(list);
    ASSERT_TRUE(outbox_.waitFor(2));
    // Index 1, because index 0 is the text sent above.
    const Sent offer = outbox_.all()[1];
    ASSERT_EQ(offer.type, DataType::kClipboardOffer);
    const ClipOffer parsed = parseOffer(parseJson(offer.payload));
    EXPECT_EQ(parsed.id, offer.id);
    ASSERT_EQ(parsed.entries.size(), 1u);
    // The entry is named by the file's base name, not by its full path.
    EXPECT_EQ(parsed.entries[0].name, "a.txt");
    // The next copy withdraws it before sending the new content.
    desk_->copyText("text again");
    ASSERT_TRUE(outbox_.waitFor(4));
    const std::vector<Sent> sent = outbox_.all();
    // The clear carries the withdrawn offer's Id and is sent before the new text.
    EXPECT_EQ(sent[2].type, DataType::kClipboardClear);
    EXPECT_EQ(sent[2].id, offer.id);
    EXPECT_EQ(sent[3].payload, "text again");
}

// Answers range requests from a file's bytes like a viewer; `corrupt` spoils the hash.
void answerRanges(Outbox& outbox, ClipboardState& state, const std::string& bytes,
                  std::atomic<int>& requests, bool corrupt = false) {
    // Answers at once on the sending thread by handing the state a response under the request's
    // message Id. The bytes are captured by value, but the state and the counter by reference, so
    // both must outlive the clipboard's sends. A later call replaces the earlier answer.
    outbox.answer = [&state, bytes, &requests, corrupt](const Sent& message) {
        if (message.type != DataType::kClipboardRangeRequest)
            return;
        ++requests;
        const Json request = parseJson(message.payload);
        const auto offset = static_cast<size_t>(integer(member(request, "Offset")));
        const auto count = static_cast<size_t>(integer(member(request, "Count")));
        // substr stops at the end of the data, so a count that runs past the end gives a shorter
        // block.
        const std::string block = bytes.substr(offset, count);
        Bytes hash = sha256(asBytes(block));
        // Flips the lowest bit of the first hash byte, so the hash no longer matches the bytes.
        if (corrupt)
            hash[0] ^= 1;
        state.responseReceived(message.id,
                               parseJson(JsonWriter()
                                             .str("OfferId", member(request, "OfferId").text)
                                             .num("Index", integer(member(request, "Index")))
                                             .num("Offset", static_cast<int64_t>(offset))
                                             .str("Bytes", base64Encode(asBytes(block)))
                                             .str("Hash", base64Encode(hash))
                                             .flag("Failed", false)
                                             .done()));
    };
}

// Installs a viewer offer directly, without offerReceived. Entry 0 is a folder and entry 1 is a
// file inside it, whose name uses a backslash; both carry the same time stamp.
std::shared_ptr<const ClipOffer> remoteOffer(ClipboardState& state, uint64_t length) {
    auto offer = std::make_shared<ClipOffer>();
    offer->id = newGuidText();
    offer->entries.push_back({"docs", true, 0, 638000000000000000, ""});
    offer->entries.push_back({"docs\\big.bin", false, length, 638000000000000000, ""});
    std::lock_guard lock(state.mutex);
    state.remoteOffer = offer;
    return offer;
}

TEST_F(ClipboardTest, AViewersOfferIsFetchedOnlyWhenPasted) {
    // The bytes are not all alike, so the comparison below checks content and not only length.
    std::string bytes(150000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    std::atomic<int> requests{0};
    answerRanges(outbox_, *state_, bytes, requests);
    start();
    state_->peerAcceptsFiles = true;
    const std::string id = newGuidText();
    clipboard_->offerReceived(
        id, parseJson("{\"Id\":\"" + id +
                      "\",\"Entries\":[{\"Name\":\"docs\",\"Directory\":true,\"Length\":0,"
                      "\"LastWriteUtcTicks\":638000000000000000},{\"Name\":\"docs\\\\big.bin\","
                      "\"Directory\":false,\"Length\":150000,\"LastWriteUtcTicks\":"
                      "638000000000000000}]}"));
    // Publishing is enough to put the list on the desk; no range has been requested yet.
    ASSERT_TRUE(desk_->waitFor([&] { return desk_->published; }));
    EXPECT_EQ(requests.load(), 0);
    ClipboardBackend::FileRenderer render;
    {
        std::lock_guard lock(desk_->mutex);
        render = desk_->render;
    }
    // Calling the renderer, as a local paste would, fetches the file. The list holds only the
    // top-level folder, placed under clipboard-<Id> in the session folder.
    const std::vector<std::string> paths = render();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], session_ / ("clipboard-" + id + "/docs"));
    std::ifstream in(paths[0] + "/big.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    // Fetching the 150000 bytes took three requests, one for each block.
    EXPECT_EQ(requests.load(), 3);

    // Withdrawn by the viewer: the clipboard gives the list up.
    clipboard_->clearReceived(id);
    // The viewer's clear takes the published list off the desk.
    EXPECT_TRUE(desk_->waitFor([&] { return !desk_->published; }));
}

TEST_F(ClipboardTest, FetchesBlocksOnceAndChecksThem) {
    // A manual clock: no time passes unless the test advances it.
    ManualClock clock;
    const std::string bytes(70000, 'q');
    const auto offer = remoteOffer(*state_, bytes.size());
    std::atomic<int> requests{0};
    answerRanges(outbox_, *state_, bytes, requests);
    // Two small reads in one block cost one request; the block's end is the file's end.
    EXPECT_EQ(readRemoteRange(*state_, *offer, 1, 0, 100, clock).size(), 100u);
    EXPECT_EQ(readRemoteRange(*state_, *offer, 1, 100, 100, clock).size(), 100u);
    EXPECT_EQ(requests.load(), 1);
    // 69990 lies outside the cached block, so a second request is made; reading 10 bytes there
    // ends exactly at the file's end, 70000.
    EXPECT_EQ(readRemoteRange(*state_, *offer, 1, 69990, 10, clock).size(), 10u);
    EXPECT_EQ(requests.load(), 2);
    // Reading one byte past 70000 is refused, and so is reading entry 0, which is a folder.
    EXPECT_THROW(readRemoteRange(*state_, *offer, 1, 69990, 11, clock), std::runtime_error);
    EXPECT_THROW(readRemoteRange(*state_, *offer, 0, 0, 1, clock), std::runtime_error);

    // A block whose hash does not match its bytes.
    answerRanges(outbox_, *state_, bytes, requests, /*corrupt=*/true);
    try {
        // With the spoiled hash, the read must fail with the verification error instead of
        // returning the bytes.
        readRemoteRange(*state_, *offer, 1, 65536, 10, clock);
        ADD_FAILURE() << "a corrupt block was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kClipboardBlockVerificationFailed);
    }
}

TEST_F(ClipboardTest, AFetchEndsOnTimeoutAndOnWithdrawal) {
    ManualClock clock;
    const auto offer = remoteOffer(*state_, 1000);
    std::string failure;
    std::thread reader([&] {
        try {
            // No answer is set on the outbox, so this request is never answered.
            readRemoteRange(*state_, *offer, 1, 0, 10, clock);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    });
    ASSERT_TRUE(outbox_.waitFor(1));
    // Waits until the request was sent and the reader is waiting on the clock, then moves the
    // clock forward by the whole fetch timeout.
    while (clock.waiters() == 0)
        std::this_thread::yield();
    clock.advance(kClipboardFetchTimeoutMs);
    reader.join();
    EXPECT_EQ(failure, kClipboardReadTimedOut);

    std::thread second([&] {
        try {
            readRemoteRange(*state_, *offer, 1, 0, 10, clock);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    });
    ASSERT_TRUE(outbox_.waitFor(2));
    {
        // Clears the remote offer and the range fields and wakes the waiting fetch, as stop() does
        // for these fields.
        std::lock_guard lock(state_->mutex);
        state_->remoteOffer.reset();
        state_->clearRangeLocked();
        state_->changed.notify_all();
    }
    second.join();
    // A fetch whose offer has gone fails with the expiry error, not with the timeout.
    EXPECT_EQ(failure, kClipboardOfferExpired);
}

TEST_F(ClipboardTest, ServesTheHostsFilesWhileTheyAreUnchanged) {
    qb::testing::TempFolder files;
    // Multiplying the index by 13 spreads varied byte values through the file.
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 13);
    files.write("a.bin", bytes);
    files.mkdir("dir");
    // A flag that stays false throughout the test.
    const std::atomic<bool> never{false};
    auto offer = std::make_shared<ClipOffer>(buildOffer({files / "a.bin", files / "dir"}, never));
    state_->localOffer = offer;
    state_->peerAcceptsFiles = true;
    // Sends one request under a fresh message Id and returns the single answer it produced.
    const auto ask = [&](const std::string& offerId, int64_t index, int64_t offset,
                         int64_t count) -> Json {
        const size_t before = outbox_.all().size();
        serveRangeRequest(*state_, newGuidText(),
                          parseJson(JsonWriter()
                                        .str("OfferId", offerId)
                                        .num("Index", index)
                                        .num("Offset", offset)
                                        .num("Count", count)
                                        .done()));
        EXPECT_EQ(outbox_.all().size(), before + 1);
        return parseJson(outbox_.all().back().payload);
    };
    // Asks for the last 10 bytes of the file: 69990 + 10 = 70000.
    const Json last = ask(offer->id, 0, 69990, 10);
    EXPECT_EQ(member(last, "Failed").text, "false");
    EXPECT_EQ(asText(base64Decode(member(last, "Bytes").text, 10)), bytes.substr(69990));
    EXPECT_EQ(base64Decode(member(last, "Hash").text, 32), sha256(asBytes(bytes.substr(69990))));
    struct Refused {
        const char* what;
        std::string offerId;
        int64_t index, offset, count;
    } refused[] = {
        {"past the end", offer->id, 0, 69990, 11}, {"no bytes", offer->id, 0, 0, 0},
        {"above a block", offer->id, 0, 0, 65537}, {"a folder", offer->id, 1, 0, 1},
        {"no such entry", offer->id, 2, 0, 1},     {"another offer", newGuidText(), 0, 0, 1},
    };
    // Every refusal is an answer with Failed set to true and no bytes, not a throw.
    for (const Refused& r : refused) {
        const Json answer = ask(r.offerId, r.index, r.offset, r.count);
        EXPECT_EQ(member(answer, "Failed").text, "true") << r.what;
        EXPECT_EQ(member(answer, "Bytes").text, "") << r.what;
    }
    // A request that lacks Index, Offset and Count throws instead of being answered.
    EXPECT_THROW(serveRangeRequest(*state_, newGuidText(), parseJson("{\"OfferId\":\"x\"}")),
                 std::runtime_error);
    // Edited after the copy, or replaced by a link: no longer the offered file.
    files.write("a.bin", bytes + "!");
    // One byte was appended after the offer was built, so the file is no longer served.
    EXPECT_EQ(member(ask(offer->id, 0, 0, 10), "Failed").text, "true");
    files.write("a.bin", bytes);
    ::unlink((files / "a.bin").c_str());
    files.write("elsewhere", bytes);
    files.symlink(files / "elsewhere", "a.bin");
    // The bytes are the same again, but a symbolic link now stands at the path, and the request is
    // refused too.
    EXPECT_EQ(member(ask(offer->id, 0, 0, 10), "Failed").text, "true");
}

}  // namespace
}  // namespace qb::clipboard

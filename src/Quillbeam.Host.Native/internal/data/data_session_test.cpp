#include "data/data_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "failure_message.h"
#include "temp_folder.h"

namespace qb::data {
namespace {

using namespace std::chrono_literals;
using qb::testing::failureOf;

// Channel 3 as a recorder: every sent frame and every confirmed token.
class FakeLink : public DataLink {
public:
    // usable_ is public and atomic so a test can switch the link off while the worker is reading
    // it (see the silent link below).
    bool usable() const override { return usable_.load(); }
    void send(ByteView frame) override {
        std::lock_guard lock(mutex_);
        // Stores a copy of the bytes, so the recording does not depend on the sender's buffer.
        frames_.emplace_back(frame.begin(), frame.end());
        // Wakes awaitFrame and awaitConfirmed, which re-check their predicates against the whole
        // record.
        changed_.notify_all();
    }
    void confirm(uint64_t token) override {
        std::lock_guard lock(mutex_);
        confirmed_.push_back(token);
        changed_.notify_all();
    }

    // The sent frame with this ID; fails the test when none comes within 10 s.
    Bytes awaitFrame(const std::string& id) {
        std::unique_lock lock(mutex_);
        Bytes found;
        // Each wakeup parses every recorded frame again and matches on the GUID text of its ID. On
        // a timeout `found` stays empty and only the EXPECT records the failure, so the test
        // carries on with an empty frame.
        const bool seen = changed_.wait_for(lock, 10s, [&] {
            for (const Bytes& frame : frames_) {
                if (guidText(parseDataFrame(frame).id) == id) {
                    found = frame;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << "no answer for " << id;
        return found;
    }
    // Returns false on a timeout instead of failing, so callers wrap it in EXPECT_TRUE.
    bool awaitConfirmed(uint64_t token) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::find(confirmed_.begin(), confirmed_.end(), token) != confirmed_.end();
        });
    }
    std::vector<Bytes> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<uint64_t> confirmed() {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }

    std::atomic<bool> usable_{true};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> frames_;
    std::vector<uint64_t> confirmed_;
};

constexpr uint32_t kFiles = kDataCapabilityFiles;
constexpr uint32_t kClipboard = kDataCapabilityClipboard;

class DataSessionTest : public ::testing::Test {
protected:
    // Only the capability word and the information provider are set; search, media and clipboard
    // handlers stay empty.
    std::unique_ptr<DataSession> make(uint32_t capabilities,
                                      std::function<std::string()> information = {}) {
        DataSessionOptions options;
        options.capabilities = capabilities;
        options.informationProvider = std::move(information);
        return std::make_unique<DataSession>(std::move(options));
    }
    // A viewer frame with the next sequence; returns its ID.
    std::string feed(DataSession& session, DataType type, std::string_view payload,
                     uint64_t token = 0) {
        // A fresh GUID per frame, and sequence_ is pre-incremented, so the first frame carries 1
        // and later ones rise strictly, as receive() requires. sequence_ is shared by all sessions
        // in one test, so a second session's first frame can start above 1, which receive()
        // accepts.
        const std::string id = newGuidText();
        session.receive(buildDataFrame(type, guidBytes(id), ++sequence_, asBytes(payload)), token);
        return id;
    }
    static std::string payloadOf(const Bytes& frame) {
        return std::string(asText(parseDataFrame(frame).payload));
    }

    // Every session in a test records into this one fake; awaitFrame still finds the right answer
    // because each fed frame has a unique ID.
    std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
    uint64_t sequence_ = 0;
};

TEST_F(DataSessionTest, AnnouncesCapabilitiesInOrder) {
    const auto session = make(kFiles | kClipboard);
    session->start(link_);
    const std::string id = feed(*session, DataType::kListRequest, "{\"Path\":\"/\"}");
    link_->awaitFrame(id);
    const std::vector<Bytes> frames = link_->frames();
    // At least three frames: the two announcements plus the list answer.
    ASSERT_GE(frames.size(), 3u);
    const std::string tail =
        ",\"Entries\":[],\"Error\":null,\"Offset\":0,\"HasPrevious\":false,"
        "\"HasMore\":false}";
    EXPECT_EQ(payloadOf(frames[0]), "{\"Path\":\"quillbeam://capabilities/file-ranges-v1\"" + tail);
    EXPECT_EQ(payloadOf(frames[1]),
              "{\"Path\":\"quillbeam://capabilities/clipboard-files-v1\"" + tail);
    // Every sent frame, announcements included, is numbered consecutively from 1 in the order it
    // reached the link.
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(parseDataFrame(frames[i]).sequence, i + 1);
}

// The session is never started; receive() validates on its own. Sequence 0 is invalid, 5 is
// accepted (empty failure text means nothing was thrown), then 5 again and 4 are replays.
// ClipboardText needs the clipboard bit, and ClipboardOffer is refused by sessions holding only
// one of the two bits.
TEST_F(DataSessionTest, ReceiveRefusals) {
    const auto filesOnly = make(kFiles);
    const auto frame = [](DataType type, uint64_t sequence, std::string_view payload) {
        return buildDataFrame(type, newGuid(), sequence, asBytes(payload));
    };
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kListRequest, 0, "{}"), 0); }),
              kInvalidProtocolData);
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kListRequest, 5, "{}"), 0); }),
              "");
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kListRequest, 5, "{}"), 0); }),
              kDataReplayRejected);
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kListRequest, 4, "{}"), 0); }),
              kDataReplayRejected);
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kClipboardText, 6, "x"), 0); }),
              kDataCapabilityDenied);
    EXPECT_EQ(failureOf([&] { filesOnly->receive(frame(DataType::kClipboardOffer, 7, "{}"), 0); }),
              kDataCapabilityDenied);
    const auto clipboardOnly = make(kClipboard);
    EXPECT_EQ(failureOf([&] { clipboardOnly->receive(frame(DataType::kListRequest, 1, "{}"), 0); }),
              kDataCapabilityDenied);
    EXPECT_EQ(
        failureOf([&] { clipboardOnly->receive(frame(DataType::kClipboardOffer, 2, "{}"), 0); }),
        kDataCapabilityDenied);
    EXPECT_EQ(
        failureOf([&] { clipboardOnly->receive(frame(DataType::kClipboardText, 3, "x"), 0); }), "");
}

// Nothing drains these unstarted queues. By count, 512 messages fit and the 513th is refused.
TEST_F(DataSessionTest, QueueLimitsWhileTheWorkerIsBusy) {
    // Not started: nothing takes messages off the queue.
    const auto byCount = make(kFiles);
    for (size_t i = 0; i < DataSession::kMaxQueuedMessages; ++i)
        feed(*byCount, DataType::kListRequest, "{}");
    EXPECT_EQ(failureOf([&] { feed(*byCount, DataType::kListRequest, "{}"); }),
              kDataQueueLimitExceeded);

    const auto byBytes = make(kFiles);
    const std::string chunk(65536, 'x');
    // 16777216 / 65536 = 256 chunks fill the byte limit exactly; 256 messages is far below the
    // count limit, so the one extra byte is what triggers the refusal.
    for (size_t i = 0; i < DataSession::kMaxQueuedBytes / chunk.size(); ++i)
        feed(*byBytes, DataType::kUploadData, chunk);
    EXPECT_EQ(failureOf([&] { feed(*byBytes, DataType::kUploadData, "x"); }),
              kDataQueueLimitExceeded);
}

// Token 10 arrives before start() and is held until start() confirms it. Token 11 is confirmed at
// receipt. The upload with token 12 is answered first and confirmed only after that.
TEST_F(DataSessionTest, UploadDataIsConfirmedOnlyAfterHandling) {
    const auto session = make(kFiles);
    // A frame that arrives while the transport is being published is confirmed by the start.
    feed(*session, DataType::kTransferCancel, "", 10);
    EXPECT_TRUE(link_->confirmed().empty());
    session->start(link_);
    EXPECT_TRUE(link_->awaitConfirmed(10));
    // Everything but upload data is confirmed at receipt.
    feed(*session, DataType::kTransferCancel, "", 11);
    EXPECT_TRUE(link_->awaitConfirmed(11));
    const std::string upload = feed(*session, DataType::kUploadData, "chunk", 12);
    // Of no announced upload: refused through its result, and confirmed after that.
    const Bytes result = link_->awaitFrame(upload);
    EXPECT_EQ(payloadOf(result), "{\"Success\":false,\"Error\":\"Unknown transfer\"}");
    EXPECT_TRUE(link_->awaitConfirmed(12));
}

// file2 and file10 test the listing order. Plain byte order would put "file10" first ('1' < '2'),
// so the listing sorts numerically.
TEST_F(DataSessionTest, RequestsAreAnsweredWithTheirIds) {
    qb::testing::TempFolder folder;
    folder.write("file2", "x");
    folder.write("file10", "y");
    const auto session = make(kFiles, [] { return std::string("{\"ComputerName\":\"h\"}"); });
    session->start(link_);

    const std::string list =
        feed(*session, DataType::kListRequest, "{\"Path\":" + quoteJson(folder.path()) + "}");
    const Bytes listing = link_->awaitFrame(list);
    EXPECT_EQ(parseDataFrame(listing).type, DataType::kListResponse);
    const std::string text = payloadOf(listing);
    EXPECT_LT(text.find("\"file2\""), text.find("\"file10\""));
    // 26 is the length of the expected tail, ",\"SupportsSelection\":true}".
    EXPECT_EQ(text.substr(text.size() - 26), ",\"SupportsSelection\":true}");

    const std::string missing =
        feed(*session, DataType::kListRequest, "{\"Path\":" + quoteJson(folder / "missing") + "}");
    EXPECT_NE(payloadOf(link_->awaitFrame(missing)).find("\"Error\":\"Directory is unavailable\""),
              std::string::npos);

    // A non-string Path gets the OperationResult failure form, not a listing with an Error.
    const std::string badPath = feed(*session, DataType::kListRequest, "{\"Path\":7}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(badPath)),
              "{\"Success\":false,\"Error\":\"Invalid protocol data\"}");

    // A missing source fails with "Source not found"; the Operation 3 request below creates the
    // folder named by SourcePath.
    const std::string remove =
        feed(*session, DataType::kFileOperationRequest,
             "{\"Operation\":2,\"SourcePath\":" + quoteJson(folder / "missing") + "}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(remove)),
              "{\"Success\":false,\"Error\":\"Source not found\"}");
    const std::string create =
        feed(*session, DataType::kFileOperationRequest,
             "{\"Operation\":3,\"SourcePath\":" + quoteJson(folder / "made") + "}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(create)), "{\"Success\":true,\"Error\":null}");
    EXPECT_TRUE(folder.exists("made"));

    // Contract 1 embeds the provider's JSON as Information. Contract 2 gets collection_failed even
    // though the provider works.
    const std::string info = feed(*session, DataType::kInformationRequest, "{\"Contract\":1}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(info)),
              "{\"Information\":{\"ComputerName\":\"h\"},\"Error\":null}");
    const std::string contract2 = feed(*session, DataType::kInformationRequest, "{\"Contract\":2}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(contract2)),
              "{\"Information\":null,\"Error\":\"collection_failed\"}");
}

// A missing provider and a throwing provider get the same answer; the exception text is not passed
// to the viewer.
TEST_F(DataSessionTest, InformationWithoutProviderOrFailingProvider) {
    const auto none = make(kFiles);
    none->start(link_);
    const std::string a = feed(*none, DataType::kInformationRequest, "{}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(a)),
              "{\"Information\":null,\"Error\":\"collection_failed\"}");
    const auto failing =
        make(kFiles, []() -> std::string { throw std::runtime_error("Invalid protocol data"); });
    failing->start(link_);
    const std::string b = feed(*failing, DataType::kInformationRequest, "{}");
    EXPECT_EQ(payloadOf(link_->awaitFrame(b)),
              "{\"Information\":null,\"Error\":\"collection_failed\"}");
}

// The search runs on the worker with the session's stopping flag. A report goes out as it is; a
// bad request or a failed search is answered with the failure form; nothing once stopping.
TEST_F(DataSessionTest, SearchReportFailureFormAndSilenceWhenStopping) {
    std::mutex mutex;
    std::condition_variable changed;
    bool searching = false;
    int calls = 0;
    DataSessionOptions options;
    options.capabilities = kFiles;
    // The fake counts calls under its mutex. Call 1 returns a report, call 2 throws, call 3
    // returns more than 8 MiB (too large for one frame), and call 4 blocks until the stopping flag
    // is set.
    options.networkSearch = [&](const std::atomic<bool>& stopping) -> std::string {
        std::unique_lock lock(mutex);
        ++calls;
        if (calls == 1)
            return "{\"Hosts\":[]}";
        if (calls == 2)
            throw std::runtime_error("Network adapter enumeration failed");
        if (calls == 3) {
            std::string large = "[\"";  // too large for one frame
            large.append(8388608, 'x');
            large += "\"]";
            return large;
        }
        searching = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return stopping.load(); });
        throw std::runtime_error("Network search cancelled");
    };
    auto session = std::make_unique<DataSession>(std::move(options));
    session->start(link_);

    const std::string found = feed(*session, DataType::kSearchRequest, "{\"Contract\":1}");
    const Bytes report = link_->awaitFrame(found);
    EXPECT_EQ(parseDataFrame(report).type, DataType::kSearchResponse);
    EXPECT_EQ(payloadOf(report), "{\"Hosts\":[]}");
    // Contract 2 and "[]" are refused before the search runs. The two "{}" requests reach calls 2
    // and 3, the throw and the oversized report, and both get the failure form.
    for (const char* request : {"{\"Contract\":2}", "[]", "{}", "{}"}) {
        SCOPED_TRACE(request);
        const Json failure = parseJson(
            payloadOf(link_->awaitFrame(feed(*session, DataType::kSearchRequest, request))));
        EXPECT_EQ(text(member(failure, "Error"), 64), "search_failed");
        EXPECT_EQ(serializeJson(member(failure, "Hosts")), "[]");
        EXPECT_EQ(integer(member(failure, "AddressesChecked")), 0);
    }
    EXPECT_EQ(calls, 3);  // the two "{}" searched; the bad requests never reached the search

    // This request reaches call 4, which sets `searching` and waits on the session's flag.
    const std::string stopped = feed(*session, DataType::kSearchRequest, "{}");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return searching; }));
    }
    // stop() cannot wake the fake's own condition variable, so the test notifies it under the
    // mutex for the search to see the flag. The destructor must then join within 5 s, and the
    // stopped request must get no answer.
    session->stop();
    {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
    for (const Bytes& frame : link_->frames())
        EXPECT_NE(guidText(parseDataFrame(frame).id), stopped);
}

// A viewer ListResponse on the clipboard-files path with a non-null Error leaves the flag false; a
// null Error sets it. Because the worker handles messages in order, the answer to the information
// probe proves that the announcement was handled first.
TEST_F(DataSessionTest, PeerClipboardFilesAnnouncement) {
    const std::string announce =
        "{\"Path\":\"quillbeam://capabilities/clipboard-files-v1\",\"Entries\":[],\"Error\":";
    const auto withError = make(kFiles | kClipboard);
    withError->start(link_);
    feed(*withError, DataType::kListResponse, announce + "\"no\"}");
    const std::string probe = feed(*withError, DataType::kInformationRequest, "{}");
    link_->awaitFrame(probe);  // handled in order: the announcement was seen before
    EXPECT_FALSE(withError->peerAcceptsFiles());

    const auto accepted = make(kFiles | kClipboard);
    accepted->start(link_);
    feed(*accepted, DataType::kListResponse, announce + "null}");
    link_->awaitFrame(feed(*accepted, DataType::kInformationRequest, "{}"));
    EXPECT_TRUE(accepted->peerAcceptsFiles());
}

TEST_F(DataSessionTest, StopsOnEmptyFrameAndWhenTheLinkIsGone) {
    const auto session = make(kFiles);
    session->start(link_);
    // An empty frame stops the channel; later frames are dropped without throwing, and sends are
    // refused.
    session->receive({}, 0);
    EXPECT_TRUE(session->stopping());
    // Frames after the stop are ignored, sends refused.
    EXPECT_EQ(failureOf([&] { feed(*session, DataType::kListRequest, "{}"); }), "");
    EXPECT_EQ(failureOf([&] { session->sendResult(newGuidText(), std::nullopt); }),
              kInvalidProtocolData);

    // A link that is no longer usable: the answer cannot go out and the channel stops.
    auto silent = std::make_shared<FakeLink>();
    const auto second = make(kFiles);
    second->start(silent);
    // Once the link is unusable, the information answer cannot go out and the session stops
    // itself. The test polls every 5 ms for up to 10 s.
    silent->usable_.store(false);
    feed(*second, DataType::kInformationRequest, "{}");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!second->stopping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(second->stopping());
}

TEST_F(DataSessionTest, TemporaryFolderLivesAsLongAsTheSession) {
    qb::testing::TempFolder base;
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    std::string folder;
    {
        const auto session = make(kFiles);
        session->start(link_);
        link_->awaitFrame(feed(*session, DataType::kInformationRequest, "{}"));
        folder = session->temporaryFolder();
        EXPECT_EQ(folder.rfind(base.path() + "/Quillbeam/native-", 0), 0u) << folder;
        struct stat info {};
        EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    }
    struct stat info {};
    // After the session is destroyed, stat fails, so the folder went with it. TMPDIR is then
    // restored or unset.
    EXPECT_NE(::stat(folder.c_str(), &info), 0);
    if (previous != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qb::data

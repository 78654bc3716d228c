/*
 * Tests UploadReceiver end to end, with temporary folders for the staging folder and the
 * destination and a reply function that queues every reply for the test to wait on. The test
 * thread plays the data channel's worker and calls start, data, finish, cancel and drop itself,
 * while commits run on the receiver's commit thread; awaitReply is the bridge between the two.
 * Cases cover conflict policies, refusals, the active-upload limit and cancellation, ordered
 * archive batches, hostile archives and selection archives. Most cases also check that staging and
 * destination hold nothing beyond what was committed.
 */
#include "transfers/upload_receiver.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "core/guid.h"
#include "crypto/crypto.h"
#include "files/file_guard.h"
#include "temp_folder.h"
#include "transfers/upload_request.h"
#include "transfers/zip_archive.h"

namespace qb::transfers {
namespace {

using qb::testing::TempFolder;

// Returns what() of the std::exception the action throws, or "" when it returns normally; other
// exception types pass through uncaught.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Sorted so comparisons with expected vectors don't depend on readdir order; a folder that cannot
// be opened yields an empty list, so a missing folder and an empty one compare alike.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the whole file as bytes; a missing file gives "".
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UploadReceiverTest : public ::testing::Test {
protected:
    // The reply function runs on the commit thread; it records the failure text, or "" for
    // success, and wakes any awaitReply.
    UploadReceiverTest()
        : receiver_([this] { return staging_.path(); },
                    [this](const std::string& id, const std::optional<std::string>& failure) {
                        std::lock_guard lock(mutex_);
                        replies_.emplace_back(id, failure.value_or(""));
                        changed_.notify_all();
                    }) {}

    // The reply to `id` ("" for success), or "none" when none came.
    std::string awaitReply(const std::string& id) {
        std::unique_lock lock(mutex_);
        std::string out = "none";
        // The predicate erases the matching reply, so a later wait for a reused ID sees only a
        // newer reply; after 30 seconds without one the result stays "none".
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (auto it = replies_.begin(); it != replies_.end(); ++it) {
                if (it->first == id) {
                    out = it->second;
                    replies_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return out;
    }

    // The destination is the "in" subfolder, which does not exist beforehand: the first test reads
    // a file from it after a commit, and the refusal tests check that it never appears.
    UploadRequest fileRequest(const std::string& name, size_t size, uint32_t policy = 0) {
        UploadRequest request;
        request.fileName = name;
        request.length = size;
        request.destination = destination_ / "in";
        request.policy = policy;
        return request;
    }

    // Sends a whole upload; the first failure thrown on the worker's side, or "".
    std::string send(const std::string& id, const UploadRequest& request, const std::string& bytes,
                     std::optional<Bytes> digest = std::nullopt) {
        return failureOf([&] {
            receiver_.start(id, uploadStartJson(request, true));
            // Sends 64 KiB chunks; empty bytes produce no data() call at all.
            for (size_t at = 0; at < bytes.size(); at += 65536)
                receiver_.data(id, asBytes(std::string_view(bytes).substr(at, 65536)));
            // Defaults to the real SHA-256 of the bytes; a given digest lets a case announce a
            // wrong one. Only failures thrown on this side are returned, while the commit's
            // outcome arrives later through the reply.
            const Bytes hash = digest.value_or(sha256(asBytes(bytes)));
            receiver_.finish(id, hash);
        });
    }

    // Sends a local file as the upload `request` describes it.
    std::string sendFile(const std::string& id, const UploadRequest& request,
                         const std::string& path) {
        return send(id, request, fileText(path));
    }

    TempFolder staging_;
    TempFolder destination_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::string>> replies_;
    // Declared after the folders, mutex, condition and reply queue, so it is destroyed first; its
    // destructor stops and joins the commit thread before anything the reply function touches goes
    // away.
    UploadReceiver receiver_;
};

// The cases run in order against the same folder, so each one sees what the earlier ones left:
// policy 3 adds "report (1).pdf" beside the original, and that copy is still there when policy 2
// overwrites report.pdf with "other".
TEST_F(UploadReceiverTest, SingleFilesUnderEachConflictPolicy) {
    const std::string id = newGuidText();
    ASSERT_EQ(send(id, fileRequest("report.pdf", 5), "first"), "");
    EXPECT_EQ(awaitReply(id), "");
    EXPECT_EQ(destination_.read("in/report.pdf"), "first");

    struct Case {
        uint32_t policy;
        const char* reply;
        std::vector<std::string> names;
        const char* content;  // of report.pdf afterwards
    } cases[] = {
        {0, "Target already exists", {"report.pdf"}, "first"},
        {1, "", {"report.pdf"}, "first"},
        {3, "", {"report (1).pdf", "report.pdf"}, "first"},
        {2, "", {"report (1).pdf", "report.pdf"}, "other"},
    };
    for (const Case& c : cases) {
        const std::string upload = newGuidText();
        ASSERT_EQ(send(upload, fileRequest("report.pdf", 5, c.policy), "other"), "");
        EXPECT_EQ(awaitReply(upload), c.reply) << c.policy;
        EXPECT_EQ(names(destination_ / "in"), c.names) << c.policy;
        EXPECT_EQ(destination_.read("in/report.pdf"), c.content) << c.policy;
    }
    // Every staging file is gone, including the one of the refused upload.
    EXPECT_TRUE(names(staging_.path()).empty());
}

// The link case names a destination whose path passes through a symbolic link to "real"; the test
// checks that nothing is written inside "real" through it.
TEST_F(UploadReceiverTest, RefusalsLeaveNothingBehind) {
    destination_.mkdir("real");
    destination_.symlink(destination_ / "real", "link");
    UploadRequest noDestination = fileRequest("a.txt", 3);
    noDestination.destination.clear();
    UploadRequest relative = fileRequest("a.txt", 3);
    relative.destination = "relative/folder";
    UploadRequest throughLink = fileRequest("a.txt", 3);
    throughLink.destination = destination_ / "link/in";
    UploadRequest badName = fileRequest("a:b", 3);
    struct Case {
        const char* what;
        UploadRequest request;
        std::string bytes;
        std::optional<Bytes> digest;
        const char* expected;
    } cases[] = {
        {"no destination", noDestination, "abc", std::nullopt, kChooseDestination},
        {"relative", relative, "abc", std::nullopt, "A local absolute path is required"},
        {"through a link", throughLink, "abc", std::nullopt,
         "Links and junctions are not supported"},
        {"bad name", badName, "abc", std::nullopt, "Invalid file name"},
        {"too long", fileRequest("a.txt", 3), "abcd", std::nullopt, kFileExceedsAnnouncedSize},
        {"short", fileRequest("a.txt", 3), "ab", std::nullopt, kHashOrSizeMismatch},
        {"wrong digest", fileRequest("a.txt", 3), "abc", Bytes(32, 0), kHashOrSizeMismatch},
    };
    for (const Case& c : cases) {
        const std::string id = newGuidText();
        EXPECT_EQ(send(id, c.request, c.bytes, c.digest), c.expected) << c.what;
        // Drops each upload the way the caller must after a thrown failure, so no upload stays
        // active and no staging file remains for the checks below.
        receiver_.drop(id);
    }
    // Announcement JSON that fails to parse as an upload request is refused by start() itself.
    EXPECT_EQ(
        failureOf([&] { receiver_.start(newGuidText(), "{\"FileName\":\"a\",\"Length\":0}"); }),
        "Invalid protocol data");
    // data() for an ID that was never started.
    EXPECT_EQ(failureOf([&] { receiver_.data(newGuidText(), asBytes("x")); }), kUnknownTransfer);
    EXPECT_EQ(receiver_.activeUploads(), 0u);
    EXPECT_TRUE(names(staging_.path()).empty());
    EXPECT_FALSE(destination_.exists("in"));
    EXPECT_TRUE(names(destination_ / "real").empty());
}

TEST_F(UploadReceiverTest, ActiveUploadLimitAndCancellation) {
    std::vector<std::string> ids;
    // Fills every active slot; each start creates one staging file, which the count below
    // confirms.
    for (size_t i = 0; i < kMaxActiveUploads; ++i) {
        ids.push_back(newGuidText());
        std::string name = "f";  // in steps: GCC 12 -O3 misreads "f" + s with -Wrestrict
        name += std::to_string(i);
        receiver_.start(ids.back(), uploadStartJson(fileRequest(name, 4), true));
    }
    EXPECT_EQ(failureOf([&] {
                  receiver_.start(newGuidText(), uploadStartJson(fileRequest("g", 4), true));
              }),
              kTooManyActiveTransfers);
    // With the table full, restarting an ID that is already active also fails with the limit
    // error.
    EXPECT_EQ(
        failureOf([&] { receiver_.start(ids[0], uploadStartJson(fileRequest("g", 4), true)); }),
        kTooManyActiveTransfers);
    EXPECT_EQ(names(staging_.path()).size(), kMaxActiveUploads);
    // markCancelled makes the next data() throw while the upload stays registered; only cancel()
    // removes it, after which the ID is unknown.
    for (const std::string& id : ids) {
        receiver_.data(id, asBytes("ab"));
        receiver_.markCancelled(id);
        EXPECT_EQ(failureOf([&] { receiver_.data(id, asBytes("cd")); }), "Transfer cancelled");
        receiver_.cancel(id);
        EXPECT_EQ(failureOf([&] { receiver_.data(id, asBytes("cd")); }), kUnknownTransfer);
    }
    EXPECT_TRUE(names(staging_.path()).empty());
    EXPECT_FALSE(destination_.exists("in"));
}

// Takes the root name and original length from the built item; `length` is the size of the archive
// file, which the caller passes.
UploadRequest archiveRequest(const TransferItem& item, const std::string& destination,
                             uint64_t length) {
    UploadRequest request;
    request.fileName = item.fileName;
    request.length = length;
    request.destination = destination;
    request.archive = true;
    request.rootName = item.rootName;
    request.originalLength = item.originalLength;
    return request;
}

// Four 30000-byte files with a 50000-byte part limit; the ASSERT pins the result at four parts,
// all under one batch ID, indexed 0 to 3.
TEST_F(UploadReceiverTest, FolderBatchArrivesWholeAndInOrder) {
    TempFolder source;
    TempFolder temp;
    source.mkdir("Photos");
    source.mkdir("Photos/empty");
    for (int i = 0; i < 4; ++i) {
        std::string name = "Photos/p";
        name += std::to_string(i);
        name += ".raw";
        source.write(name, std::string(30000, static_cast<char>('a' + i)));
    }
    BuildOptions options;
    options.partLimit = 50000;
    const std::vector<TransferItem> items = buildItems(source / "Photos", temp.path(), options);
    ASSERT_EQ(items.size(), 4u);
    const std::string batch = newGuidText();
    const std::string id = newGuidText();
    std::vector<UploadRequest> parts;
    for (size_t i = 0; i < items.size(); ++i) {
        UploadRequest part =
            archiveRequest(items[i], destination_ / "in", fileText(items[i].path).size());
        part.batchId = batch;
        part.partIndex = i;
        part.partCount = items.size();
        parts.push_back(part);
    }
    // Part 1 of an unknown batch, then part 1 before part 0 has finished.
    EXPECT_EQ(failureOf([&] { receiver_.start(id, uploadStartJson(parts[1], true)); }),
              kPreviousPartMissing);
    // Part 0 is started but never finished, so part 1 under another ID fails as a mismatch and not
    // as a missing previous part.
    receiver_.start(id, uploadStartJson(parts[0], true));
    EXPECT_EQ(failureOf([&] { receiver_.start(newGuidText(), uploadStartJson(parts[1], true)); }),
              kBatchMetadataMismatch);
    // Cancelling drops part 0 and fails the batch; nothing reaches the destination.
    receiver_.cancel(id);
    EXPECT_EQ(names(destination_ / "in"), std::vector<std::string>{});

    // The parts go one after another under the same ID, which is free again after the cancel, and
    // a single reply is awaited once the last part is in.
    for (size_t i = 0; i < items.size(); ++i)
        ASSERT_EQ(sendFile(id, parts[i], items[i].path), "") << i;
    EXPECT_EQ(awaitReply(id), "");
    EXPECT_EQ(names(destination_ / "in"), std::vector<std::string>{"Photos"});
    EXPECT_EQ(names(destination_ / "in/Photos"),
              (std::vector<std::string>{"empty", "p0.raw", "p1.raw", "p2.raw", "p3.raw"}));
    EXPECT_EQ(fileText(destination_ / "in/Photos/p2.raw"), std::string(30000, 'c'));

    // A batch announced with one byte more than its parts hold fails at the last part.
    const std::string lying = newGuidText();
    const std::string batch2 = newGuidText();
    for (size_t i = 0; i < items.size(); ++i) {
        UploadRequest part = parts[i];
        part.batchId = batch2;
        // Every part announces one byte more than it holds and uses policy 3, so the existing
        // Photos folder cannot be why the batch fails; the failure comes at the last part, and
        // Photos is still the only entry afterwards.
        part.originalLength += 1;
        part.policy = 3;
        ASSERT_EQ(sendFile(lying, part, items[i].path), "") << i;
    }
    EXPECT_EQ(awaitReply(lying), kBatchSizeMismatch);
    EXPECT_EQ(names(destination_ / "in"), std::vector<std::string>{"Photos"});
    EXPECT_TRUE(names(staging_.path()).empty());
}

TEST_F(UploadReceiverTest, HostileArchiveUploadLeavesNoStagingFolder) {
    TempFolder work;
    work.mkdir("R");
    work.write("R/file", "0123456789");
    TempFolder temp;
    // One archive of folder R holding a 10-byte file.
    const std::vector<TransferItem> items = buildItems(work / "R", temp.path(), {});
    ASSERT_EQ(items.size(), 1u);
    // Each case changes one announced value: a root other than R, an original length of 9, one
    // byte short of the content, and 11, one byte over.
    struct Case {
        const char* what;
        std::string root;
        uint64_t original;
        const char* expected;
    } cases[] = {
        {"other root", "S", 10, kUnexpectedArchiveRoot},
        {"past the budget", "R", 9, kArchiveExceedsAnnouncedSize},
        {"size mismatch", "R", 11, kArchiveSizeMismatch},
    };
    for (const Case& c : cases) {
        const std::string id = newGuidText();
        UploadRequest request =
            archiveRequest(items[0], destination_ / "in", fileText(items[0].path).size());
        request.rootName = c.root;
        request.originalLength = c.original;
        ASSERT_EQ(sendFile(id, request, items[0].path), "") << c.what;
        EXPECT_EQ(awaitReply(id), c.expected) << c.what;
        // The archive is checked while it is extracted, yet nothing from a failed case remains in
        // the destination.
        EXPECT_TRUE(names(destination_ / "in").empty()) << c.what;
    }
    EXPECT_TRUE(names(staging_.path()).empty());
}

TEST_F(UploadReceiverTest, SelectionArchivePlacesEachAnnouncedName) {
    TempFolder source;
    source.write("a.txt", "A");
    source.mkdir("b");
    source.write("b/c.txt", "C");
    TempFolder temp;
    // One archive holds a.txt and folder b with c.txt under the names "a.txt" and "b".
    const std::optional<TransferItem> item = buildSelectionArchive(
        {source / "a.txt", source / "b"}, {"a.txt", "b"}, temp.path(), nullptr);
    ASSERT_TRUE(item.has_value());
    UploadRequest request = archiveRequest(*item, destination_ / "in", fileText(item->path).size());
    // The announced names differ from the archive's content, which is found only at commit time,
    // so it arrives as a reply and not as a thrown failure.
    request.selectionNames = std::vector<std::string>{"a.txt", "c"};
    const std::string wrong = newGuidText();
    ASSERT_EQ(sendFile(wrong, request, item->path), "");
    EXPECT_EQ(awaitReply(wrong), kSelectionDiffers);
    EXPECT_TRUE(names(destination_ / "in").empty());

    request.selectionNames = std::vector<std::string>{"a.txt", "b"};
    const std::string right = newGuidText();
    ASSERT_EQ(sendFile(right, request, item->path), "");
    EXPECT_EQ(awaitReply(right), "");
    EXPECT_EQ(names(destination_ / "in"), (std::vector<std::string>{"a.txt", "b"}));
    EXPECT_EQ(destination_.read("in/b/c.txt"), "C");

    // Selection rules of the announcement itself.
    request.selectionNames = std::vector<std::string>{"a.txt", "A.TXT"};
    EXPECT_EQ(failureOf([&] { receiver_.start(newGuidText(), uploadStartJson(request, true)); }),
              kDuplicateSelectionName);
    // A selection with a single name is refused.
    request.selectionNames = std::vector<std::string>{"a.txt"};
    EXPECT_EQ(failureOf([&] { receiver_.start(newGuidText(), uploadStartJson(request, true)); }),
              kInvalidSelection);
    request.selectionNames = std::vector<std::string>{"a.txt", "b"};
    // Policy 2 combined with a selection archive is refused at start.
    request.policy = 2;
    EXPECT_EQ(failureOf([&] { receiver_.start(newGuidText(), uploadStartJson(request, true)); }),
              kInvalidSelectionArchive);
}

}  // namespace
}  // namespace qb::transfers

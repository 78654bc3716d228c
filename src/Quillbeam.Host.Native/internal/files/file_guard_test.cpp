/*
 * Tests for the file guard: the rules that never touch the disk are checked with tables of inputs
 * and expected results, and the disk operations run against a fresh temporary tree built in SetUp.
 * Each refusal is checked by its exact failure text, which failureOf returns (empty when the call
 * succeeded). diskState snapshots the tree so a test can prove that a refused request changed
 * nothing. Races with another process are staged through setGuardTestHook, which TearDown resets
 * so no hook leaks into the next test.
 */
#include "files/file_guard.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/json.h"
#include "failure_message.h"
#include "files/listing.h"
#include "temp_folder.h"

namespace qb::files {
namespace {

using qb::testing::failureOf;
using qb::testing::TempFolder;

// Every path under `root` with its kind and content (links with their target), to prove that a
// refused request changed nothing.
std::string diskState(const std::string& root) {
    // nftw takes a plain function pointer, so the callback lambda cannot capture; this per-thread
    // pointer hands it the map of the current call instead.
    static thread_local std::map<std::string, std::string>* state = nullptr;
    std::map<std::string, std::string> collected;
    state = &collected;
    ::nftw(
        root.c_str(),
        [](const char* path, const struct stat* info, int, struct FTW*) {
            // Links are reported as themselves because of FTW_PHYS below, so a link is recorded
            // with its target and never walked into.
            std::string value;
            if (S_ISLNK(info->st_mode)) {
                char target[4096];
                // readlink does not terminate the text, so only the n bytes it returned are used;
                // a failure (-1) or an empty result records an empty target.
                const ssize_t n = ::readlink(path, target, sizeof target);
                value = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
            } else if (S_ISDIR(info->st_mode)) {
                value = "dir";
            } else {
                // Size plus inode number means a file replaced by another of the same size still
                // changes the snapshot.
                value =
                    "file:" + std::to_string(info->st_size) + ":" + std::to_string(info->st_ino);
            }
            (*state)[path] = value;
            return 0;
        },
        64, FTW_PHYS);
    // The std::map orders paths, so two snapshots of an unchanged tree compare equal whatever
    // order nftw visited them in.
    std::string out;
    for (const auto& [path, value] : collected)
        out += path + "=" + value + "\n";
    return out;
}

TEST(FileGuardRules, LocalAbsolutePath) {
    // 4,096 bytes is exactly kMaxLocalPathBytes and passes; one more byte fails.
    const std::string long4096 = "/" + std::string(4095, 'a');
    const std::string long4097 = "/" + std::string(4096, 'a');
    struct Case {
        std::string input;
        std::string expected;  // the normalised path, or the failure text
    } cases[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"//a///b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/a/b/../../../../etc", "/etc"},
        {"/..", "/"},
        {"/a/..", "/"},
        {long4096, long4096},
        {long4097, kInvalidLocalPath},
        {long4097 + "/..", "/"},
        {"", kAbsolutePathRequired},
        {"a/b", kAbsolutePathRequired},
        {"./a", kAbsolutePathRequired},
        {"C:\\x", kAbsolutePathRequired},
        {"\\\\server\\share", kAbsolutePathRequired},
        {std::string("/a\0b", 4), kInvalidLocalPath},
        {"/a/\xff", kInvalidLocalPath},
    };
    // A case passes when either the normalised path or the failure text equals `expected`; the
    // input is cut to 40 bytes so the long cases keep the failure output readable.
    for (const Case& c : cases) {
        std::string got;
        const std::string failure = failureOf([&] { got = localAbsolutePath(c.input); });
        EXPECT_EQ(failure.empty() ? got : failure, c.expected) << c.input.substr(0, 40);
    }
}

// "com0", "com10" and "console" pass, so only the listed device names with digits 1 to 9 are
// reserved, not every name that starts with one. "nul " fails as invalid rather than reserved, so
// the trailing-space rule decides before the device-name rule.
TEST(FileGuardRules, FileNames) {
    struct Case {
        std::string name;
        std::string expected;  // "" passes
    } cases[] = {
        {"report.pdf", ""},
        {".profile", ""},
        {"com0", ""},
        {"com10", ""},
        {"console", ""},
        {"a b", ""},
        {std::string(255, 'x'), ""},
        {"\xc3\xa9t\xc3\xa9", ""},
        {"CON", kReservedFileName},
        {"con.txt", kReservedFileName},
        {"Com1.log", kReservedFileName},
        {"LPT\xc2\xb9", kReservedFileName},
        {"nul.tar.gz", kReservedFileName},
        {"conout$", kReservedFileName},
        {"nul ", kInvalidFileName},
        {"", kInvalidFileName},
        {".", kInvalidFileName},
        {"..", kInvalidFileName},
        {"name.", kInvalidFileName},
        {"name ", kInvalidFileName},
        {"a<b", kInvalidFileName},
        {"a\\b", kInvalidFileName},
        {"a:b", kInvalidFileName},
        {"a/b", kInvalidFileName},
        {"a|b", kInvalidFileName},
        {"a?b", kInvalidFileName},
        {"a*b", kInvalidFileName},
        {"a\"b", kInvalidFileName},
        {"tab\there", kInvalidFileName},
        {"line\nbreak", kInvalidFileName},
        {std::string("\x01", 1), kInvalidFileName},
        {std::string(256, 'x'), kInvalidFileName},
        {"\xff", kInvalidFileName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { checkFileName(c.name); }), c.expected) << c.name;
}

// Reserve worked through: with a total of 1e12 the reserve is max(2 GiB, 1e11) = 1e11, and 150e9 -
// 50e9 leaves exactly 1e11, so it passes; one byte more needed fails.
TEST(FileGuardRules, FreeSpaceNamesAndTimes) {
    EXPECT_TRUE(freeSpaceAllows(150'000'000'000, 1'000'000'000'000, 50'000'000'000));
    EXPECT_FALSE(freeSpaceAllows(150'000'000'000, 1'000'000'000'000, 50'000'000'001));
    // A small volume keeps the 2 GiB floor.
    EXPECT_TRUE(freeSpaceAllows(5'000'000'000, 10'000'000'000, 5'000'000'000 - 2147483648));
    EXPECT_FALSE(freeSpaceAllows(5'000'000'000, 10'000'000'000, 5'000'000'000 - 2147483647));
    // Needing more than is available fails before any reserve arithmetic.
    EXPECT_FALSE(freeSpaceAllows(10, 100, 11));

    EXPECT_EQ(numberedName("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numberedName("a.tar.gz", 1), "a.tar (1).gz");
    EXPECT_EQ(numberedName(".profile", 1), ".profile (1)");
    EXPECT_EQ(numberedName("README", 3), "README (3)");

    // The -1 case shows milliseconds are floored toward earlier times, not truncated toward zero:
    // one nanosecond before the epoch prints .999 of the previous second.
    EXPECT_EQ(timestampText(0), "1970-01-01T00:00:00.000+00:00");
    EXPECT_EQ(timestampText(1'700'000'000'123'456'789), "2023-11-14T22:13:20.123+00:00");
    EXPECT_EQ(timestampText(-1), "1969-12-31T23:59:59.999+00:00");
}

// Fixture tree: a/b/file holds "content", and outside/secret is a file that every link attack aims
// at and that must stay unchanged.
class FileGuard : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.mkdir("a");
        folder_.mkdir("a/b");
        folder_.write("a/b/file", "content");
        folder_.mkdir("outside");
        folder_.write("outside/secret", "keep");
    }
    void TearDown() override { setGuardTestHook(nullptr); }

    std::string at(const std::string& relative) const { return folder_ / relative; }
    // Builds the JSON request text for operateOnFiles; TargetPath is left out when no target is
    // given.
    static std::string operation(int op, const std::string& source,
                                 const std::string& target = "") {
        std::string json =
            "{\"Operation\":" + std::to_string(op) + ",\"SourcePath\":" + quoteJson(source);
        if (!target.empty())
            json += ",\"TargetPath\":" + quoteJson(target);
        return json + "}";
    }

    TempFolder folder_;
};

// The drive-root loop runs before the snapshot is taken. Inside the case loop, ASSERT_EQ stops at
// the first request that altered the tree, so later cases never run against a changed tree.
TEST_F(FileGuard, AttacksAreRefusedAndChangeNothing) {
    // A link at every position of a path: the folder, the subfolder and the file itself.
    folder_.symlink(folder_.path() + "/a", "la");
    // Three links, one at each depth, so every component position of a path is tested.
    folder_.symlink(folder_.path() + "/a/b", "a/lb");
    folder_.symlink(folder_.path() + "/a/b/file", "a/b/lfile");
    const std::string links = kLinksNotSupported;
    const std::string roots = kDriveRootsCannotChange;
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {operation(2, at("la/b/file")), links},
        {operation(2, at("a/lb/file")), links},
        {operation(2, at("a/b/lfile")), links},
        {operation(2, at("la")), links},
        {operation(1, at("la/b/file"), at("a/moved")), links},
        {operation(1, at("a/b/file"), at("la/b/moved")), links},
        {operation(1, at("a/b/file"), at("a/lb/moved")), links},
        {operation(3, at("la/b/new")), links},
        {operation(3, at("a/lb/new/deeper")), links},
        // ".." walks up lexically and never past "/", which stays protected.
        {operation(2, at("a/../../../../../../..")), roots},
        {operation(1, at("a/b/file"), at("a/..")), kMoveFailed},
        {operation(2, "/"), roots},
        {operation(1, "/", at("a/x")), roots},
        {operation(1, at("a/b/file"), "/"), roots},
        // Names the viewer may not create.
        {operation(1, at("a/b/file"), at("a/b/x\\y")), kInvalidFileName},
        {operation(1, at("a/b/file"), at("a/b/c:d")), kInvalidFileName},
        {operation(1, at("a/b/file"), at("a/b/bell\x07")), kInvalidFileName},
        {operation(1, at("a/b/file"), at("a/b/aux.txt")), kReservedFileName},
        {operation(3, at("a/b/new\\dir")), kInvalidFileName},
        {operation(3, at("a/b/x:/y")), kInvalidFileName},
        {operation(3, at("a/tab\tdir")), kInvalidFileName},
        // Too long for the request's path member, and too long once normalised.
        {operation(2, "/" + std::string(4096, 'a')), kInvalidProtocolData},
        {operation(1, at("a/b/file"), "/" + std::string(4096, 'b')), kInvalidProtocolData},
    };
    for (const std::string& root : driveRoots()) {
        EXPECT_EQ(failureOf([&] { operateOnFiles(operation(2, root)); }), roots) << root;
        EXPECT_EQ(failureOf([&] { operateOnFiles(operation(1, at("a/b/file"), root)); }), roots)
            << root;
    }
    const std::string before = diskState(folder_.path());
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { operateOnFiles(c.request); }), c.expected)
            << c.request.substr(0, 200);
        ASSERT_EQ(diskState(folder_.path()), before) << c.request.substr(0, 200);
    }
}

// The "open" stage runs after the lstat checks passed, so only the O_NOFOLLOW walk during the open
// can catch this swap.
TEST_F(FileGuard, LinkSwappedInAfterTheCheckIsRefusedAtOpen) {
    // Between the link check and the open, "a" becomes a link to the outside folder.
    folder_.mkdir("outside/b");
    folder_.write("outside/b/file", "other");
    setGuardTestHook([&](std::string_view stage, const std::string&) {
        // The a-real check makes the hook swap only once per setup; each later call finds a-real
        // and returns.
        if (stage != "open" || folder_.exists("a-real")) {
            return;
        }
        ASSERT_EQ(::rename(at("a").c_str(), at("a-real").c_str()), 0);
        folder_.symlink(at("outside"), "a");
    });
    EXPECT_EQ(failureOf([&] { operateOnFiles(operation(2, at("a/b/file"))); }), kLinksNotSupported);
    // Neither side was touched: the outside copy kept "other", and the real folder, moved aside,
    // kept "content".
    EXPECT_EQ(folder_.read("outside/b/file"), "other");
    EXPECT_EQ(folder_.read("a-real/b/file"), "content");

    // The same race against reading a file and creating one.
    ASSERT_EQ(::unlink(at("a").c_str()), 0);
    ASSERT_EQ(::rename(at("a-real").c_str(), at("a").c_str()), 0);
    EXPECT_EQ(failureOf([&] { openForReading(at("a/b/file"), nullptr); }), kLinksNotSupported);
    ASSERT_EQ(::unlink(at("a").c_str()), 0);
    ASSERT_EQ(::rename(at("a-real").c_str(), at("a").c_str()), 0);
    EXPECT_EQ(failureOf([&] { createForWriting(at("a/b/new"), nullptr); }), kLinksNotSupported);
    // Creation through the swapped link must not leave a file in the link's target.
    EXPECT_FALSE(folder_.exists("outside/b/new"));
}

TEST_F(FileGuard, ReadWriteCopyAndCancel) {
    std::atomic<bool> cancel{false};
    {
        OpenFile out = createForWriting(at("a/new"), &cancel);
        out.writeAt(4, asBytes("tail"));
        out.writeAt(0, asBytes("head"));
        // Writes out of order: the write at 4 ends at 8 and the later one at 0 ends at 4, so
        // highestEnd keeps the larger end, 8.
        EXPECT_EQ(out.highestEnd(), 8u);
        out.flush();
        cancel.store(true);
        EXPECT_EQ(failureOf([&] { out.writeAt(8, asBytes("x")); }), kTransferCancelled);
    }
    cancel.store(false);
    // The file now exists, so creating it again fails: creation never opens an existing file.
    EXPECT_EQ(failureOf([&] { createForWriting(at("a/new"), nullptr); }), kFileAccessFailed);
    // The flag was cleared first; a set flag would make every read of this file fail.
    OpenFile in = openForReading(at("a/new"), &cancel);
    EXPECT_EQ(in.size(), 8u);
    // The file holds "headtail"; bytes 2 to 5 are "adta", and the read at 6 asks for 100 but gets
    // only the 2 bytes left.
    EXPECT_EQ(asText(in.readAt(2, 4)), "adta");
    EXPECT_EQ(asText(in.readAt(6, 100)), "il");
    cancel.store(true);
    EXPECT_EQ(failureOf([&] { in.readAt(0, 1); }), kTransferCancelled);

    // Passes no flag, so the cancellation still set on `in` has no effect on the copy.
    copyFile(at("a/new"), at("a/copy"), nullptr);
    EXPECT_EQ(folder_.read("a/copy"), "headtail");
    EXPECT_EQ(failureOf([&] { openForReading(at("a"), nullptr); }), kNotRegularFile);
    folder_.symlink(at("a/new"), "a/link");
    EXPECT_EQ(failureOf([&] { openForReading(at("a/link"), nullptr); }), kLinksNotSupported);
    EXPECT_EQ(failureOf([&] { openForReading(at("a/missing"), nullptr); }), kFileAccessFailed);
}

TEST_F(FileGuard, ChooseTargetPolicies) {
    // With report.pdf and report (1).pdf present, keep-both skips the used number 1 and chooses
    // report (2).pdf.
    folder_.write("a/report.pdf", "1");
    folder_.write("a/report (1).pdf", "2");
    struct Case {
        std::string name;
        uint32_t policy;
        std::string expected;  // relative target, "" for skip, or "!failure"
    } cases[] = {
        {"fresh.txt", 0, "a/fresh.txt"},
        {"report.pdf", 0, std::string("!") + kTargetExists},
        {"report.pdf", 1, ""},
        {"report.pdf", 2, "a/report.pdf"},
        {"report.pdf", 3, "a/report (2).pdf"},
        {"report.pdf", 4, std::string("!") + kInvalidProtocolData},
        {"bad:name", 0, std::string("!") + kInvalidFileName},
    };
    for (const Case& c : cases) {
        std::string got;
        const std::string failure =
            failureOf([&] { got = chooseTarget(at("a"), c.name, c.policy); });
        // Relative expectations are made absolute under the fixture; "" (skip) and "!" failures
        // are compared as written.
        const std::string expected =
            c.expected.empty() || c.expected[0] == '!' ? c.expected : at(c.expected);
        EXPECT_EQ(failure.empty() ? got : "!" + failure, expected) << c.name << " " << c.policy;
    }
    // The folder and its parents are created; a link on the way is refused.
    EXPECT_EQ(chooseTarget(at("new/deeper"), "x", 0), at("new/deeper/x"));
    EXPECT_TRUE(folder_.exists("new/deeper"));
    folder_.symlink(at("outside"), "lo");
    EXPECT_EQ(failureOf([&] { chooseTarget(at("lo/sub"), "x", 0); }), kLinksNotSupported);
    // The refusal came before any folder was created through the link.
    EXPECT_FALSE(folder_.exists("outside/sub"));
}

TEST_F(FileGuard, CommitCases) {
    // A file over a file: the staged file itself takes the target's name (one rename).
    folder_.write("staged", "new");
    folder_.write("a/target", "old");
    struct stat staged {};
    // The equal inode numbers show the staged file itself was renamed over the target, not copied.
    ASSERT_EQ(::stat(at("staged").c_str(), &staged), 0);
    commit(at("staged"), at("a/target"));
    struct stat placed {};
    ASSERT_EQ(::stat(at("a/target").c_str(), &placed), 0);
    EXPECT_EQ(placed.st_ino, staged.st_ino);
    EXPECT_EQ(folder_.read("a/target"), "new");
    EXPECT_FALSE(folder_.exists("staged"));

    // A file into an absent target; a file over a folder is refused.
    folder_.write("staged2", "x");
    commit(at("staged2"), at("a/fresh"));
    EXPECT_EQ(folder_.read("a/fresh"), "x");
    folder_.write("staged3", "x");
    EXPECT_EQ(failureOf([&] { commit(at("staged3"), at("a/b")); }), kFileCannotReplaceDirectory);
    EXPECT_EQ(failureOf([&] { commit(at("staged3"), at("STAGED3")); }), kInvalidCommitTarget);
    EXPECT_EQ(failureOf([&] { commit(at("staged3"), "/"); }), kDriveRootsCannotChange);

    // A folder over a folder: no backup is left behind.
    folder_.mkdir("newdir");
    folder_.write("newdir/inside", "fresh");
    commit(at("newdir"), at("a/b"));
    EXPECT_EQ(folder_.read("a/b/inside"), "fresh");
    EXPECT_FALSE(folder_.exists("a/b/file"));
    // A folder commit moves the old folder aside under a .quillbeam- name; finding none proves it
    // was removed after success.
    const std::string state = diskState(at("a"));
    EXPECT_EQ(state.find(".quillbeam-"), std::string::npos) << state;

    // The new folder cannot be moved in (it vanished half-way): the old one comes back.
    folder_.mkdir("doomed");
    // Removing the staged folder after the old one was moved aside makes the final move fail at
    // the worst moment.
    setGuardTestHook([&](std::string_view stage, const std::string&) {
        if (stage == "commit-move") {
            ASSERT_EQ(::rmdir(at("doomed").c_str()), 0);
        }
    });
    EXPECT_EQ(failureOf([&] { commit(at("doomed"), at("a/b")); }), kMoveFailed);
    // The earlier committed contents are back at a/b, and no backup is left behind.
    EXPECT_EQ(folder_.read("a/b/inside"), "fresh");
    EXPECT_EQ(diskState(at("a")).find(".quillbeam-"), std::string::npos);
}

TEST_F(FileGuard, DeleteTreeRemovesLinksWithoutFollowing) {
    // One link to a folder and one to a file, both inside the deleted tree.
    folder_.symlink(at("outside"), "a/b/to-outside");
    folder_.symlink(at("outside/secret"), "a/to-secret");
    deleteTree(at("a"));
    EXPECT_FALSE(folder_.exists("a"));
    // Deleting removed the links only; the file they led to keeps its content.
    EXPECT_EQ(folder_.read("outside/secret"), "keep");
    deleteTree(at("missing"));  // nothing to do
}

TEST_F(FileGuard, MoveNeverReplaces) {
    folder_.write("a/other", "other");
    EXPECT_EQ(failureOf([&] { movePath(at("a/b/file"), at("a/other")); }), kMoveFailed);
    EXPECT_EQ(folder_.read("a/other"), "other");
    movePath(at("a/b/file"), at("a/renamed"));
    EXPECT_EQ(folder_.read("a/renamed"), "content");
    // The source was already moved away, so moving it again fails rather than doing nothing.
    EXPECT_EQ(failureOf([&] { movePath(at("a/b/file"), at("a/again")); }), kMoveFailed);
}

TEST(SessionTempFolderTest, RemovedAtTheEndAndAfterACrashedRun) {
    TempFolder base;
    // TMPDIR is pointed at a private folder so the sweep of earlier runs only sees folders this
    // test made, and it is restored at the end.
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    // A crashed run's folder (its lock file held by nobody) and a folder without a lock file.
    base.mkdir("Quillbeam");
    // This folder's lock file is held by no process, so the first session created below must
    // remove it along with its contents.
    base.mkdir("Quillbeam/native-00000000-0000-4000-8000-000000000001");
    base.write("Quillbeam/native-00000000-0000-4000-8000-000000000001/.lock", "");
    base.write("Quillbeam/native-00000000-0000-4000-8000-000000000001/part", "x");
    std::string first;
    {
        SessionTempFolder live;
        first = live.path();
        EXPECT_EQ(first.rfind(base.path() + "/Quillbeam/native-", 0), 0u) << first;
        EXPECT_FALSE(base.exists("Quillbeam/native-00000000-0000-4000-8000-000000000001"));
        // A second session keeps the first one's folder: its lock is held.
        SessionTempFolder second;
        EXPECT_NE(second.path(), first);
        struct stat info {};
        EXPECT_EQ(::stat(first.c_str(), &info), 0);
    }
    struct stat info {};
    // Both sessions have been destroyed at the closing brace, and the first one's folder went with
    // it.
    EXPECT_NE(::stat(first.c_str(), &info), 0);
    if (previous != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qb::files

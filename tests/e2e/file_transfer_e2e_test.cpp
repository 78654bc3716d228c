// File transfers through qb-broker's relay: the host driven through its C control interface, the
// reference viewer's uploads and downloads against real folders, hash-verified on the receiving
// side; a folder round trip that keeps names, sizes, bytes and times; a lossy relay; and the
// qb-viewer commands with their progress line and exit status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "broker_fixture.h"
#include "core/json.h"
#include "data_requests.h"
#include "e2e_support.h"
#include "file_transfer.h"
#include "quillbeam/host.h"
#include "temp_folder.h"
#include "viewer_session.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using viewer::DataRequests;
using viewer::TransferOptions;
using viewer::TransferOutcome;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;

// Writes `size` bytes of a deterministic pattern that does not compress.
void writePattern(const std::string& path, uint64_t size, uint32_t seed) {
    // std::ios::trunc empties any earlier file at `path`, so its final size is exactly `size` even
    // when a longer file was there before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    // The block holds 8192 words, which is 64 KiB. Each pass refills it from the generator seeded
    // with `seed`, so the same seed and size always give the same bytes.
    std::vector<uint64_t> block(8192);
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& word : block)
            word = random();
        // The last pass writes only the first part of the block. For size 300000 that is four full
        // 65536-byte blocks (262144 bytes), then 37856 bytes.
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// The words joined by spaces (built in steps: GCC 12 -O3 misreads "literal" + s with -Wrestrict).
std::string words(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        // A space goes only between parts, never in front of the first. A part that holds spaces
        // itself, such as "--conflict keep upload", passes through whole.
        if (!out.empty())
            out += ' ';
        out += part;
    }
    return out;
}

bool sameFile(const std::string& a, const std::string& b) {
    // Both files are opened in binary mode so the bytes are compared exactly as stored.
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    // A file that cannot be opened counts as a difference, so a missing receiving-side copy fails
    // the comparison.
    if (!x || !y)
        return false;
    // The two files are read in matching 1 MiB chunks, so a 16 MiB file takes 16 rounds.
    std::vector<char> p(1 << 20);
    std::vector<char> q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // A short read on one side only shows up as unequal gcount values. This catches files of
        // different lengths even when the shorter one is a prefix of the longer.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0)
            return false;
    }
    // Both streams must have hit end-of-file together. Two empty files read 0 bytes each and
    // return true.
    return x.eof() && y.eof();
}

// Every entry below `root`: relative path -> "d" for a folder, else size and mtime (seconds).
std::map<std::string, std::string> tree(const std::string& root, const std::string& relative = "") {
    // The result is a std::map, so two trees compare equal whatever order readdir lists their
    // entries in.
    std::map<std::string, std::string> out;
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    // A missing or unreadable folder gives an empty map. Two missing folders therefore compare
    // equal.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        // Keys are relative to `root`, so a tree built from another root holding the same layout
        // gives the same keys.
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        ::lstat((root + "/" + rel).c_str(), &info);
        // lstat does not follow a symbolic link, so a link is recorded as a non-folder with its
        // own size rather than as its target.
        if (S_ISDIR(info.st_mode)) {
            // A folder records only "d", so the times and sizes of folders never take part in a
            // comparison. An empty folder still appears as a key.
            out[rel] = "d";
            for (auto& [k, v] : tree(root, rel))
                out[k] = v;
        } else {
            // The mtime is divided by 2 so times compare at two-second steps. For example, 1001 s
            // and 1000 s both give 500, while 1001 s and 1002 s give 500 and 501.
            out[rel] = std::to_string(info.st_size) + "@" + std::to_string(info.st_mtim.tv_sec / 2);
        }
    }
    ::closedir(dir);
    return out;
}

// Each test starts a host through the C interface against the one shared broker. Tests that go
// through the reference viewer call connect(); tests that run qb-viewer call
// startRegisteredHost().
class FileTransferE2E : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &sharedBroker();
        ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
        // The relay faults are set with no drop rate for every carrier. Because the broker is
        // shared across tests, this keeps a drop left by an earlier test (as in the lossy test)
        // from carrying over.
        e2e::brokerControl(*broker_, "relay-faults", "{\"carrier\":\"all\"}");
    }

    void TearDown() override {
        // The viewer session is ended before the host is destroyed.
        viewer_.reset();
        if (handle_ != 0) {
            // handle_ stays 0 when creation never succeeded, so no host is destroyed in that case.
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        e2e::brokerControl(*broker_, "relay-faults", "{\"carrier\":\"all\"}");
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    void startRegisteredHost() {
        // The default capabilities of e2e::hostConfig are used here, with options 0.
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // A host start makes keys before it registers, so this relies on waitFor's 30 s default.
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    }

    // A registered host, a viewer asking for view and files over `mode`, approved and connected.
    void connect(uint32_t mode) {
        ASSERT_NO_FATAL_FAILURE(startRegisteredHost());
        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        // Capabilities 9 combine 1 and 8, the same values the host-control tests use for view (1)
        // and files alone (8).
        options.capabilities = 9;
        options.transportMode = mode;
        viewer_ = e2e::connectApprovedViewer(handle_, std::move(options));
        ASSERT_TRUE(viewer_);
    }

    TransferOutcome upload(const std::string& local, const std::string& remote,
                           uint32_t policy = 0) {
        TransferOptions options;
        options.policy = policy;
        // The upload and download helpers share `requests_`, so request IDs come from one
        // DataRequests for the whole test.
        return viewer::uploadPath(*viewer_, requests_, local, remote, options);
    }
    TransferOutcome download(const std::string& remote, const std::string& local,
                             uint32_t policy = 0) {
        TransferOptions options;
        options.policy = policy;
        return viewer::downloadPath(*viewer_, requests_, remote, local, options);
    }

    using Run = e2e::ViewerRun;
    Run runViewer(const std::string& command) {
        return e2e::runViewerProgram(handle_, broker_->httpUrl(), command);
    }

    // Sends a data request and runs the viewer until its answer; the answer's payload.
    std::string ask(const viewer::DataRequest& request) {
        // The request frame goes out first. The loop below then waits for the data event whose
        // text matches this request's ID; data events for other IDs are skipped.
        viewer_->sendData(request.frame);
        std::optional<std::string> found;
        viewer_->run(
            [&](const viewer::ViewerEvent& event) {
                if (event.kind == viewer::EventKind::kData && event.text == request.id)
                    found = event.payload;
                // Returning true keeps the session running. The first matching answer stops it;
                // otherwise it stops after 30 s.
                return !found.has_value();
            },
            30s);
        EXPECT_TRUE(found.has_value()) << "no answer";
        // On a timeout the test is already marked failed, and an empty payload is returned.
        return found.value_or("");
    }

    BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerSession> viewer_;
    // Holds the test's DataRequests, from which snapshot() and range() build their request frames.
    DataRequests requests_;
};

// The size of the single-file round trip: large enough to cross many flow-control windows and
// the 64 KiB chunking, small enough for a sanitizer build; the 1 GiB runs are in the bench.
constexpr uint64_t kRoundTripBytes = 16ull << 20;

// The parameter is the viewer's transport mode; the instantiation below runs 4 and 1.
class FileTransferRelayE2E : public FileTransferE2E,
                             public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FileTransferRelayE2E, LargeFileUpAndDownHashVerified) {
    qb::testing::TempFolder viewerSide;
    qb::testing::TempFolder hostSide;
    writePattern(viewerSide / "big.bin", kRoundTripBytes, 7);
    ASSERT_NO_FATAL_FAILURE(connect(GetParam()));

    const auto started = std::chrono::steady_clock::now();
    // The target is a folder, so the file lands under its own name as in/big.bin.
    const TransferOutcome up = upload(viewerSide / "big.bin", hostSide / "in");
    ASSERT_TRUE(up.ok) << up.failure;
    EXPECT_EQ(up.bytes, kRoundTripBytes);
    EXPECT_TRUE(sameFile(viewerSide / "big.bin", hostSide / "in/big.bin"));
    const auto uploaded = std::chrono::steady_clock::now();

    viewerSide.mkdir("back");
    // The download target is an existing folder, so the copy becomes back/big.bin.
    const TransferOutcome down = download(hostSide / "in/big.bin", viewerSide / "back");
    ASSERT_TRUE(down.ok) << down.failure;
    // The hash from the upload and the hash from the download must agree, and the bytes are then
    // checked again on disk.
    EXPECT_EQ(down.sha256, up.sha256);
    EXPECT_TRUE(sameFile(viewerSide / "big.bin", viewerSide / "back/big.bin"));
    const auto downloaded = std::chrono::steady_clock::now();
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The timings are only printed and never asserted.
    std::printf("mode %u: %llu MiB up in %lld ms, down in %lld ms\n", GetParam(),
                static_cast<unsigned long long>(kRoundTripBytes >> 20),
                static_cast<long long>(ms(uploaded - started)),
                static_cast<long long>(ms(downloaded - uploaded)));

    // Nothing was left under a staging name on either side.
    for (const auto& [name, kind] : tree(hostSide.path()))
        EXPECT_EQ(name.find(".quillbeam-"), std::string::npos) << name;
    // Any name containing ".quillbeam-" would be a staging name left behind by either transfer.
    for (const auto& [name, kind] : tree(viewerSide.path()))
        EXPECT_EQ(name.find(".quillbeam-"), std::string::npos) << name;
}

// Test names become Relay/FileTransferRelayE2E.../Udp for mode 4 and .../WebSocket for mode 1.
INSTANTIATE_TEST_SUITE_P(Relay, FileTransferRelayE2E, ::testing::Values(4u, 1u),
                         [](const auto& info) { return info.param == 4 ? "Udp" : "WebSocket"; });

TEST_F(FileTransferE2E, FolderRoundTripKeepsNamesSizesBytesAndTimes) {
    qb::testing::TempFolder viewerSide;
    qb::testing::TempFolder hostSide;
    viewerSide.mkdir("Project");
    viewerSide.mkdir("Project/empty");
    viewerSide.mkdir("Project/docs");
    // 2000 files are made: even i go under docs and odd i directly under Project, 1000 each. File
    // i holds (i % 97) * 13 + 1 copies of letter 'a' + i % 26. For example, i = 96 gives 1249
    // bytes of 's', and i = 97 gives 1 byte of 't'.
    for (int i = 0; i < 2000; ++i) {
        std::string name = i % 2 == 0 ? "Project/docs/file" : "Project/file";
        name += std::to_string(i);
        name += ".txt";
        viewerSide.write(name, std::string(static_cast<size_t>(i % 97) * 13 + 1, 'a' + i % 26));
    }
    // The name mixes Latin, Cyrillic and Japanese characters, so the check covers non-ASCII names
    // end to end.
    viewerSide.write("Project/Grüße Привет 日本.txt", "three scripts");
    writePattern(viewerSide / "Project/docs/blob.bin", 300000, 3);
    ASSERT_NO_FATAL_FAILURE(connect(4));

    const TransferOutcome up = upload(viewerSide / "Project", hostSide / "in");
    ASSERT_TRUE(up.ok) << up.failure;
    // The comparison covers every key, including the empty folder, plus each file's size and
    // two-second mtime.
    EXPECT_EQ(tree(hostSide / "in/Project"), tree(viewerSide / "Project"));
    EXPECT_EQ(hostSide.read("in/Project/Grüße Привет 日本.txt"), "three scripts");

    viewerSide.mkdir("back");
    const TransferOutcome down = download(hostSide / "in/Project", viewerSide / "back");
    ASSERT_TRUE(down.ok) << down.failure;
    EXPECT_EQ(tree(viewerSide / "back/Project"), tree(viewerSide / "Project"));
    EXPECT_TRUE(
        sameFile(viewerSide / "Project/docs/blob.bin", viewerSide / "back/Project/docs/blob.bin"));
    for (const auto& [name, kind] : tree(viewerSide / "back"))
        EXPECT_EQ(name.rfind("Project", 0), 0u) << name;
    for (const auto& [name, kind] : tree(hostSide / "in"))
        EXPECT_EQ(name.rfind("Project", 0), 0u) << name;
}

TEST_F(FileTransferE2E, NothingIsLostOrCorruptedWithRelayLoss) {
    qb::testing::TempFolder viewerSide;
    qb::testing::TempFolder hostSide;
    writePattern(viewerSide / "lossy.bin", 3u << 20, 11);
    ASSERT_NO_FATAL_FAILURE(connect(4));
    // The drop is set only after connect(), so the session is set up without loss. Only the UDP
    // relay loses 5%, and the transfers must make up for it.
    e2e::brokerControl(*broker_, "relay-faults", "{\"carrier\":\"udp\",\"dropPercent\":5}");

    // The target is the folder itself, so the file arrives as lossy.bin at the top.
    const TransferOutcome up = upload(viewerSide / "lossy.bin", hostSide.path());
    ASSERT_TRUE(up.ok) << up.failure;
    EXPECT_TRUE(sameFile(viewerSide / "lossy.bin", hostSide / "lossy.bin"));
    viewerSide.mkdir("back");
    const TransferOutcome down = download(hostSide / "lossy.bin", viewerSide / "back");
    ASSERT_TRUE(down.ok) << down.failure;
    EXPECT_EQ(down.sha256, up.sha256);
    EXPECT_TRUE(sameFile(viewerSide / "lossy.bin", viewerSide / "back/lossy.bin"));
}

TEST_F(FileTransferE2E, SnapshotAndRanges) {
    qb::testing::TempFolder hostSide;
    hostSide.write("data.txt", "0123456789");
    hostSide.mkdir("folder");
    ASSERT_NO_FATAL_FAILURE(connect(4));

    // The snapshot answer names the ten-byte file. It carries its length, name and hash, plus an
    // ID that later range requests use.
    const Json snapshot = parseJson(ask(requests_.snapshot(hostSide / "data.txt")));
    EXPECT_EQ(member(snapshot, "Error").kind, JsonKind::Null);
    EXPECT_EQ(member(snapshot, "Length").text, "10");
    EXPECT_EQ(member(snapshot, "FileName").text, "data.txt");
    EXPECT_EQ(member(snapshot, "Sha256").text,
              "84D89877F0D4041EFB6BF91A16F0248F2FD573E6AF05C19F96BEDB9F882F7882");
    const std::string id = member(snapshot, "SnapshotId").text;

    // Offset 7 with count 3 covers the last three of the ten bytes, which ends exactly at the
    // file's length. The Bytes member is compared in its encoded form.
    const Json tail = parseJson(ask(requests_.range(id, 7, 3)));
    EXPECT_EQ(member(tail, "Bytes").text, "Nzg5");
    EXPECT_EQ(member(tail, "Offset").text, "7");
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Case 1: 7 + 4 = 11 passes the 10-byte end. Case 2: a negative offset. Case 3: 65537 bytes
    // from 0 also passes the end. Case 4: the ID differs only in letter case, which shows IDs
    // match exactly. Case 5: a well-formed ID that names no snapshot.
    struct Case {
        std::string id;
        int64_t offset;
        int64_t count;
        const char* error;
    } cases[] = {
        {id, 7, 4, "invalid_range"},
        {id, -1, 1, "invalid_range"},
        {id, 0, 65537, "invalid_range"},
        {upper, 0, 1, "invalid_range"},
        {"00000000-0000-4000-8000-000000000000", 0, 1, "snapshot_unavailable"},
    };
    for (const Case& c : cases) {
        const Json range = parseJson(ask(requests_.range(c.id, c.offset, c.count)));
        EXPECT_EQ(member(range, "Error").text, c.error) << c.offset << " " << c.count;
    }
    // A folder cannot be snapshotted; only files can.
    const Json folder = parseJson(ask(requests_.snapshot(hostSide / "folder")));
    EXPECT_EQ(member(folder, "Error").text, "snapshot_not_file");
}

// qb-viewer runs as its own program here. Each runViewer call waits for the host to be registered
// and approves that run's request.
TEST_F(FileTransferE2E, ViewerCommandsReportProgressAndRefusals) {
    qb::testing::TempFolder viewerSide;
    qb::testing::TempFolder hostSide;
    writePattern(viewerSide / "file.bin", 1u << 20, 5);
    viewerSide.mkdir("back");
    ASSERT_NO_FATAL_FAILURE(startRegisteredHost());

    const Run up = runViewer(words({"upload", viewerSide / "file.bin", hostSide.path()}));
    EXPECT_EQ(up.status, 0) << up.err;
    // A 1 MiB file reports 1.0/1.0 MiB on its progress line in standard error. The transfer event
    // appears on standard output.
    EXPECT_NE(up.err.find("qb-viewer: file.bin 1.0/1.0 MiB"), std::string::npos) << up.err;
    EXPECT_NE(up.out.find("\"event\":\"transfer\""), std::string::npos) << up.out;
    EXPECT_TRUE(sameFile(viewerSide / "file.bin", hostSide / "file.bin"));

    const Run down = runViewer(words({"download", hostSide / "file.bin", viewerSide / "back"}));
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(sameFile(viewerSide / "file.bin", viewerSide / "back/file.bin"));

    // The same upload again finds file.bin already present. By default it is refused with exit
    // status 1.
    const Run again = runViewer(words({"upload", viewerSide / "file.bin", hostSide.path()}));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("qb-viewer: refused: Target already exists"), std::string::npos)
        << again.err;
    const Run kept =
        runViewer(words({"--conflict keep upload", viewerSide / "file.bin", hostSide.path()}));
    EXPECT_EQ(kept.status, 0) << kept.err;
    // With "--conflict keep" the existing file stays, and the new copy is named "file (1).bin".
    EXPECT_TRUE(sameFile(viewerSide / "file.bin", hostSide / "file (1).bin"));

    // A remote path that does not exist is refused with exit status 1; only the common refusal
    // prefix is checked.
    const Run missing = runViewer(words({"download", hostSide / "missing", viewerSide / "back"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("qb-viewer: refused: "), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace qb

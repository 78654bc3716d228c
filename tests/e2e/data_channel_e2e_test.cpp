// The remote file manager and the system information over the broker's relay: the host driven
// through its C control interface, the reference viewer's session sending data channel requests,
// every operation against real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "core/json.h"
#include "data/data_frame.h"
#include "data_requests.h"
#include "e2e_support.h"
#include "quillbeam/host.h"
#include "temp_folder.h"
#include "viewer_session.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;
using data::DataType;
using viewer::DataRequest;
using viewer::DataRequests;
using viewer::EventKind;
using viewer::ViewerEvent;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;

// One decoded data-channel answer. The type comes from the event's sequence field, and the payload
// is kept both raw and parsed. Defaults remain when no answer arrived.
struct Answer {
    DataType type = DataType::kOperationResult;
    std::string payload;
    Json json;
};

class DataChannelE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The broker is shared across tests. Its faults and recorded calls are cleared so that
        // hostCalls counts only this test's requests.
        broker_ = &sharedBroker();
        ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
        control("faults/clear", "null");
        control("calls/clear", "null");
    }

    void TearDown() override {
        // The viewer session is dropped before the host is destroyed. The environment variable is
        // removed so later tests do not inherit synthetic displays.
        viewer_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
    }

    Json control(const std::string& path, const std::optional<std::string>& body) {
        return e2e::brokerControl(*broker_, path, body);
    }

    size_t hostCalls(const std::string& method, const std::string& path) {
        return e2e::brokerCallCount(*broker_, method, path);
    }

    // recordSize is set to the record's size before the call. On a failing call the failure is
    // recorded and the zeroed record is returned.
    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    // A registered host granting everything, a viewer asking for `capabilities`, the local
    // user's approval and the transport up.
    void connect(uint32_t capabilities) {
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // The viewer can only find the host once it has registered with the broker, so this waits
        // for that state first.
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));

        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        options.capabilities = capabilities;
        options.transportMode = 4;
        viewer_ = e2e::connectApprovedViewer(handle_, std::move(options));
        ASSERT_TRUE(viewer_);
    }

    // Sends a request and runs the viewer until the answer with its ID arrives.
    Answer ask(const DataRequest& request) {
        // Events whose text is not this request's ID are skipped. After 20 s with no match, a
        // failure is recorded and a default Answer is returned.
        viewer_->sendData(request.frame);
        std::optional<ViewerEvent> found;
        viewer_->run(
            [&](const ViewerEvent& event) {
                if (event.kind == EventKind::kData && event.text == request.id)
                    found = event;
                return !found.has_value();
            },
            20s);
        EXPECT_TRUE(found.has_value()) << "no answer";
        Answer answer;
        if (found) {
            answer.type = static_cast<DataType>(found->sequence);
            answer.payload = found->payload;
            // The payload is parsed with explicit limits. If the payload is not JSON, parseJson
            // decides what json holds.
            answer.json = parseJson(answer.payload, {8388608, 64});
        }
        return answer;
    }

    // Names come in the order the host sent them, so tests compare sorting directly.
    std::vector<std::string> names(const Answer& listing) {
        std::vector<std::string> out;
        for (const Json& entry : member(listing.json, "Entries").items)
            out.push_back(member(entry, "Name").text);
        return out;
    }

    // The failure text of an operation's result ("" for success).
    std::string operate(int operation, const std::string& source, const std::string& target = "") {
        const Answer answer = ask(requests_.operation(operation, source, target));
        EXPECT_EQ(answer.type, DataType::kOperationResult);
        // answerFailure yields a failure text only for a refused operation. Success maps to "", so
        // tests can compare strings directly.
        return viewer::answerFailure(answer.type, answer.payload).value_or("");
    }

    // Starts a registered host without a viewer.
    void startRegisteredHost() {
        HostConfig config = e2e::hostConfig(broker_->httpUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    }

    using Run = e2e::ViewerRun;
    // Runs the viewer program as a separate process against this host. Its exit status and
    // standard output and error are returned.
    Run runViewer(const std::string& command) {
        return e2e::runViewerProgram(handle_, broker_->httpUrl(), command);
    }

    BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerSession> viewer_;
    DataRequests requests_;
};

TEST_F(DataChannelE2E, ListingOperationsAndInformation) {
    qb::testing::TempFolder folder;
    folder.write("file10", "0123456789");
    folder.write("file2", "01");
    folder.write(".hidden", "h");
    folder.mkdir("sub");
    // "link" points at the folder "sub". It lists among the folders and triggers the link refusals
    // below.
    folder.symlink(folder / "sub", "link");
    ASSERT_NO_FATAL_FAILURE(connect(9));

    // The drive list: "/" first, every drive a folder with the zero time.
    const Answer drives = ask(requests_.list(""));
    EXPECT_EQ(drives.type, DataType::kListResponse);
    EXPECT_EQ(member(drives.json, "Path").text, "");
    ASSERT_FALSE(member(drives.json, "Entries").items.empty());
    const Json& root = member(drives.json, "Entries").items[0];
    EXPECT_EQ(member(root, "FullPath").text, "/");
    EXPECT_EQ(member(root, "LastWriteUtc").text, "0001-01-01T00:00:00+00:00");
    EXPECT_EQ(member(drives.json, "SupportsSelection").text, "true");

    // The prepared folder: folders first, then names with digits compared as numbers, hidden
    // files included; then paged.
    const Answer all = ask(requests_.list(folder.path()));
    // Digits compare as numbers, so "file2" comes before "file10", where plain string order would
    // reverse them.
    EXPECT_EQ(names(all), (std::vector<std::string>{"link", "sub", ".hidden", "file2", "file10"}));
    viewer::ListOptions page;
    // Offset 3 with page size 1 gives the fourth entry, "file2". Entries lie before and after it,
    // so both flags are true.
    page.offset = 3;
    page.pageSize = 1;
    const Answer third = ask(requests_.list(folder.path(), page));
    EXPECT_EQ(names(third), std::vector<std::string>{"file2"});
    EXPECT_EQ(member(third.json, "HasPrevious").text, "true");
    EXPECT_EQ(member(third.json, "HasMore").text, "true");
    // A page size of 501 is refused with an error text instead of a listing.
    page.pageSize = 501;
    const Answer badPage = ask(requests_.list(folder.path(), page));
    EXPECT_EQ(member(badPage.json, "Error").text, "Invalid directory page");
    const Answer notFolder = ask(requests_.list(folder / "file2"));
    EXPECT_EQ(member(notFolder.json, "Error").text, "Directory is unavailable");

    // Every operation, then the refusals with their texts; a refusal changes nothing.
    EXPECT_EQ(operate(viewer::kCreateFolderOperation, folder / "made/deeper"), "");
    EXPECT_TRUE(folder.exists("made/deeper"));
    // Moving "file2" into "made" means deleting "made" next also removes it, which the final
    // listing checks.
    EXPECT_EQ(operate(viewer::kMoveOperation, folder / "file2", folder / "made/renamed"), "");
    EXPECT_EQ(folder.read("made/renamed"), "01");
    EXPECT_EQ(operate(viewer::kDeleteOperation, folder / "made"), "");
    EXPECT_FALSE(folder.exists("made"));
    struct Refusal {
        int operation;
        std::string source;
        std::string target;
        const char* expected;
    } refusals[] = {
        {viewer::kMoveOperation, folder / "file10", folder / ".hidden", "Move failed"},
        {viewer::kDeleteOperation, folder / "missing", "", "Source not found"},
        {viewer::kDeleteOperation, "/", "", "Drive roots cannot be changed"},
        {viewer::kMoveOperation, "/", folder / "x", "Drive roots cannot be changed"},
        {viewer::kMoveOperation, folder / "file10", folder / "a:b", "Invalid file name"},
        {viewer::kMoveOperation, folder / "file10", folder / "nul.txt", "Reserved file name"},
        {viewer::kDeleteOperation, folder / "link/x", "", "Links and junctions are not supported"},
        {viewer::kDeleteOperation, folder / "link", "", "Links and junctions are not supported"},
        {viewer::kCreateFolderOperation, "relative", "", "A local absolute path is required"},
        {0, folder / "file10", "", "Unknown file operation"},
    };
    // The source is streamed so a failing refusal can be identified.
    for (const Refusal& r : refusals)
        EXPECT_EQ(operate(r.operation, r.source, r.target), r.expected) << r.source;
    // The listing is unchanged except for "file2". "file10" was neither moved nor renamed, and
    // ".hidden" was not overwritten.
    EXPECT_EQ(names(ask(requests_.list(folder.path()))),
              (std::vector<std::string>{"link", "sub", ".hidden", "file10"}));

    // System information, and its refusal for an unknown contract.
    const Answer info = ask(requests_.information());
    EXPECT_EQ(info.type, DataType::kInformationResponse);
    const Json& report = member(info.json, "Information");
    EXPECT_EQ(member(info.json, "Error").kind, JsonKind::Null);
    for (const char* name : {"CollectedUtc", "ComputerName", "OperatingSystem", "Memory", "Uptime",
                             "Drives", "NetworkAdapters"})
        EXPECT_TRUE(has(report, name)) << name;
    // The synthetic platform's two displays.
    EXPECT_EQ(member(report, "Displays").items.size(), 2u);
    // A raw request with contract 2 is answered with a null report and an error code, not with
    // silence.
    const Answer contract2 =
        ask(requests_.raw(DataType::kInformationRequest, asBytes("{\"Contract\":2}")));
    EXPECT_EQ(contract2.payload, "{\"Information\":null,\"Error\":\"collection_failed\"}");
    // None of the requests above ended the session.
    EXPECT_TRUE(waitFor([&] { return status().state == QB_STATE_SESSION_CONNECTED; }));
}

TEST_F(DataChannelE2E, SessionWithoutFilesIsRefused) {
    // View alone: a session without data rights has no data channel, so a file request cannot
    // even be sent.
    ASSERT_NO_FATAL_FAILURE(connect(1));
    EXPECT_EQ(viewer_->grantedCapabilities(), 1u);
    // With no data channel, sending fails on the viewer side before anything reaches the host.
    EXPECT_THROW(viewer_->sendData(requests_.list("").frame), viewer::ViewerFailure);
}

TEST_F(DataChannelE2E, DataRevocationMidListingEndsTheChannelCleanly) {
    qb::testing::TempFolder folder;
    // 5000 empty files make each listing slow enough that most of the 60 queued requests are still
    // pending when rights are withdrawn.
    for (int i = 0; i < 5000; ++i) {
        std::string name = "f";  // built in steps: GCC 12 -O3 misreads "f" + s with -Wrestrict
        name += std::to_string(i);
        folder.write(name, "");
    }
    ASSERT_NO_FATAL_FAILURE(connect(9));
    // Keep the worker busy with listings, then withdraw files at the broker.
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) {
        const DataRequest request = requests_.list(folder.path());
        ids.push_back(request.id);
        viewer_->sendData(request.frame);
    }
    const std::string session = viewer_->sessionId();
    // Setting the session's capabilities to 1 at the broker withdraws the data rights while
    // listings run.
    control("sessions/" + session, "{\"capabilities\":1}");
    size_t answers = 0;
    bool closed = false;
    viewer_->run(
        [&](const ViewerEvent& event) {
            if (event.kind == EventKind::kData &&
                std::find(ids.begin(), ids.end(), event.text) != ids.end())
                ++answers;
            closed = closed || event.kind == EventKind::kDataClosed;
            return !closed;
        },
        20s);
    EXPECT_TRUE(closed);
    // Fewer answers than requests shows that queued listings were dropped once the channel closed.
    EXPECT_LT(answers, ids.size());
    // The host reports the revocation to the broker exactly once.
    EXPECT_TRUE(waitFor(
        [&] { return hostCalls("POST", "/api/sessions/" + session + "/data/revoke") == 1; }));
    // The session itself goes on: the screen still arrives.
    bool frame = false;
    // A frame after the closure shows that only the data channel ended.
    viewer_->run(
        [&](const ViewerEvent& event) {
            frame = event.kind == EventKind::kFrame;
            return !frame;
        },
        20s);
    EXPECT_TRUE(frame);
    EXPECT_TRUE(waitFor([&] { return status().state == QB_STATE_SESSION_CONNECTED; }));
}

TEST_F(DataChannelE2E, ViewerCommands) {
    qb::testing::TempFolder folder;
    folder.write("file10", "x");
    folder.write("file2", "y");
    // The viewer program opens its own session, so only a registered host is needed here.
    ASSERT_NO_FATAL_FAILURE(startRegisteredHost());

    const Run listing = runViewer("ls " + folder.path());
    EXPECT_EQ(listing.status, 0) << listing.err;
    // The printed listing is in the same numeric order, with "file2" before "file10".
    const size_t two = listing.out.find("\"Name\":\"file2\"");
    EXPECT_NE(two, std::string::npos) << listing.out;
    EXPECT_LT(two, listing.out.find("\"Name\":\"file10\""));

    // A refusal gives exit status 1, a prefixed line on standard error and an unsuccessful result
    // on standard output.
    const Run refused = runViewer("rm /");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("\nqb-viewer: refused: Drive roots cannot be changed\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.out.find("\"Success\":false"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace qb

// The network search end to end, inside the network namespaces of tests/netns/search_namespaces.sh
// (root only): three password-less direct LAN hosts, each in a namespace of its own with its own
// computer name, register with a qb-broker in the searching side's namespace; a host there runs
// the search for the reference viewer through the data channel. The search only ever sees the
// adapters a test names (QUILLBEAM_SEARCH_INTERFACES), all of them the fixture's own veths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "e2e_support.h"
#include "failure_message.h"
#include "command_output.h"
#include "network_namespace.h"
#include "netsearch/network_search.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using qb::testing::failureOf;


struct Neighbour {
    const char* role;  // its namespace
    const char* name;  // its computer name
    const char* address;
    uint64_t handle = 0;
    std::string hostId;
};

class NetworkSearchE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ready_ = ::getuid() == 0 && original_ >= 0 && script("up") && qb::testing::enterNetworkNamespace(name("srch"));
        if (!ready_)
            return;
        // The neighbours' broker listens on every address of the searching side, so that each
        // neighbour reaches it over its own link; the searching host and the viewer meet at one
        // on loopback (a broker advertises its relay at the address it listens on).
        neighbourBroker_ =
            new BrokerProcess({"--listen", "0.0.0.0:0", "--allow-external", "--quiet"});
        const std::string http = neighbourBroker_->address("http");
        const std::string neighbourPort = http.substr(http.rfind(':') + 1);
        broker_ = new BrokerProcess({"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
        e2e::ScopedEnv env;
        env.set("QUILLBEAM_SYNTHETIC_DISPLAYS", "1");
        env.set("QUILLBEAM_DIRECT_LOOPBACK_ONLY", "0");
        env.set("QUILLBEAM_DIRECT_PORT", "52755");
        for (size_t i = 0; i < 3; ++i) {
            Neighbour& n = neighbours_[i];
            // The host's threads are started by this thread: they live in its network namespace
            // and see its own host name.
            std::thread starting([&] {
                if (::unshare(CLONE_NEWUTS) != 0 ||
                    ::sethostname(n.name, std::strlen(n.name)) != 0 ||
                    !qb::testing::enterNetworkNamespace(name(n.role)))
                    return;
                std::string url = "http://10.77.";
                url += std::to_string(i + 1);
                url += ".1:";
                url += neighbourPort;
                HostConfig config =
                    e2e::hostConfig(url, 15, QB_OPTION_DIRECT_MODE | QB_OPTION_PRIVATE_BROKER);
                if (createHost(&config, &n.handle) != QB_STATUS_OK ||
                    startHost(n.handle) != QB_STATUS_OK)
                    n.handle = 0;
            });
            starting.join();
        }
        for (Neighbour& n : neighbours_) {
            if (n.handle == 0 || !e2e::waitFor([&] {
                    return e2e::hostStatus(n.handle).state == QB_STATE_REGISTERED;
                })) {
                ready_ = false;
                return;
            }
            HostCredentials credentials{};
            credentials.recordSize = sizeof credentials;
            getHostCredentials(n.handle, &credentials);
            n.hostId = credentials.hostId;
        }
    }
    static void TearDownTestSuite() {
        for (Neighbour& n : neighbours_) {
            if (n.handle != 0)
                destroyHost(n.handle);
        }
        delete broker_;
        delete neighbourBroker_;
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        script("down");
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "network namespaces need root, ip(8) and nft(8)";
    }
    void TearDown() override {
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
    }

    static std::string name(const std::string& role) {
        std::string out = "qbs";
        out += std::to_string(::getpid());
        out += "-";
        out += role;
        return out;
    }
    static bool script(const std::string& command) {
        const std::string line = std::string(QB_SEARCH_NAMESPACES_SCRIPT) + " " + command + " qbs" +
                                 std::to_string(::getpid()) + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    // Connection attempts that reached the namespace whose address never answers.
    static int64_t voidSyns() {
        std::string line = "ip netns exec ";
        line += name("void");
        line += " nft list counter ip qbs syn 2>/dev/null";
        const std::string out = qb::testing::runCommand(line).out;
        const size_t at = out.find("packets ");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 8));
    }

    // The searching host in this namespace, scanning only `interfaces`.
    void startSearchingHost(const std::string& interfaces) {
        e2e::ScopedEnv env;
        env.set("QUILLBEAM_SYNTHETIC_DISPLAYS", "1");
        env.set("QUILLBEAM_SEARCH_INTERFACES", interfaces);
        HostConfig config = e2e::hostConfig(brokerUrl());
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
    }
    static std::string brokerUrl() { return broker_->httpUrl(); }
    // The search report of the viewer's data event, and the viewer's run.
    Json searchThroughViewer(e2e::ViewerRun& run) {
        run = e2e::runViewerProgram(handle_, brokerUrl(), "--timeout 60 search");
        size_t start = 0;
        while (start < run.out.size()) {
            const size_t end = run.out.find('\n', start);
            const Json line = parseJson(run.out.substr(start, end - start));
            if (text(member(line, "event"), 64) == "data" && integer(member(line, "type")) == 14)
                return member(line, "payload");
            start = end == std::string::npos ? run.out.size() : end + 1;
        }
        ADD_FAILURE() << "no search report: " << run.out << run.err;
        return Json{};
    }

    static inline int original_ = -1;
    static inline bool ready_ = false;
    static inline BrokerProcess* broker_ = nullptr;
    static inline BrokerProcess* neighbourBroker_ = nullptr;
    static inline Neighbour neighbours_[3] = {{"h1", "Émile", "10.77.1.2", 0, {}},
                                              {"h2", "Zoe", "10.77.2.2", 0, {}},
                                              {"h3", "eve", "10.77.3.2", 0, {}}};
    uint64_t handle_ = 0;
};

// Three neighbours on /30 links and a /28 where nobody answers: the report lists exactly the three,
// by name in collation order (É before e before Z; byte order would be Z, e, É), and the
// unanswered addresses cost one probe deadline, not the search's budget.
TEST_F(NetworkSearchE2E, FindsTheNeighboursInCollationOrder) {
    ASSERT_NO_FATAL_FAILURE(startSearchingHost("qs1,qs2,qs3,qs4"));
    e2e::ViewerRun run;
    const Json report = searchThroughViewer(run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(serializeJson(member(report, "ScannedNetworks")),
              "[\"10.77.1.0/30\",\"10.77.2.0/30\",\"10.77.3.0/30\",\"10.77.4.0/28\"]");
    EXPECT_EQ(integer(member(report, "AddressesChecked")), 3 + 13);
    EXPECT_FALSE(has(report, "Error"));
    const int64_t duration = integer(member(report, "DurationMilliseconds"));
    EXPECT_GE(duration, 1200);  // the silent address waited out its probe
    EXPECT_LT(duration, 10000);
    const Json& hosts = member(report, "Hosts");
    ASSERT_EQ(hosts.items.size(), 3u) << serializeJson(hosts);
    const Neighbour* order[] = {&neighbours_[0], &neighbours_[2], &neighbours_[1]};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(order[i]->name);
        const Json& host = hosts.items[i];
        EXPECT_EQ(text(member(host, "Address"), 64), order[i]->address);
        EXPECT_EQ(text(member(host, "Locator"), 128), order[i]->hostId);
        EXPECT_EQ(text(member(host, "ComputerName"), 64), order[i]->name);
        EXPECT_EQ(text(member(host, "Version"), 64), "0.28.0.0");
    }
    EXPECT_LE(parseUtcTimestamp(text(member(report, "CompletedUtc"), 64)), unixMillisNow());
}

// A /24 of silent addresses would keep the search busy for about ten seconds; a stop ends it at
// once and a spent budget ends it too, both without a partial report.
TEST_F(NetworkSearchE2E, StopOrBudgetEndsTheSearchWithoutAReport) {
    struct Case {
        const char* name;
        bool stop;
        uint64_t budgetMs;
    };
    for (const Case& c :
         {Case{"stopped", true, netsearch::kSearchBudgetMs}, Case{"budget spent", false, 1500}}) {
        SCOPED_TRACE(c.name);
        const int64_t before = voidSyns();
        std::atomic<bool> stop{false};
        netsearch::SearchOptions options;
        options.onlyInterfaces = std::vector<std::string>{"qs5"};
        options.budgetMs = c.budgetMs;
        const uint64_t start = monotonicMillis();
        auto search = std::async(std::launch::async, [&] {
            return failureOf([&] { netsearch::collectNetworkSearch(stop, options); });
        });
        ASSERT_TRUE(e2e::waitFor([&] { return voidSyns() > before; }))
            << before << " "
            << (search.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                    ? search.get()
                    : std::string("running"));
        const uint64_t stoppedAt = monotonicMillis();
        stop.store(c.stop);
        ASSERT_EQ(search.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const uint64_t ended = monotonicMillis();
        EXPECT_EQ(search.get(), "Network search cancelled");
        if (c.stop) {
            EXPECT_LT(ended - stoppedAt, 1500u);
        } else {
            EXPECT_GE(ended - start, 1500u);
        }
        EXPECT_LT(ended - start, 6000u);
    }
}

// The session ends while its search runs: the host's data channel stops it, so the host ends
// promptly and the viewer gets no report.
TEST_F(NetworkSearchE2E, EndingTheSessionStopsItsSearch) {
    ASSERT_NO_FATAL_FAILURE(startSearchingHost("qs5"));
    ASSERT_TRUE(
        e2e::waitFor([&] { return e2e::hostStatus(handle_).state == QB_STATE_REGISTERED; }));
    qb::testing::TempFolder logs;
    const int64_t before = voidSyns();
    FILE* viewer =
        e2e::startViewerProgram(handle_, brokerUrl(), "--timeout 60 search", logs / "err");
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(e2e::approveNextRequest(handle_));
    ASSERT_TRUE(e2e::waitFor([&] { return voidSyns() > before; }));
    const uint64_t stopping = monotonicMillis();
    EXPECT_EQ(stopHost(handle_), QB_STATUS_OK);
    EXPECT_LT(monotonicMillis() - stopping, 5000u);
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, viewer)) > 0)
        out.append(buffer, n);
    EXPECT_NE(::pclose(viewer), 0);
    EXPECT_EQ(out.find("\"type\":14"), std::string::npos) << out;
}

// A search that cannot run (here: the user's locale is not a usable name) is answered with the
// failure form, and the viewer reports the refusal.
TEST_F(NetworkSearchE2E, AFailedSearchIsAnsweredWithTheFailureForm) {
    e2e::ScopedEnv env;
    env.set("LC_ALL", "de DE");
    ASSERT_NO_FATAL_FAILURE(startSearchingHost("qs1"));
    e2e::ViewerRun run;
    const Json report = searchThroughViewer(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("refused: search_failed"), std::string::npos) << run.err;
    EXPECT_EQ(text(member(report, "Error"), 64), "search_failed");
    EXPECT_EQ(integer(member(report, "AddressesChecked")), 0);
    EXPECT_EQ(integer(member(report, "DurationMilliseconds")), 0);
    EXPECT_EQ(serializeJson(member(report, "ScannedNetworks")), "[]");
    EXPECT_EQ(serializeJson(member(report, "Hosts")), "[]");
}

}  // namespace
}  // namespace qb

// The host driven through its C control interface, as an embedder drives it, against the real
// qb-broker on loopback; the test plays the viewer through the broker's viewer API and reads what
// the host sent from the broker's call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "core/clock.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "e2e_support.h"
#include "quillbeam/host.h"
#include "viewer_fixture.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;
using broker::test::HttpResult;
using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;

// Holds one drained host event. state and error carry event-specific numbers, such as a stage and
// an HTTP status for host_failed_stage. dropped is read from the event's fields.
struct Event {
    std::string name;
    uint32_t state;
    uint32_t error;
    int64_t dropped;
};

class HostControlE2E : public ::testing::Test {
protected:
    // The broker is shared across the whole test process, so its faults and call log are cleared
    // here. That way counts such as "exactly one release" cover only this test.
    void SetUp() override {
        broker_ = &sharedBroker();
        test("faults/clear", "null");
        test("calls/clear", "null");
    }

    void TearDown() override {
        // Tests that destroy the host themselves reset handle_ to 0, so the host is not destroyed
        // twice.
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
    }

    // A call to the broker's test controls.
    Json test(const std::string& path, const std::optional<std::string>& body = std::nullopt) {
        const HttpResult result =
            httpRequest(broker_->httpUrl() + "/api/test/" + path, body, {}, "");
        EXPECT_EQ(result.status, 200) << path << ": " << result.body;
        return result.json();
    }

    void fault(const std::string& method, const std::string& path, int status,
               const std::string& extra = "") {
        // `extra` is spliced in raw and must start with a comma. For example, 503 with
        // ",\"times\":1" gives {"method":"POST","path":"/api/host-leases","status":503,"times":1}.
        // Without "times" the fault stays for every matching call.
        test("faults", "{\"method\":\"" + method + "\",\"path\":\"" + path +
                           "\",\"status\":" + std::to_string(status) + extra + "}");
    }

    // The host calls the broker recorded for `method path` (path prefix when it ends in '*').
    std::vector<Json> calls(const std::string& method, const std::string& path) {
        std::vector<Json> found;
        const Json log = test("calls");
        for (const Json& call : member(log, "calls").items) {
            const std::string callPath = text(member(call, "path"), 4096);
            // A path ending in '*' matches by prefix. "/api/host-requests/flood*" matches
            // "/api/host-requests/flood0", while "/api/sessions/" alone would need an exact match.
            const bool prefix = !path.empty() && path.back() == '*';
            const bool matches =
                prefix ? callPath.rfind(path.substr(0, path.size() - 1), 0) == 0 : callPath == path;
            if (text(member(call, "method"), 16) == method && matches)
                found.push_back(call);
        }
        return found;
    }

    // The default options here are 1, unlike e2e::hostConfig's 0. The HTTPS consent pass adds 4 to
    // make 5.
    void create(const std::string& url, uint32_t capabilities = 15, uint32_t options = 1) {
        HostConfig config = e2e::hostConfig(url, capabilities, options);
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
    }

    void startRegistered(uint32_t capabilities = 15, uint32_t options = 1) {
        create(broker_->httpUrl(), capabilities, options);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }))
            << "state " << status().state;
    }

    HostStatus status() {
        HostStatus s{};
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    std::pair<std::string, std::string> credentials() {
        HostCredentials c{};
        c.recordSize = sizeof c;
        EXPECT_EQ(getHostCredentials(handle_, &c), QB_STATUS_OK);
        // The strings are copied before the record is zeroed, so the values outlive the record.
        std::pair<std::string, std::string> values{c.hostId, c.password};
        std::memset(&c, 0, sizeof c);
        return values;
    }

    // Each call consumes the events it reads. Anything drained here is gone from the host's queue,
    // and later reads see only newer events.
    std::vector<Event> drainEvents() {
        std::vector<Event> events;
        char buffer[2048];
        for (;;) {
            uint32_t required = 0;
            EXPECT_EQ(nextHostEvent(handle_, buffer, sizeof buffer, &required), QB_STATUS_OK);
            // The host answers "null" when no event is queued. That ends the drain.
            if (std::string(buffer) == "null")
                return events;
            const Json line = parseJson(buffer);
            const Json& fields = member(line, "fields");
            events.push_back({text(member(line, "event"), 64),
                              static_cast<uint32_t>(integer(member(fields, "state"))),
                              static_cast<uint32_t>(integer(member(fields, "error"))),
                              integer(member(fields, "dropped"))});
        }
    }

    // Waits for the event and returns it; fails the test when it does not come.
    Event awaitEvent(const std::string& name, std::vector<Event>* seen = nullptr) {
        std::vector<Event> all;
        Event found{};
        // Every drained event is kept, not just the first match, because draining consumes them.
        // Callers that check order later get the full list through `seen`.
        const bool came = waitFor([&] {
            for (const Event& e : drainEvents()) {
                all.push_back(e);
                if (e.name == name && found.name.empty())
                    found = e;
            }
            return !found.name.empty();
        });
        if (seen != nullptr)
            *seen = all;
        EXPECT_TRUE(came) << "no " << name;
        return found;
    }

    // Asks for a session as a viewer would.
    std::string viewerRequest(uint32_t capabilities, const std::vector<std::string>& offers = {},
                              const std::string& password = "") {
        // The host's own ID and password are read fresh, then passed with the capabilities, offers
        // and password option to the viewer-side helper. The helper returns the broker's request
        // ID.
        const auto [hostId, hostPassword] = credentials();
        return testing::requestSession(broker_->httpUrl(), hostId, hostPassword,
                                       {capabilities, offers, password});
    }

    std::string decisionBodyFor(const std::string& requestId) {
        std::vector<Json> posted;
        // waitFor's result is not checked here. A decision that never comes shows up as the size
        // check below failing and an empty body being returned.
        waitFor([&] {
            posted = calls("POST", "/api/host-requests/" + requestId + "/decision");
            return !posted.empty();
        });
        EXPECT_EQ(posted.size(), 1u);
        return posted.empty() ? "" : text(member(posted.front(), "body"), 65536);
    }

    BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
};

TEST_F(HostControlE2E, ConsentRoundTripOverHttpAndHttps) {
    // The same round trip runs once over HTTP and once over HTTPS. Each pass destroys its host and
    // clears the call log at the end, so the second pass starts from nothing.
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        // HTTPS to the broker's self-made certificate needs the private-LAN test opt-in.
        create(secure ? broker_->httpsUrl() : broker_->httpUrl(), 15, secure ? 5 : 1);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // A second start on a running host is refused rather than restarted.
        EXPECT_EQ(startHost(handle_), QB_STATUS_WRONG_STATE);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
        const auto [hostId, password] = credentials();
        // The host ID is 11 characters and the password 19.
        EXPECT_EQ(hostId.size(), 11u);
        EXPECT_EQ(password.size(), 19u);

        const std::vector<std::string> offers = {"qbs5Video",  "displaySwitch", "screenSettings",
                                                 "qbs5Resize", "textInput",     "secureAttention"};
        const std::string requestId = viewerRequest(7, offers);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_CONSENT; }));
        const HostStatus pending = status();
        EXPECT_EQ(pending.requestedCapabilities, 7u);
        EXPECT_NE(pending.requestToken, 0u);
        // A token the host never issued is refused.
        EXPECT_EQ(decideRequest(handle_, pending.requestToken + 1, 7, 1),
                  QB_STATUS_NO_SUCH_REQUEST);
        // A capability set other than the requested 7 is refused as well, even 3, which lies
        // within 7. The token and the capabilities must both match the pending request.
        EXPECT_EQ(decideRequest(handle_, pending.requestToken, 3, 1), QB_STATUS_NO_SUCH_REQUEST);
        ASSERT_EQ(decideRequest(handle_, pending.requestToken, 7, 1), QB_STATUS_OK);
        // A request can be decided only once; the second decision finds nothing pending.
        EXPECT_EQ(decideRequest(handle_, pending.requestToken, 7, 1), QB_STATUS_NO_SUCH_REQUEST);

        // Every offered feature comes back true. secureDesktopBridge was not offered and comes
        // back false. The members appear in the host's fixed order, not the order of the offers.
        EXPECT_EQ(decisionBodyFor(requestId),
                  "{\"approve\":true,\"approvedCapabilities\":7,\"displaySwitch\":true,"
                  "\"screenSettings\":true,\"qbs5Resize\":true,\"textInput\":true,"
                  "\"secureAttention\":true,\"secureDesktopBridge\":false,\"qbs5Video\":true}");
        // The session cannot be served yet: it ends at once and the host is back to waiting.
        EXPECT_TRUE(waitFor([&] { return !calls("POST", "/api/sessions/*").empty(); }));
        std::vector<Event> events;
        awaitEvent("session_stopped", &events);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));

        ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
        // stopHost returns before the run ends, so the test waits for running to drop to 0 and
        // then expects the host to be back in the idle state.
        ASSERT_TRUE(waitFor([&] { return status().running == 0; }));
        EXPECT_EQ(status().state, QB_STATE_IDLE);
        // Exactly one lease release is expected for the one registration of this pass.
        EXPECT_EQ(calls("POST", "/api/host-leases/release").size(), 1u);
        ASSERT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
        test("calls/clear", "null");
    }
}

TEST_F(HostControlE2E, HttpsTrustComesFromTheSystemOrTheBrokerCaSetting) {
    // Without the setting the broker's self-made certificate is refused: the run fails at the
    // lease; with it the host registers.
    const std::string caFile = ::testing::TempDir() + "/broker-ca.pem";
    // The broker's certificate is written to a file that only the trusted pass points at.
    FILE* file = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(broker_->certificatePem().c_str(), file);
    std::fclose(file);
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "with the setting" : "without the setting");
        if (trusted) {
            ::setenv("QUILLBEAM_BROKER_CA_FILE", caFile.c_str(), 1);
        } else {
            ::unsetenv("QUILLBEAM_BROKER_CA_FILE");
        }
        // The variable is unset again right after createHost, yet the trusted pass still
        // registers. This shows the setting is read when the host is created, not when it starts.
        create(broker_->httpsUrl(), 15, 1);
        ::unsetenv("QUILLBEAM_BROKER_CA_FILE");
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // Waiting for either end state lets the untrusted pass finish without running into the
        // timeout.
        ASSERT_TRUE(waitFor([&] {
            const uint32_t state = status().state;
            return state == QB_STATE_REGISTERED || state == QB_STATE_FAILED;
        }));
        EXPECT_EQ(status().state, trusted ? QB_STATE_REGISTERED : QB_STATE_FAILED);
        ASSERT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
    }
}

TEST_F(HostControlE2E, DenialCarriesOnlyTheMembersItMust) {
    startRegistered();
    // Three offers are made with capabilities 3, and the request is then denied below.
    const std::string requestId = viewerRequest(3, {"qbs5Video", "screenSettings", "qbs5Resize"});
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_CONSENT; }));
    const HostStatus pending = status();
    ASSERT_EQ(decideRequest(handle_, pending.requestToken, 3, 0), QB_STATUS_OK);
    // screenSettings and qbs5Resize were offered but are left out of the denial. displaySwitch,
    // textInput and secureAttention appear as false, and qbs5Video stays true.
    EXPECT_EQ(decisionBodyFor(requestId),
              "{\"approve\":false,\"approvedCapabilities\":0,\"displaySwitch\":false,"
              "\"textInput\":false,\"secureAttention\":false,\"secureDesktopBridge\":false,"
              "\"qbs5Video\":true}");
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
}

TEST_F(HostControlE2E, RefusedRequestsAreDeniedWithoutAsking) {
    // The host is started with capabilities 31 and options 1.
    startRegistered(31, 1);
    struct Case {
        const char* name;
        uint32_t capabilities;
        std::string password;
    } cases[] = {
        {"view with tunnels", 17, ""},
        {"files alone on a password host", 8, ""},
        {"wrong password", 1, "Qm#AAAAAAAAAAAAAAAA"},
    };
    for (const Case& c : cases) {
        const std::string requestId = viewerRequest(c.capabilities, {}, c.password);
        const std::string body = decisionBodyFor(requestId);
        EXPECT_EQ(body.rfind("{\"approve\":false,\"approvedCapabilities\":0,", 0), 0u)
            << c.name << ": " << body;
    }
    // No session may have started from any of the three requests.
    for (const Event& e : drainEvents())
        EXPECT_NE(e.name, "session_started");
    EXPECT_EQ(status().state, QB_STATE_REGISTERED);
}

TEST_F(HostControlE2E, LeaseFailuresEndTheRunWithTheirStage) {
    struct Case {
        const char* name;
        std::string extra;
        int status;
        uint32_t conflict;
    } cases[] = {
        {"device already online", ",\"title\":\"device_already_online\",\"times\":1", 409, 1},
        {"unavailable", ",\"title\":\"unavailable\",\"times\":1", 503, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault("POST", "/api/host-leases", c.status, c.extra);
        create(broker_->httpUrl());
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        // The run ends by itself once the lease fails, so running reaching 0 marks the end.
        ASSERT_TRUE(waitFor([&] { return status().running == 0; }));
        EXPECT_EQ(status().state, QB_STATE_FAILED);
        // Both lease failures leave error 2 in the host status.
        EXPECT_EQ(status().error, 2u);
        std::vector<std::string> names;
        std::vector<Event> failures;
        for (const Event& e : drainEvents()) {
            names.push_back(e.name);
            if (e.name.rfind("host_failed", 0) == 0)
                failures.push_back(e);
        }
        // The event stream starts with starting, host_access_mode and ends with stopped, whatever
        // the failure.
        const std::vector<std::string> expectedStart = {"starting", "host_access_mode"};
        EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), names.begin()));
        EXPECT_EQ(names.back(), "stopped");
        ASSERT_EQ(failures.size(), c.conflict != 0 ? 2u : 1u);
        if (c.conflict != 0) {
            EXPECT_EQ(failures[0].name, "host_failed_conflict");
            EXPECT_EQ(failures[0].state, c.conflict);
            EXPECT_EQ(failures[0].error, 409u);
        }
        EXPECT_EQ(failures.back().name, "host_failed_stage");
        // Both lease failures report stage 6, with the broker's HTTP status as the error.
        EXPECT_EQ(failures.back().state, 6u);
        EXPECT_EQ(failures.back().error, static_cast<uint32_t>(c.status));
        ASSERT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
    }
}

TEST_F(HostControlE2E, AMalformedLeaseGrantIsGivenBack) {
    // The broker granted a lease, but a member beyond the id and token is malformed: the run
    // fails at the lease check and releases what it was granted.
    const std::string credentials =
        "\"leaseId\":\"bGVhc2UtaWQ\",\"leaseToken\":\"dG9rZW4tdmFsdWU\","
        "\"passwordRequired\":true,\"persistentDevice\":false";
    const struct {
        const char* name;
        std::string rest;
    } cases[] = {
        {"locator not a token",
         ",\"hostLocator\":\"12 3\",\"expiresUtc\":\"2030-01-01T00:00:00Z\""},
        {"expiry malformed", ",\"hostLocator\":\"123456789\",\"expiresUtc\":\"tomorrow\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test("calls/clear", "null");
        // quoteJson turns the grant into a JSON string, so the broker returns it as the body of a
        // 200 answer to the first lease call.
        fault("POST", "/api/host-leases", 200,
              ",\"times\":1,\"contentType\":\"application/json\",\"body\":" +
                  quoteJson("{" + credentials + c.rest + "}"));
        create(broker_->httpUrl());
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().running == 0; }));
        EXPECT_EQ(status().state, QB_STATE_FAILED);
        bool stageSeen = false;
        for (const Event& e : drainEvents()) {
            if (e.name == "host_failed_stage") {
                stageSeen = true;
                // A malformed grant fails at stage 7, unlike the failed lease calls at stage 6.
                EXPECT_EQ(e.state, 7u);
            }
        }
        EXPECT_TRUE(stageSeen);
        // One release shows the host hands back the lease it was granted, even though it did not
        // accept the grant.
        EXPECT_EQ(calls("POST", "/api/host-leases/release").size(), 1u);
        ASSERT_EQ(destroyHost(handle_), QB_STATUS_OK);
        handle_ = 0;
    }
}

TEST_F(HostControlE2E, DirectModeRecoversFromAnUnavailableBroker) {
    fault("POST", "/api/host-leases", 503, ",\"title\":\"unavailable\",\"times\":1");
    // Capabilities 16 with options 2. The single 503 makes the host retry rather than fail.
    create(broker_->httpUrl(), 16, 2);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
    std::vector<Event> events;
    const Event reason = awaitEvent("host_recovery_reason", &events);
    // The recovery event carries 4 as its state and the broker's 503 as its error.
    EXPECT_EQ(reason.state, 4u);
    EXPECT_EQ(reason.error, 503u);
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
    // At least a second passes between the start and the registration, so the retry is not
    // immediate.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    for (const Event& e : drainEvents())
        events.push_back(e);
    const auto position = [&](const char* name) {
        // A missing event gets an index equal to events.size(), which places it after every event
        // that was found.
        return std::find_if(events.begin(), events.end(),
                            [&](const Event& e) { return e.name == name; }) -
               events.begin();
    };
    EXPECT_LT(position("host_recovery_reason"), position("reconnecting"));
    EXPECT_LT(position("reconnecting"), position("host_registered"));
    const auto [hostId, password] = credentials();
    EXPECT_FALSE(hostId.empty());
    // This host registers with an ID but no password.
    EXPECT_TRUE(password.empty());
    // Two lease calls are expected: the failed one and the retry that succeeded.
    EXPECT_EQ(calls("POST", "/api/host-leases").size(), 2u);
}

TEST_F(HostControlE2E, AReplayedProofIsDeniedWithoutAsking) {
    startRegistered();
    const auto [hostId, hostPassword] = credentials();
    std::string sent;
    testing::ViewerRequestOptions options;
    options.capabilities = 1;
    // sentBody captures the request body, so its proof can be replayed below.
    options.sentBody = &sent;
    const std::string requestId =
        testing::requestSession(broker_->httpUrl(), hostId, hostPassword, options);
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_CONSENT; }));
    ASSERT_EQ(decideRequest(handle_, status().requestToken, 1, 0), QB_STATUS_OK);
    decisionBodyFor(requestId);

    // The same proof again under another request ID, as a broker could pass it on.
    const std::string replayed =
        "[{\"requestId\":\"replayed1\",\"expiresUtc\":" +
        quoteJson(formatUtcTimestamp(unixMillisNow() + 60000)) +
        ",\"requestedCapabilities\":1,\"unattendedAuthentication\":" +
        serializeJson(member(parseJson(sent), "unattendedAuthentication")) + "}]";
    // The fault applies to one poll. That poll returns the replayed entry instead of the broker's
    // real list.
    fault("GET", "/api/host-requests", 200,
          ",\"times\":1,\"contentType\":\"application/json\",\"body\":" + quoteJson(replayed));
    bool asked = false;
    std::vector<Json> posted;
    EXPECT_TRUE(waitFor([&] {
        // `asked` stays true once any poll has seen the consent state. A brief prompt between
        // checks would still be caught if it showed at any of them.
        asked = asked || status().state == QB_STATE_CONSENT;
        posted = calls("POST", "/api/host-requests/replayed1/decision");
        return !posted.empty();
    })) << "the replayed proof was not answered";
    // The replay was denied without the user ever being asked.
    EXPECT_FALSE(asked);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(text(member(posted.front(), "body"), 65536).rfind("{\"approve\":false,", 0), 0u);
}

TEST_F(HostControlE2E, WrongProofsAreRefusedWhileTheUserDecides) {
    startRegistered();
    const auto [hostId, hostPassword] = credentials();
    // A well-formed proof of a wrong password: every copy costs the host a key derivation.
    std::string wrongPassword = hostPassword;
    // Only the last character changes, to 'x' unless it already was 'x', in which case it becomes
    // 'y'. The result always differs from the real password.
    wrongPassword.back() = wrongPassword.back() == 'x' ? 'y' : 'x';
    std::string wrongBody;
    testing::ViewerRequestOptions wrong;
    wrong.capabilities = 1;
    wrong.password = wrongPassword;
    wrong.sentBody = &wrongBody;
    // The host's real password goes in as before, while wrong.password supplies the one the proof
    // is made with.
    const std::string wrongId =
        testing::requestSession(broker_->httpUrl(), hostId, hostPassword, wrong);
    EXPECT_EQ(decisionBodyFor(wrongId).rfind("{\"approve\":false,", 0), 0u);

    // The user is asked about a good request and takes their time.
    viewerRequest(1);
    ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_CONSENT; }));
    const uint64_t firstToken = status().requestToken;

    // Meanwhile a flood of wrong proofs comes, then a second good request behind it.
    constexpr int kFlood = 3;
    const std::string authentication =
        serializeJson(member(parseJson(wrongBody), "unattendedAuthentication"));
    const std::string expires = quoteJson(formatUtcTimestamp(unixMillisNow() + 60000));
    std::string flood = "[";
    for (int i = 0; i < kFlood; ++i) {
        flood += i == 0 ? "" : ",";
        flood += "{\"requestId\":\"flood" + std::to_string(i) + "\",\"expiresUtc\":";
        flood += expires;
        flood += ",\"requestedCapabilities\":1,\"unattendedAuthentication\":";
        flood += authentication;
        flood += "}";
    }
    flood += "]";
    // The poll count is taken before the fault. A larger count afterwards shows the host kept
    // polling the broker while the prompt was open.
    const size_t polls = calls("GET", "/api/host-requests").size();
    fault("GET", "/api/host-requests", 200,
          ",\"times\":1,\"contentType\":\"application/json\",\"body\":" + quoteJson(flood));
    ASSERT_TRUE(waitFor([&] { return calls("GET", "/api/host-requests").size() > polls; }))
        << "the broker is not polled while the user is asked";
    const std::string secondId = viewerRequest(1);

    // Every wrong proof is refused while the prompt stays open, so none of them is left to hold
    // back the second request once the user has answered the first.
    EXPECT_TRUE(waitFor(
        [&] {
            // 40 s leaves room for one key derivation per wrong proof on a loaded machine.
            return calls("POST", "/api/host-requests/flood*").size() == static_cast<size_t>(kFlood);
        },
        40s))
        << "the flood was not answered while the user was asked";
    EXPECT_EQ(status().state, QB_STATE_CONSENT);
    // The open prompt is still the first request. The flood neither replaced it nor closed it.
    EXPECT_EQ(status().requestToken, firstToken);
    for (const Json& call : calls("POST", "/api/host-requests/flood*"))
        EXPECT_EQ(text(member(call, "body"), 65536).rfind("{\"approve\":false,", 0), 0u);

    ASSERT_EQ(decideRequest(handle_, firstToken, 1, 0), QB_STATUS_OK);
    // After the first denial, a new nonzero token different from the first marks the second good
    // request as now being put to the user.
    ASSERT_TRUE(waitFor([&] {
        const HostStatus now = status();
        return now.requestToken != 0 && now.requestToken != firstToken;
    })) << "the second request was never put to the user";
    const HostStatus second = status();
    // The approval reuses the requested capabilities from the status, since any other set is
    // refused.
    ASSERT_EQ(decideRequest(handle_, second.requestToken, second.requestedCapabilities, 1),
              QB_STATUS_OK);
    EXPECT_EQ(decisionBodyFor(secondId).rfind("{\"approve\":true,", 0), 0u);
}

TEST_F(HostControlE2E, TooLongARequestListFailsTheRequestLoop) {
    std::string list = "[";
    // The list holds 129 empty objects, one more than 128.
    for (int i = 0; i < 129; ++i)
        list += std::string(i ? "," : "") + "{}";
    list += "]";
    startRegistered();
    // Without "times" the oversized list is returned on every poll until the loop fails.
    fault("GET", "/api/host-requests", 200,
          ",\"contentType\":\"application/json\",\"body\":" + quoteJson(list));
    ASSERT_TRUE(waitFor([&] { return status().running == 0; }));
    EXPECT_EQ(status().state, QB_STATE_FAILED);
    std::vector<Event> stages;
    for (const Event& e : drainEvents()) {
        if (e.name == "host_failed_stage")
            stages.push_back(e);
    }
    ASSERT_EQ(stages.size(), 1u);
    // The request loop fails at stage 8 with error 0.
    EXPECT_EQ(stages[0].state, 8u);
    EXPECT_EQ(stages[0].error, 0u);
    // A failing loop gives the lease back first.
    EXPECT_EQ(calls("POST", "/api/host-leases/release").size(), 1u);
}

TEST_F(HostControlE2E, EventsDrainInOrderWithTheirDropCount) {
    // host_registered is the third event; the check allows more events to follow it.
    startRegistered();
    // Nobody drains while the host polls: a burst of denied requests overflows nothing, but the
    // order of what is queued must hold.
    const std::vector<Event> events = drainEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].name, "starting");
    EXPECT_EQ(events[0].state, 1u);
    EXPECT_EQ(events[1].name, "host_access_mode");
    EXPECT_EQ(events[1].state, 1u);
    EXPECT_EQ(events[2].name, "host_registered");
    for (const Event& e : events)
        EXPECT_EQ(e.dropped, 0);

    char small[8];
    uint32_t required = 0;
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(waitFor([&] { return status().running == 0; }));
    // An 8-byte buffer is refused, and `required` is set to the size the next event needs.
    ASSERT_EQ(nextHostEvent(handle_, small, sizeof small, &required), QB_STATUS_BUFFER_TOO_SMALL);
    // One byte less than `required` is still too small, so `required` includes the terminating
    // null. The refused calls leave the event queued.
    std::vector<char> exact(required - 1);
    EXPECT_EQ(nextHostEvent(handle_, exact.data(), required - 1, &required),
              QB_STATUS_BUFFER_TOO_SMALL);
    std::vector<char> enough(required);
    // With exactly `required` bytes the event is delivered. It is stopped, the event queued after
    // the earlier drain.
    EXPECT_EQ(nextHostEvent(handle_, enough.data(), required, &required), QB_STATUS_OK);
    EXPECT_EQ(text(member(parseJson(enough.data()), "event"), 64), "stopped");
}

}  // namespace
}  // namespace qb

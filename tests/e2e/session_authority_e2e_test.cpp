// Lease renewal and the session status query against the real qb-broker.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "broker_client/broker_client.h"
#include "broker_fixture.h"
#include "core/clock.h"
#include "core/errors.h"
#include "runtime/session_authority.h"

namespace qb {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;

// Each test gets its own broker, started with test controls on a free loopback port, and a
// BrokerClient on its HTTP URL that acts as the host.
class SessionAuthorityE2E : public ::testing::Test {
protected:
    SessionAuthorityE2E()
        : broker_({"--listen", "127.0.0.1:0", "--test-controls", "--quiet"}),
          host_(broker_.httpUrl(), false) {}

    // Posts body to /api/test/<path> and expects 200. A failing status is recorded by EXPECT_EQ
    // rather than thrown, so the test goes on with whatever JSON the broker answered.
    Json control(const std::string& path, const std::string& body = "null") {
        const auto result = httpRequest(broker_.httpUrl() + "/api/test/" + path, body, {}, "");
        EXPECT_EQ(result.status, 200) << path << ": " << result.body;
        return result.json();
    }

    // Reads the broker's call log with a GET (no body) and counts only entries whose path is
    // exactly /api/leases/renew, so the test's other calls never add to the count.
    size_t renewCalls() {
        const auto result =
            httpRequest(broker_.httpUrl() + "/api/test/calls", std::nullopt, {}, "");
        size_t count = 0;
        const Json log = result.json();
        for (const Json& call : member(log, "calls").items) {
            count += text(member(call, "path"), 256) == "/api/leases/renew";
        }
        return count;
    }

    // A password-less lease and one approved view session.
    std::string approvedSession() {
        // Registers a lease for a fingerprint of 64 'A' characters with an empty rate key. Its id
        // and token must be set on host_ before the decision request below, which is made as the
        // host.
        const Json lease = host_.request(
            "/api/host-leases",
            "{\"publicKeyFingerprint\":\"" + std::string(64, 'A') + "\",\"clientRateKey\":\"\"}");
        host_.setLease(token(member(lease, "leaseId"), 256),
                       token(member(lease, "leaseToken"), 256));
        const std::string locator = token(member(lease, "hostLocator"), 256);
        // The viewer's request goes through the plain helper without host credentials and names
        // the locator the lease returned.
        const auto created = httpRequest(
            broker_.httpUrl() + "/api/viewer/requests",
            "{\"hostLocator\":\"" + locator + "\",\"requestedCapabilities\":1}", {}, "");
        EXPECT_EQ(created.status, 200) << created.body;
        const std::string requestId = text(member(created.json(), "requestId"), 256);
        // Approving with capabilities 1 yields the session id, and the first status query later
        // reports that same 1.
        const Json decision =
            host_.request("/api/host-requests/" + requestId + "/decision",
                          std::string("{\"approve\":true,\"approvedCapabilities\":1}"));
        return token(member(decision, "sessionId"), 256);
    }

    // Declared before host_, so it is built first; host_'s initializer reads broker_.httpUrl().
    BrokerProcess broker_;
    BrokerClient host_;
};

// With the renewal last done at clock start t0, calls at t0 and at t0 + kIntervalMs - 1 send
// nothing, and the call at t0 + kIntervalMs sends the first renewal. Five more calls in the next
// interval send none, and the call one full interval later sends the second.
TEST_F(SessionAuthorityE2E, RenewalAtMostEveryThirtySecondsAndNeverWhenExpired) {
    approvedSession();
    ManualClock clock;
    // The expiry is kept in real Unix milliseconds, 5 s ahead, while the interval is counted on
    // the manual clock that the test advances by hand.
    std::atomic<int64_t> expiry{unixMillisNow() + 5000};
    LeaseRenewal renewal{clock.nowMillis(), &expiry, &clock};
    renewLeaseIfDue(renewal, host_);
    clock.advance(LeaseRenewal::kIntervalMs - 1);
    renewLeaseIfDue(renewal, host_);
    EXPECT_EQ(renewCalls(), 0u);
    clock.advance(1);
    renewLeaseIfDue(renewal, host_);
    EXPECT_EQ(renewCalls(), 1u);
    EXPECT_GT(expiry.load(), unixMillisNow() + 60000);  // the broker's 90 s lease
    clock.advance(LeaseRenewal::kIntervalMs - 1);
    for (int i = 0; i < 5; ++i)
        renewLeaseIfDue(renewal, host_);
    EXPECT_EQ(renewCalls(), 1u);
    clock.advance(1);
    renewLeaseIfDue(renewal, host_);
    EXPECT_EQ(renewCalls(), 2u);

    // An expiry 1 ms in the past, after a full interval has passed, must throw HttpError 401, and
    // the call log must still show only two renewals.
    expiry.store(unixMillisNow() - 1);
    clock.advance(LeaseRenewal::kIntervalMs);
    try {
        renewLeaseIfDue(renewal, host_);
        ADD_FAILURE() << "an expired lease was renewed";
    } catch (const HttpError& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_EQ(renewCalls(), 2u);
}

TEST_F(SessionAuthorityE2E, StatusAnswersAndTheirFailures) {
    const std::string sessionId = approvedSession();
    std::atomic<int64_t> expiry{0};
    // The first query answers the approved capabilities, 1, and moves the stored expiry into the
    // future.
    EXPECT_EQ(querySessionStatus(expiry, host_, sessionId), 1u);
    EXPECT_GT(expiry.load(), unixMillisNow());

    // Turns one query's outcome into the strings the cases expect: ok, unavailable, http <status>,
    // or the exception's message.
    const auto failure = [&]() -> std::string {
        try {
            querySessionStatus(expiry, host_, sessionId);
            return "ok";
        } catch (const SessionStatusUnavailable&) {
            return "unavailable";
        } catch (const HttpError& e) {
            return "http " + std::to_string(e.status);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    const std::string statusPath = "/api/sessions/" + sessionId + "/status";
    // A scripted status answer for the next query.
    const auto answer = [&](const std::string& id, const std::string& expires) {
        const std::string body = "{\"sessionId\":" + quoteJson(id) +
                                 ",\"expiresUtc\":" + quoteJson(expires) + ",\"capabilities\":1}";
        return "{\"method\":\"GET\",\"path\":" + quoteJson(statusPath) +
               ",\"status\":200,\"times\":1,\"contentType\":\"application/json\",\"body\":" +
               quoteJson(body) + "}";
    };
    // Cases run in order against the same session. The sessions/ controls change the session's
    // capabilities on the broker, and the faults controls script the next status answer: 404 gives
    // unavailable, 500 gives an HttpError, and another session's id gives a mismatch.
    struct Case {
        const char* name;
        std::string setup;  // test control path
        std::string body;
        std::string expected;
    } cases[] = {
        {"control revoked", "sessions/" + sessionId, "{\"capabilities\":1}", "ok"},
        {"no capabilities", "sessions/" + sessionId, "{\"capabilities\":0}",
         "Session authority expired"},
        {"unknown capability", "sessions/" + sessionId, "{\"capabilities\":32}",
         "Session authority expired"},
        {"expired", "faults", answer(sessionId, "2020-01-01T00:00:00Z"),
         "Session authority expired"},
        {"old broker", "faults",
         "{\"method\":\"GET\",\"path\":\"" + statusPath +
             "\",\"status\":404,\"title\":\"x\",\"times\":1}",
         "unavailable"},
        {"broker failure", "faults",
         "{\"method\":\"GET\",\"path\":\"" + statusPath +
             "\",\"status\":500,\"title\":\"x\",\"times\":1}",
         "http 500"},
        {"another session", "faults", answer("other", "2099-01-01T00:00:00Z"),
         "Session status mismatch"},
    };
    // Each case applies its control, then makes exactly one query and compares the outcome.
    for (const Case& c : cases) {
        control(c.setup, c.body);
        EXPECT_EQ(failure(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qb

// The broker client against a scripted HTTP server on loopback: the answers a real broker rarely
// gives (oversized, malformed, conflict and problem bodies) and the checks made before any request.
#include "broker_client/broker_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/errors.h"
#include "core/secret.h"
#include "freed_memory_watch.h"
#include "loopback_http_server.h"

namespace qb {
namespace {

// A server on loopback that gives every request the one canned HTTP response.
struct ScriptedServer : testing::LoopbackHttpServer {
    // Every request gets the same response whatever its path. url("") gives the base address that
    // each test builds its client on.
    explicit ScriptedServer(std::string response) { answerOthers(std::move(response)); }
    std::string url() const { return LoopbackHttpServer::url(""); }
};

// Builds a whole HTTP/1.1 response with an exact Content-Length and Connection: close, so the
// client reads exactly `body`. For example, status 503 with "{}" sends Content-Length: 2.
std::string response(int status, const std::string& body,
                     const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// What `request` throws, as "<kind>:<detail>".
std::string failureOf(const std::function<void()>& request) {
    // The handlers are tried in order, so an earlier, more specific type wins. std::runtime_error
    // catches anything left with its message, and "ok" means the request returned.
    try {
        request();
        return "ok";
    } catch (const HttpError& e) {
        // In the cases below, conflict kind 1 and 2 mark the two host-lease conflict titles, and 0
        // marks every other answer.
        return "http:" + std::to_string(e.status) + "/" + std::to_string(e.conflictKind);
    } catch (const BrokerResponseError& e) {
        return "response:" + std::to_string(e.code);
    } catch (const NetworkError& e) {
        return std::string("network:") + e.what();
    } catch (const NativeConnectivityFailure& e) {
        return std::string("connectivity:") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime:") + e.what();
    }
}

// The extra headers come after Content-Type and before the credentials: view grant, then lease id,
// then lease token.
TEST(BrokerClient, HeadersInOrderAndJsonBack) {
    ScriptedServer server(response(200, "{\"ok\":true}"));
    BrokerClient broker(server.url(), false);
    broker.setLease("lease-1", "secret-token");
    broker.setViewGrant("grant-1");
    const Json reply = broker.request("/api/x", std::string("null"), "X-Extra: 1\r\n");
    EXPECT_TRUE(boolean(member(reply, "ok")));
    const std::string request = server.lastRequest();
    // rfind at position 0 checks that the request starts with this line; the request is a POST
    // because a body was given.
    EXPECT_EQ(request.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u);
    const size_t type = request.find("Content-Type: application/json\r\n");
    const size_t extra = request.find("X-Extra: 1\r\n");
    const size_t grant = request.find("X-Quillbeam-View-Grant: grant-1\r\n");
    const size_t id = request.find("X-Quillbeam-Lease-Id: lease-1\r\n");
    const size_t token = request.find("X-Quillbeam-Lease: secret-token\r\n");
    // This is a fatal assertion because a missing token would make the ordering checks below
    // compare against npos.
    ASSERT_NE(token, std::string::npos) << request;
    EXPECT_LT(type, extra);
    EXPECT_LT(extra, grant);
    EXPECT_LT(grant, id);
    EXPECT_LT(id, token);
    EXPECT_NE(request.find("User-Agent: Lumenoria QuickHost/0.3\r\n"), std::string::npos);
}

TEST(BrokerClient, AnswersMapOntoTheFailureTypes) {
    const std::string problemType = "https://tools.ietf.org/html/rfc9110#section-15.5.10";
    // With post false the request is sent with no body, as a GET. A run of 262142 'a' quoted as
    // JSON is a 262144-byte body, the largest the client accepts, and one byte more is refused.
    // Conflict kinds are read only on the host-lease path. managed_direct_unavailable becomes a
    // connectivity failure only in two forms: an error object with that single member, or a
    // problem+json body with only known members, where the content type is matched
    // case-insensitively and may carry parameters.
    struct Case {
        const char* name;
        std::string path;
        bool post;
        std::string response;
        std::string expected;
    } cases[] = {
        {"largest body", "/x", false, response(200, quoteJson(std::string(262142, 'a'))), "ok"},
        {"one byte too large", "/x", false, response(200, quoteJson(std::string(262143, 'a'))),
         "runtime:Invalid protocol data"},
        {"not JSON", "/x", false, response(200, "<html>"), "response:13"},
        {"other status", "/x", false, response(503, "{}"), "http:503/0"},
        {"redirect not followed", "/x", false,
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "http:302/0"},
        {"lease conflict", "/api/host-leases", true,
         response(409, "{\"title\":\"device_already_online\"}"), "http:409/1"},
        {"identity conflict", "/api/host-leases", true,
         response(409, "{\"title\":\"device_identity_conflict\"}"), "http:409/2"},
        {"conflict body too large", "/api/host-leases", true,
         response(409,
                  "{\"title\":\"device_already_online\",\"x\":\"" + std::string(2000, 'a') + "\"}"),
         "http:409/0"},
        {"conflict elsewhere", "/api/other", true,
         response(409, "{\"title\":\"device_already_online\"}"), "http:409/0"},
        {"direct unavailable (error form)", "/api/sessions/s/managed-direct/open", true,
         response(409, "{\"error\":\"managed_direct_unavailable\"}"),
         "connectivity:Authenticated direct path unavailable"},
        {"error form with another member", "/api/sessions/s/managed-direct/open", true,
         response(409, "{\"error\":\"managed_direct_unavailable\",\"x\":1}"), "http:409/0"},
        {"problem form, mixed-case type with charset", "/api/sessions/s/managed-direct/peer", false,
         response(
             409,
             "{\"type\":\"" + problemType +
                 "\",\"title\":\"managed_direct_unavailable\",\"status\":409,\"traceId\":\"t\"}",
             "Application/Problem+JSON ; charset=utf-8"),
         "connectivity:Authenticated direct path unavailable"},
        {"problem form, plain JSON type", "/api/sessions/s/managed-direct/peer", false,
         response(409, "{\"title\":\"managed_direct_unavailable\",\"status\":409}"), "http:409/0"},
        {"problem form, unknown member", "/api/sessions/s/managed-direct/peer", false,
         response(409, "{\"title\":\"managed_direct_unavailable\",\"status\":409,\"more\":1}",
                  "application/problem+json"),
         "http:409/0"},
        {"problem body not an object", "/api/sessions/s/managed-direct/open", true,
         response(409, "[1]", "application/problem+json"), "runtime:Invalid protocol data"},
    };
    // Each case gets its own server and client, so no connection or state carries over from one
    // case to the next.
    for (const Case& c : cases) {
        ScriptedServer server(c.response);
        BrokerClient broker(server.url(), false);
        EXPECT_EQ(failureOf([&] {
                      broker.request(c.path,
                                     c.post ? std::optional<std::string>("null") : std::nullopt);
                  }),
                  c.expected)
            << c.name;
    }
}

TEST(BrokerClient, RefusalsBeforeAnyRequest) {
    ScriptedServer server(response(200, "{}"));
    BrokerClient broker(server.url(), false);
    // The path must start with exactly one '/'. A path with a host part or a relative path is
    // refused before connecting.
    EXPECT_EQ(failureOf([&] { broker.request("//evil.example/x"); }),
              "runtime:Invalid protocol data");
    EXPECT_EQ(failureOf([&] { broker.request("relative"); }), "runtime:Invalid protocol data");
    // The cancel flag is already set, so the attempt ends before any connection.
    std::atomic<bool> cancel{true};
    broker.setCancel(&cancel, std::nullopt);
    EXPECT_EQ(failureOf([&] { broker.request("/x"); }),
              "connectivity:BrokerClient attempt cancelled");
    // None of the refusals above reached the server.
    EXPECT_EQ(server.requests(), 0);
    // A base URL that carries a path is refused when the client is built.
    EXPECT_EQ(failureOf([] { BrokerClient("http://127.0.0.1:1/api", false); }),
              "runtime:Invalid protocol data");
}

TEST(BrokerClient, UnreachableBrokerIsANetworkFailure) {
    // Connections to this port are refused, and the client reports that as a NetworkError.
    const testing::RefusingPort refusing;
    BrokerClient broker(refusing.url(""), false);
    EXPECT_EQ(failureOf([&] { broker.request("/x"); }), "network:Server communication failed");
}

TEST(BrokerClient, SecretHeaderLinesAreNeverReleasedUnwiped) {
    // Every credential the client sends, and a relay key passed as an extra header line.
    constexpr const char* kMarker = "Sx7Qm2Vw9Kp4";
    ScriptedServer server(response(200, "{\"ok\":true}"));
    BrokerClient broker(server.url(), false);
    broker.setLease("lease-1", std::string("lease-") + kMarker);
    broker.setViewGrant(std::string("grant-") + kMarker);
    broker.setCredentialHeader("X-Operator", std::string("operator-") + kMarker);
    const SecretString relayKey(std::string("X-Quillbeam-Relay-Key: key-") + kMarker + "\r\n");
    {
        // The watch covers only the request, per the test's name. The client's stored credentials
        // and relayKey are still alive here and are not counted.
        const testing::FreedMemoryWatch watch(kMarker);
        broker.request("/api/x", std::string("null"), relayKey.get());
        EXPECT_EQ(watch.leakedBlocks(), 0u);
    }
    // The lines did reach the server.
    EXPECT_NE(server.lastRequest().find(std::string("X-Quillbeam-Relay-Key: key-") + kMarker),
              std::string::npos);
    // This shows the secret lines were really built and sent, so the zero count above is not
    // because they were never made.
    EXPECT_NE(server.lastRequest().find(std::string("X-Quillbeam-View-Grant: grant-") + kMarker),
              std::string::npos);
}

}  // namespace
}  // namespace qb

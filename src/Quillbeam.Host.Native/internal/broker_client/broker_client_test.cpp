// The broker client against a scripted HTTP server on loopback: the answers a real broker rarely
// gives (oversized, malformed, conflict and problem bodies) and the checks made before any request.
#include "broker_client/broker_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/secret.h"
#include "freed_memory_watch.h"

namespace qb {
namespace {

// Answers each connection with one canned HTTP response; counts the requests it saw.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    std::string lastRequest() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                last_ = request;
            }
            ++requests_;
            size_t sent = 0;
            while (sent < response_.size()) {
                const ssize_t n =
                    ::send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            ::close(client);
        }
    }

    std::string response_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

std::string response(int status, const std::string& body,
                     const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// What `request` throws, as "<kind>:<detail>".
std::string failureOf(const std::function<void()>& request) {
    try {
        request();
        return "ok";
    } catch (const HttpError& e) {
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

TEST(BrokerClient, HeadersInOrderAndJsonBack) {
    ScriptedServer server(response(200, "{\"ok\":true}"));
    BrokerClient broker(server.url(), false);
    broker.setLease("lease-1", "secret-token");
    broker.setViewGrant("grant-1");
    const Json reply = broker.request("/api/x", std::string("null"), "X-Extra: 1\r\n");
    EXPECT_TRUE(boolean(member(reply, "ok")));
    const std::string request = server.lastRequest();
    EXPECT_EQ(request.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u);
    const size_t type = request.find("Content-Type: application/json\r\n");
    const size_t extra = request.find("X-Extra: 1\r\n");
    const size_t grant = request.find("X-Quillbeam-View-Grant: grant-1\r\n");
    const size_t id = request.find("X-Quillbeam-Lease-Id: lease-1\r\n");
    const size_t token = request.find("X-Quillbeam-Lease: secret-token\r\n");
    ASSERT_NE(token, std::string::npos) << request;
    EXPECT_LT(type, extra);
    EXPECT_LT(extra, grant);
    EXPECT_LT(grant, id);
    EXPECT_LT(id, token);
    EXPECT_NE(request.find("User-Agent: Lumenoria QuickHost/0.3\r\n"), std::string::npos);
}

TEST(BrokerClient, AnswersMapOntoTheFailureTypes) {
    const std::string problemType = "https://tools.ietf.org/html/rfc9110#section-15.5.10";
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
    EXPECT_EQ(failureOf([&] { broker.request("//evil.example/x"); }),
              "runtime:Invalid protocol data");
    EXPECT_EQ(failureOf([&] { broker.request("relative"); }), "runtime:Invalid protocol data");
    std::atomic<bool> cancel{true};
    broker.setCancel(&cancel, std::nullopt);
    EXPECT_EQ(failureOf([&] { broker.request("/x"); }),
              "connectivity:BrokerClient attempt cancelled");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(failureOf([] { BrokerClient("http://127.0.0.1:1/api", false); }),
              "runtime:Invalid protocol data");
}

TEST(BrokerClient, UnreachableBrokerIsANetworkFailure) {
    // A port nothing listens on: connection refused.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    BrokerClient broker("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), false);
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
        const testing::FreedMemoryWatch watch(kMarker);
        broker.request("/api/x", std::string("null"), relayKey.get());
        EXPECT_EQ(watch.leakedBlocks(), 0u);
    }
    // The lines did reach the server.
    EXPECT_NE(server.lastRequest().find(std::string("X-Quillbeam-Relay-Key: key-") + kMarker),
              std::string::npos);
    EXPECT_NE(server.lastRequest().find(std::string("X-Quillbeam-View-Grant: grant-") + kMarker),
              std::string::npos);
}

}  // namespace
}  // namespace qb

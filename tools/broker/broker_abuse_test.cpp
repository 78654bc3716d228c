// qb-broker under abuse: each test runs an abusive client against the real program on loopback
// and shows that, while it runs, a legitimate host still registers, a legitimate viewer still gets
// its challenge, request, consent and session, and the relay keeps forwarding. The abusive client
// comes from other loopback addresses (127.0.0.2 and up), which is how the broker tells clients
// apart; the tables are made small with --limit so that each attack stays short.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "channel/relay_frame.h"
#include "core/clock.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::broker::test {
namespace {

using namespace std::chrono_literals;

// The host and viewer use addresses other than the attacker's. Per-source limits the attacker uses
// up therefore never count against them.
constexpr const char* kHostSource = "127.0.0.1";
constexpr const char* kViewerSource = "127.0.0.3";
constexpr const char* kAttacker = "127.0.0.2";

// Text members longer than 65536 are cut off by that limit.
std::string str(const Json& value, const char* key) {
    return text(member(value, key), 65536);
}

// Filler of a plausible size. Only its form matters to the calls below.
std::string randomBase64(size_t bytes) {
    return base64Encode(randomBytes(bytes));
}

// A P-256 public key in the SPKI form the transport sends.
std::string keyExchangeKey() {
    return base64Encode(ecdhGenerate().publicSpki);
}

// Checks the condition first, then every 20 ms. A condition already true returns at once, and a
// false one fails only after the deadline.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The lease credentials. headers() turns them into the two headers that authenticate host calls.
struct Host {
    std::string leaseId;
    std::string leaseToken;
    std::string locator;
    std::vector<std::string> headers() const {
        return {"X-Quillbeam-Lease-Id: " + leaseId, "X-Quillbeam-Lease: " + leaseToken};
    }
};

// What one side learned from opening the relay. role and allocation are needed to build its
// frames, and a null allocation means the open failed.
struct RelaySide {
    std::string keyText;
    std::unique_ptr<RelayAllocation> allocation;
    uint8_t role = 0;
};

// A raw TCP connection from a chosen loopback address that sends nothing.
class IdleConnection {
public:
    IdleConnection(const std::string& hostPort, const std::string& source) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        const size_t colon = hostPort.rfind(':');
        remote.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
        ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &remote.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~IdleConnection() { ::close(fd_); }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    // The result is ignored. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    void send(const std::string& data) {
        (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    // True once the broker has closed the connection (EOF or reset).
    bool closedByPeer() {
        // Non-blocking, so an open but silent connection gives EAGAIN and counts as not closed.
        // Any data read is discarded and also counts as not closed.
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // What the broker answered, up to its close (at most `timeout`).
    std::string readAll(std::chrono::milliseconds timeout) {
        // Stops at end of file or a hard error. Otherwise it collects what arrives and sleeps 10
        // ms between empty polls until the deadline.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return out;
    }

private:
    int fd_ = -1;
};

class BrokerAbuseTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port. Each entry becomes "--limit name=value" to shrink
    // one table or rate.
    void start(std::vector<std::string> limits) {
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--test-controls",
                                              "--quiet"};
        for (std::string& limit : limits) {
            arguments.push_back("--limit");
            arguments.push_back(std::move(limit));
        }
        broker = std::make_unique<BrokerProcess>(arguments);
    }

    void TearDown() override {
        if (!broker)
            return;
        const std::string log = broker->log();
        // Only the last 4000 bytes of the log are printed, to keep a failure readable.
        EXPECT_EQ(broker->stop(), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // One call over plain HTTP (secure: HTTPS) from `source`; status 0 when the connection failed.
    HttpResult call(const std::string& source, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt,
                    const std::vector<std::string>& headers = {}, bool secure = false) {
        // Connection errors turn into status 0, so a test can count refusals without catching.
        try {
            return httpRequest((secure ? broker->httpsUrl() : broker->httpUrl()) + path, body,
                               headers, broker->certificatePem(), source);
        } catch (const std::runtime_error&) {
            return HttpResult{};
        }
    }

    // The fingerprint is the upper-case hex SHA-256 of the SPKI bytes. Random bytes look like a
    // new key each time, and repeated bytes repeat the same key.
    static std::string leaseBody(const Bytes& spki) {
        return JsonWriter()
            .str("publicKeyFingerprint", hexUpper(sha256(spki)))
            .str("clientRateKey", "")
            .str("temporaryHostPublicKeySpki", base64Encode(spki))
            .done();
    }

    std::optional<Host> registerHost(const std::string& source, const Bytes& spki,
                                     long* status = nullptr, bool secure = false) {
        // `status` receives the reply's status even when the lease is refused.
        const HttpResult result = call(source, "/api/host-leases", leaseBody(spki), {}, secure);
        if (status != nullptr)
            *status = result.status;
        if (result.status != 200)
            return std::nullopt;
        const Json lease = result.json();
        return Host{str(lease, "leaseId"), str(lease, "leaseToken"), str(lease, "hostLocator")};
    }

    // Only the challenge fields come from the look-up. The encrypted parts are random data of
    // fitting sizes, so the broker can accept the request while the host could never verify the
    // proof.
    static std::string proofFor(const Json& lookup) {
        return JsonWriter()
            .str("hostKeyFingerprint", str(lookup, "publicKeyFingerprint"))
            .str("challengeId", str(lookup, "challengeId"))
            .str("challengeNonce", str(lookup, "challengeNonce"))
            .str("encryptedKey", randomBase64(256))
            .str("nonce", randomBase64(12))
            .str("authenticationTag", randomBase64(16))
            .str("ciphertext", randomBase64(200))
            .done();
    }

    static std::string requestBody(const std::string& locator, const Json& lookup) {
        return JsonWriter()
            .str("hostLocator", locator)
            .num("requestedCapabilities", 1)
            .raw("unattendedAuthentication", proofFor(lookup))
            .done();
    }

    // A viewer's look-up and request from `source`; the request's reply (status 0: the look-up
    // already failed with lookupStatus).
    HttpResult lookUpAndRequest(const std::string& source, const std::string& locator,
                                long* lookupStatus = nullptr) {
        // Both calls come from the same source, so both count against that source's limits.
        const HttpResult lookup = call(source, "/api/viewer/hosts/" + locator);
        if (lookupStatus != nullptr)
            *lookupStatus = lookup.status;
        // A failed look-up returns status 0, which callers comparing against 429 will see as a
        // failure.
        if (lookup.status != 200)
            return HttpResult{};
        return call(source, "/api/viewer/requests", requestBody(locator, lookup.json()));
    }

    RelaySide openRelay(const std::string& source, const std::string& sessionId,
                        const std::vector<std::string>& headers) {
        // Channel 1 with a fresh ECDH public key, so each side has its own key exchange.
        const std::string body = JsonWriter()
                                     .num("channel", 1)
                                     .str("keyExchangePublicKey", keyExchangeKey())
                                     .num("authVersion", 2)
                                     .done();
        const HttpResult result =
            call(source, "/api/sessions/" + sessionId + "/managed-relay/open", body, headers);
        EXPECT_EQ(result.status, 200) << result.body;
        RelaySide side;
        if (result.status != 200)
            return side;
        const Json json = result.json();
        side.keyText = str(json, "authenticationKey");
        side.role = static_cast<uint8_t>(integer(member(json, "role")));
        // The allocation ID decodes to 16 bytes and the key to 32. With role, they let
        // buildRelayFrame produce frames the broker accepts for this side.
        side.allocation = std::make_unique<RelayAllocation>(
            base64Decode(str(json, "allocationId"), 16), base64DecodeSecret(side.keyText, 32));
        return side;
    }

    // A legitimate host and viewer up to an approved session with channel 1 open on both sides.
    struct LegitimateSession {
        Host host;
        std::string sessionId;
        std::vector<std::string> viewerHeaders;
        RelaySide hostSide;
        RelaySide viewerSide;
    };
    // Runs register, look-up, request, host listing, approval and both relay opens, in that order.
    // Each later step needs an ID or token from the one before. Any failure records an expectation
    // and returns nullopt.
    std::optional<LegitimateSession> legitimateSession() {
        LegitimateSession s;
        long status = 0;
        std::optional<Host> host = registerHost(kHostSource, randomBytes(294), &status);
        EXPECT_EQ(status, 200) << "the legitimate host could not register";
        if (!host)
            return std::nullopt;
        s.host = *host;
        const HttpResult lookup = call(kViewerSource, "/api/viewer/hosts/" + host->locator);
        EXPECT_EQ(lookup.status, 200) << "the legitimate viewer got no challenge: " << lookup.body;
        if (lookup.status != 200)
            return std::nullopt;
        const HttpResult created =
            call(kViewerSource, "/api/viewer/requests", requestBody(host->locator, lookup.json()));
        EXPECT_EQ(created.status, 200) << "the legitimate request was refused: " << created.body;
        if (created.status != 200)
            return std::nullopt;
        const std::string requestId = str(created.json(), "requestId");
        s.viewerHeaders = {"X-Quillbeam-Viewer-Token: " + str(created.json(), "viewerToken")};
        const HttpResult listed =
            call(kHostSource, "/api/host-requests", std::nullopt, host->headers());
        // The host must see the request listed before it decides on it.
        EXPECT_NE(listed.body.find(requestId), std::string::npos) << listed.body;
        const HttpResult decided =
            call(kHostSource, "/api/host-requests/" + requestId + "/decision",
                 "{\"approve\":true,\"approvedCapabilities\":1}", host->headers());
        EXPECT_EQ(decided.status, 200) << "consent could not be given: " << decided.body;
        if (decided.status != 200)
            return std::nullopt;
        s.sessionId = str(decided.json(), "sessionId");
        s.hostSide = openRelay(kHostSource, s.sessionId, host->headers());
        s.viewerSide = openRelay(kViewerSource, s.sessionId, s.viewerHeaders);
        if (!s.hostSide.allocation || !s.viewerSide.allocation)
            return std::nullopt;
        return s;
    }

    static Bytes frame(RelaySide& side, uint8_t kind, uint8_t fill) {
        Bytes payload(100, fill);
        // Byte 5 of the otherwise uniform payload is set to 1. Bind requests carry no payload at
        // all.
        payload[5] = 1;
        return buildRelayFrame(*side.allocation, kind, 1, side.role,
                               kind == kRelayKindBindRequest ? Bytes{} : payload);
    }

    // Binds both sides over UDP and checks that a data frame goes from the viewer to the host.
    void expectUdpRelayForwards(LegitimateSession& s, UdpSide& hostUdp, UdpSide& viewerUdp) {
        const std::string relay = broker->address("relayUdp");
        // Each side waits for its bind acknowledgement before the next step, so data is sent only
        // once both are bound.
        hostUdp.sendTo(relay, frame(s.hostSide, kRelayKindBindRequest, 0));
        ASSERT_TRUE(hostUdp.receive(5s).has_value()) << "no bind acknowledgement";
        viewerUdp.sendTo(relay, frame(s.viewerSide, kRelayKindBindRequest, 0));
        ASSERT_TRUE(viewerUdp.receive(5s).has_value()) << "no bind acknowledgement";
        expectForwarded(s, hostUdp, viewerUdp);
    }
    // Expects sockets already bound. A data frame from the viewer must reach the host's socket
    // within 5 seconds.
    void expectForwarded(LegitimateSession& s, UdpSide& hostUdp, UdpSide& viewerUdp) {
        viewerUdp.sendTo(broker->address("relayUdp"), frame(s.viewerSide, kRelayKindData, 0x5A));
        const std::optional<Bytes> received = hostUdp.receive(5s);
        ASSERT_TRUE(received.has_value()) << "the relay stopped forwarding";
        EXPECT_EQ(readRelayFrame(*received).kind, kRelayKindData);
    }

    // The whole legitimate path, relay over UDP included.
    void expectLegitimateRun() {
        // A new session with new sockets each time, so it proves the broker still admits
        // newcomers.
        std::optional<LegitimateSession> s = legitimateSession();
        ASSERT_TRUE(s.has_value());
        UdpSide hostUdp;
        UdpSide viewerUdp;
        expectUdpRelayForwards(*s, hostUdp, viewerUdp);
    }

    std::unique_ptr<BrokerProcess> broker;
};

// ---------------------------------------------------------------------------------------------

TEST_F(BrokerAbuseTest, RequestFloodFillsNeitherTheTableNorKeepsCancelledSlots) {
    // Six hosts with ten requests each make 60 attempts, against 16 pending per source, 8 per
    // source and host, and 48 in all. Refusals must therefore occur. The high bursts make them
    // come from table limits, not rate limits.
    start({"requests=48", "pending-per-source=16", "pending-per-source-and-host=8",
           "request-burst=1000", "host-request-burst=1000"});
    std::optional<LegitimateSession> before = legitimateSession();
    ASSERT_TRUE(before.has_value());
    UdpSide hostUdp;
    UdpSide viewerUdp;
    expectUdpRelayForwards(*before, hostUdp, viewerUdp);

    // The attacker registers six hosts of its own and fills each with requests, then cancels them
    // all and does it again: cancelled requests must not hold slots.
    std::vector<Host> hosts;
    for (int i = 0; i < 6; ++i) {
        std::optional<Host> host = registerHost(kAttacker, randomBytes(294));
        ASSERT_TRUE(host.has_value());
        hosts.push_back(*host);
    }
    // The second round can only get requests if the cancellations of the first round freed their
    // slots.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<std::string, std::string>> created;  // id, token
        int refused = 0;
        for (const Host& host : hosts) {
            for (int i = 0; i < 10; ++i) {
                const HttpResult result = lookUpAndRequest(kAttacker, host.locator);
                if (result.status == 200) {
                    created.emplace_back(str(result.json(), "requestId"),
                                         str(result.json(), "viewerToken"));
                } else {
                    ++refused;
                    // Every refusal must be 429. A failed look-up would show as status 0 and fail
                    // here.
                    EXPECT_EQ(result.status, 429);
                }
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_GT(refused, 0);
        expectLegitimateRun();
        expectForwarded(*before, hostUdp, viewerUdp);
        // Each cancellation carries the viewer token returned with its request.
        for (const auto& [id, viewerToken] : created) {
            EXPECT_EQ(call(kAttacker, "/api/viewer/requests/" + id + "/cancel", "null",
                           {"X-Quillbeam-Viewer-Token: " + viewerToken})
                          .status,
                      200);
        }
        // Once cancelled, the attacker's own quota is free again.
        if (round == 0) {
            // Checked only after round 0. Round 1 leaves its cancelled slots unchecked.
            EXPECT_EQ(lookUpAndRequest(kAttacker, hosts[0].locator).status, 200);
        }
    }
}

TEST_F(BrokerAbuseTest, LeaseFloodNeitherReusesAKeyNorFillsTheTable) {
    start({"leases=32", "leases-per-source=8", "lease-burst=1000"});
    std::optional<LegitimateSession> before = legitimateSession();
    ASSERT_TRUE(before.has_value());
    UdpSide hostUdp;
    UdpSide viewerUdp;
    expectUdpRelayForwards(*before, hostUdp, viewerUdp);

    // One public key, many registrations: only the first gets a lease while it lives.
    const Bytes spki = randomBytes(294);
    int granted = 0;
    // The same SPKI 40 times: the first attempt gets 200, and every later one must get 409 while
    // that lease lives.
    for (int i = 0; i < 40; ++i) {
        long status = 0;
        registerHost(kAttacker, spki, &status);
        granted += status == 200;
        if (i > 0) {
            EXPECT_EQ(status, 409);
        }
    }
    EXPECT_EQ(granted, 1);
    // Fresh keys from one source: bounded per source.
    int refused = 0;
    // Another source with 40 fresh keys against leases-per-source=8, so 429s must appear.
    for (int i = 0; i < 40; ++i) {
        long status = 0;
        registerHost("127.0.0.4", randomBytes(294), &status);
        refused += status == 429;
    }
    EXPECT_GT(refused, 0);
    expectLegitimateRun();
    expectForwarded(*before, hostUdp, viewerUdp);
}

TEST_F(BrokerAbuseTest, UnboundWebSocketsDoNotHoldTheRelaySlots) {
    start({"websockets=16", "websockets-per-source=4", "relay-bind-ms=1500"});
    std::optional<LegitimateSession> before = legitimateSession();
    ASSERT_TRUE(before.has_value());
    UdpSide hostUdp;
    UdpSide viewerUdp;
    expectUdpRelayForwards(*before, hostUdp, viewerUdp);

    const std::string url = "ws://" + broker->address("http") + "/relay";
    std::vector<std::unique_ptr<WebSocketSide>> held;
    int refused = 0;
    for (int source = 2; source < 6; ++source) {
        for (int i = 0; i < 8; ++i) {
            try {
                held.push_back(
                    std::make_unique<WebSocketSide>(url, "", "127.0.0." + std::to_string(source)));
            } catch (const std::exception&) {
                ++refused;
            }
        }
    }
    EXPECT_EQ(refused, 16);  // four per source

    // A legitimate side still gets a WebSocket (an unbound one makes room) and binds on it.
    std::optional<LegitimateSession> s = legitimateSession();
    ASSERT_TRUE(s.has_value());
    std::unique_ptr<WebSocketSide> hostSocket;
    // The table is full, so the host's socket succeeds only once the broker drops an unbound one.
    // relay-bind-ms=1500 is well inside waitFor's 10 seconds.
    EXPECT_TRUE(waitFor([&] {
        try {
            hostSocket = std::make_unique<WebSocketSide>(url, "", kHostSource);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    })) << "no relay WebSocket for the legitimate host";
    ASSERT_TRUE(hostSocket);
    hostSocket->send(frame(s->hostSide, kRelayKindBindRequest, 0));
    ASSERT_TRUE(hostSocket->receive(5s).has_value()) << "no bind acknowledgement";
    UdpSide viewerSide;
    // The viewer binds over UDP while the host is on the WebSocket, so forwarding must cross
    // transports.
    viewerSide.sendTo(broker->address("relayUdp"), frame(s->viewerSide, kRelayKindBindRequest, 0));
    ASSERT_TRUE(viewerSide.receive(5s).has_value());
    viewerSide.sendTo(broker->address("relayUdp"), frame(s->viewerSide, kRelayKindData, 0x33));
    const std::optional<Bytes> forwarded = hostSocket->receive(5s);
    ASSERT_TRUE(forwarded.has_value()) << "the relay did not forward over the WebSocket";
    EXPECT_EQ(readRelayFrame(*forwarded).kind, kRelayKindData);
    expectForwarded(*before, hostUdp, viewerUdp);

    // Sockets that never bind are closed once their time to bind is over.
    EXPECT_TRUE(waitFor([&] {
        // Reads pending data first. A socket that still yields data sends the check round again
        // instead of passing.
        for (auto& socket : held) {
            if (socket && !socket->closed() && socket->receive(1ms).has_value())
                return false;
        }
        for (auto& socket : held) {
            if (socket && !socket->closed())
                return false;
        }
        return true;
    }));
}

TEST_F(BrokerAbuseTest, IdleConnectionsLockOutNeitherListener) {
    start({"connections=32", "connections-per-source=8", "first-request-ms=1000", "idle-ms=2000"});
    std::optional<LegitimateSession> before = legitimateSession();
    ASSERT_TRUE(before.has_value());
    UdpSide hostUdp;
    UdpSide viewerUdp;
    expectUdpRelayForwards(*before, hostUdp, viewerUdp);

    std::vector<std::unique_ptr<IdleConnection>> idle;
    // Five sources try 10 connections each, 50 in all, against 8 per source and 32 in total.
    for (int source = 2; source < 7; ++source) {
        for (int i = 0; i < 10; ++i) {
            idle.push_back(std::make_unique<IdleConnection>(broker->address("http"),
                                                            "127.0.0." + std::to_string(source)));
        }
    }
    // The broker has taken or refused every one of them (8 per source, 32 in all) before the
    // legitimate client comes: an attacker's connection still in the listen queue would
    // otherwise race the legitimate one for the last place.
    EXPECT_TRUE(waitFor([&] {
        size_t closed = 0;
        for (auto& connection : idle)
            closed += connection->closedByPeer() ? 1 : 0;
        // At most 32 can be held, so at least 50 - 32 = 18 must already be closed.
        return closed >= idle.size() - 32;
    }));
    // HTTPS has its own connections; HTTP makes room by closing an idle one.
    EXPECT_EQ(call(kHostSource, "/api/health", std::nullopt, {}, true).status, 200);
    EXPECT_EQ(call(kHostSource, "/api/health").status, 200);
    expectLegitimateRun();
    expectForwarded(*before, hostUdp, viewerUdp);
    // Under that pressure, connections that send no request are closed soon.
    EXPECT_TRUE(waitFor([&] {
        for (auto& connection : idle) {
            if (!connection->closedByPeer())
                return false;
        }
        return true;
    }));
}

TEST_F(BrokerAbuseTest, LookupsEvictNoOtherViewersChallengeAndAreRateLimited) {
    start({"lookup-burst=60", "miss-burst=10", "miss-per-minute=10"});
    std::optional<Host> host = registerHost(kHostSource, randomBytes(294));
    ASSERT_TRUE(host.has_value());
    // The viewer takes its challenge before the attacker's look-ups, so eviction would hit it.
    const HttpResult lookup = call(kViewerSource, "/api/viewer/hosts/" + host->locator);
    ASSERT_EQ(lookup.status, 200);

    // Another client fetches challenges for the same host in between.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(call(kAttacker, "/api/viewer/hosts/" + host->locator).status, 200);
    // The challenge fetched first must still be accepted after the attacker's forty.
    EXPECT_EQ(call(kViewerSource, "/api/viewer/requests", requestBody(host->locator, lookup.json()))
                  .status,
              200)
        << "the viewer's challenge was evicted by another client";

    // Probing random IDs is throttled; other clients' look-ups are not.
    int throttled = 0;
    for (int i = 0; i < 30; ++i) {
        // Each ID is distinct and is expected to be unknown. The first misses give 404, and once
        // miss-burst=10 is spent they give 429.
        const long status =
            call(kAttacker, "/api/viewer/hosts/" + std::to_string(100000000 + i * 7919)).status;
        throttled += status == 429;
        EXPECT_TRUE(status == 404 || status == 429) << status;
    }
    EXPECT_GT(throttled, 0);
    // With its misses spent, the attacker is refused even for a real locator. expectLegitimateRun
    // then shows other sources still pass.
    EXPECT_EQ(call(kAttacker, "/api/viewer/hosts/" + host->locator).status, 429);
    expectLegitimateRun();
}

TEST_F(BrokerAbuseTest, RequestFloodAgainstOneHostLeavesRoomForOtherViewers) {
    start({"pending-per-host=16", "pending-per-source-and-host=4", "request-burst=1000",
           "host-request-burst=8"});
    std::optional<LegitimateSession> before = legitimateSession();
    ASSERT_TRUE(before.has_value());
    // The attacker floods the legitimate host with proofs that the host will have to reject.
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        // pending-per-source-and-host=4 admits at most 4 of the 30, hence at least 26 refused.
        refused += lookUpAndRequest(kAttacker, before->host.locator).status == 429;
    }
    EXPECT_GE(refused, 26);
    // The attacker holds at most 4 of the 16 per-host places, so the viewer's new request still
    // fits.
    const HttpResult lookup = call(kViewerSource, "/api/viewer/hosts/" + before->host.locator);
    ASSERT_EQ(lookup.status, 200);
    EXPECT_EQ(call(kViewerSource, "/api/viewer/requests",
                   requestBody(before->host.locator, lookup.json()))
                  .status,
              200);
    expectLegitimateRun();
}

}  // namespace
}  // namespace qb::broker::test

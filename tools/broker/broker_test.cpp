// End-to-end tests of qb-broker: the real program on ephemeral loopback ports, driven over HTTPS
// and HTTP (libcurl), UDP and WebSocket exactly as a host and a viewer drive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "channel/relay_frame.h"
#include "core/clock.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "temp_folder.h"
#include "transport/stun.h"

namespace qb::broker::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 300ms;  // how long a dropped frame is waited for

// Reads a string member through text with a limit of 65536; every test reads reply fields this
// way.
std::string str(const Json& value, const char* key) {
    return text(member(value, key), 65536);
}
// Reads an integer member; the helpers here and in the tests fail through the JSON helpers, not by
// returning a default.
int64_t num(const Json& value, const char* key) {
    return integer(member(value, key));
}

std::string randomBase64(size_t bytes) {
    return base64Encode(randomBytes(bytes));
}

// A key-exchange key as the transport sends it: a P-256 public key in SPKI form.
std::string p256Key() {
    return base64Encode(ecdhGenerate().publicSpki);
}

// The credentials and public locator a registered host keeps; headers() renders the two lease
// headers every host-authenticated call carries.
struct Host {
    std::string leaseId;
    std::string leaseToken;
    std::string locator;
    std::string fingerprint;
    std::vector<std::string> headers() const {
        return {"X-Quillbeam-Lease-Id: " + leaseId, "X-Quillbeam-Lease: " + leaseToken};
    }
};

// The request a viewer created and the viewer token that authenticates its later polls and session
// calls.
struct Viewer {
    std::string requestId;
    std::string token;
    std::vector<std::string> headers() const { return {"X-Quillbeam-Viewer-Token: " + token}; }
};

// A relay side as the host or viewer keeps it: its allocation and the channel it serves.
struct RelaySideKeys {
    // Kept as text because the peer poll puts the allocation id in the path and the key in a
    // header, besides checks that neither appears in the log.
    std::string allocationText;
    std::string keyText;
    std::unique_ptr<RelayAllocation> allocation;
    uint8_t role = 0;
    uint8_t channel = 0;
};

// Each test gets its own broker process on ephemeral loopback ports with test controls on, so
// relay counters and recorded calls start fresh; broker.address gives the ports it actually bound.
class BrokerTest : public ::testing::Test {
protected:
    BrokerProcess broker{{"--listen", "127.0.0.1:0", "--test-controls"}};

    // Every test ends with a clean stop: no sanitizer finding, no leak, no hang.
    void TearDown() override {
        // The log is read before stop so the failure message can show its last 4000 characters.
        const std::string log = broker.log();
        EXPECT_EQ(broker.stop(), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // secure picks the HTTPS or plain HTTP listener; the broker's certificate PEM is passed along
    // so the HTTPS request can trust it.
    HttpResult call(const std::string& path, const std::optional<std::string>& body = std::nullopt,
                    const std::vector<std::string>& headers = {}, bool secure = true) {
        return httpRequest((secure ? broker.httpsUrl() : broker.httpUrl()) + path, body, headers,
                           broker.certificatePem());
    }

    // Registers with a random 294-byte SPKI and its uppercase hex SHA-256 fingerprint, then keeps
    // the lease id, lease token and locator from the reply.
    Host registerHost() {
        const Bytes spki = randomBytes(294);
        Host host;
        host.fingerprint = hexUpper(sha256(spki));
        const std::string body = JsonWriter()
                                     .str("publicKeyFingerprint", host.fingerprint)
                                     .str("clientRateKey", "")
                                     .str("temporaryHostPublicKeySpki", base64Encode(spki))
                                     .done();
        const HttpResult result = call("/api/host-leases", body);
        EXPECT_EQ(result.status, 200) << result.body;
        const Json lease = result.json();
        host.leaseId = token(member(lease, "leaseId"), 256);
        host.leaseToken = token(member(lease, "leaseToken"), 256);
        host.locator = token(member(lease, "hostLocator"), 256);
        return host;
    }

    // The viewer's look-up and a request with a proof that names the challenge it was given.
    Viewer requestSession(const Host& host, uint32_t capabilities,
                          const std::string& options = "") {
        const HttpResult lookup = call("/api/viewer/hosts/" + host.locator);
        EXPECT_EQ(lookup.status, 200) << lookup.body;
        const Json info = lookup.json();
        std::string body = JsonWriter()
                               .str("hostLocator", host.locator)
                               .num("requestedCapabilities", capabilities)
                               .raw("unattendedAuthentication", proofFor(info))
                               .done();
        if (!options.empty())
            body = body.substr(0, body.size() - 1) + "," + options + "}";
        const HttpResult created = call("/api/viewer/requests", body);
        EXPECT_EQ(created.status, 200) << created.body;
        const Json reply = created.json();
        return Viewer{token(member(reply, "requestId"), 256),
                      token(member(reply, "viewerToken"), 256)};
    }

    // Echoes the fingerprint, challenge id and challenge nonce from the lookup; the other fields
    // are random bytes of fixed lengths, and the tests expect 200 for such proofs.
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

    // Host and viewer up to an approved session with the given capabilities.
    std::string approvedSession(const Host& host, Viewer& viewer, uint32_t capabilities) {
        // Approves exactly the requested capabilities and sets every optional feature flag to
        // false.
        viewer = requestSession(host, capabilities);
        const std::string decision = JsonWriter()
                                         .flag("approve", true)
                                         .num("approvedCapabilities", capabilities)
                                         .flag("displaySwitch", false)
                                         .flag("textInput", false)
                                         .flag("secureAttention", false)
                                         .flag("secureDesktopBridge", false)
                                         .flag("qbs5Video", false)
                                         .done();
        const HttpResult result =
            call("/api/host-requests/" + viewer.requestId + "/decision", decision, host.headers());
        EXPECT_EQ(result.status, 200) << result.body;
        return token(member(result.json(), "sessionId"), 256);
    }

    // handshake is raw JSON added only when non-empty; reply, when given, receives the whole open
    // reply; secure=false opens over plain HTTP, which decides the scheme of the fallback
    // WebSocket endpoint.
    RelaySideKeys openRelay(const std::string& sessionId, const std::vector<std::string>& headers,
                            uint8_t channel, const std::string& keyExchange, Json* reply = nullptr,
                            bool secure = true, const std::string& handshake = "") {
        JsonWriter body;
        body.num("channel", channel).str("keyExchangePublicKey", keyExchange).num("authVersion", 2);
        if (!handshake.empty())
            body.raw("handshake", handshake);
        const HttpResult result = call("/api/sessions/" + sessionId + "/managed-relay/open",
                                       body.done(), headers, secure);
        EXPECT_EQ(result.status, 200) << result.body;
        const Json json = result.json();
        if (reply != nullptr)
            *reply = json;
        RelaySideKeys side;
        side.allocationText = token(member(json, "allocationId"), 256);
        side.keyText = str(json, "authenticationKey");
        side.role = static_cast<uint8_t>(num(json, "role"));
        side.channel = channel;
        // The allocation id is decoded with base64Decode and the key with base64DecodeSecret,
        // passing 16 and 32 as their byte sizes.
        side.allocation = std::make_unique<RelayAllocation>(base64Decode(side.allocationText, 16),
                                                            base64DecodeSecret(side.keyText, 32));
        return side;
    }

    // Counters are broker-wide; the UDP relay test can expect exact counts of 1 only because each
    // test runs its own broker.
    int64_t relayStat(const char* name) { return num(call("/api/test/relay-stats").json(), name); }
};

// An envelope-shaped payload: 66 bytes or more with the channel at offset 5.
Bytes payloadFor(uint8_t channel, uint8_t fill, size_t size = 100) {
    // fill marks the frame; a caller can overwrite further bytes to tell frames apart beyond 256.
    Bytes payload(size, fill);
    payload[5] = channel;
    return payload;
}

Bytes frameFrom(RelaySideKeys& side, uint8_t kind, const Bytes& payload = {}) {
    // The frame carries the side's channel and role, so the broker checks it against that side's
    // allocation.
    return buildRelayFrame(*side.allocation, kind, side.channel, side.role, payload);
}

// The receiving side's check; returns the payload of a valid frame for `side`.
Bytes acceptAt(RelaySideKeys& side, const std::optional<Bytes>& frame, uint8_t expectedKind) {
    // On a missing frame this records the failure and returns an empty payload, so the caller's
    // comparison fails too instead of the test crashing.
    EXPECT_TRUE(frame.has_value());
    if (!frame)
        return {};
    // The lookup offers the side's allocation only for its own channel, so a frame on another
    // channel fails; a valid frame returns that channel.
    EXPECT_EQ(checkRelayFrame(
                  *frame, side.role,
                  [&](uint8_t c) { return c == side.channel ? side.allocation.get() : nullptr; }),
              side.channel);
    const RelayFrameView view = readRelayFrame(*frame);
    EXPECT_EQ(view.kind, expectedKind);
    return Bytes(view.payload.begin(), view.payload.end());
}

// Binds `side` on its WebSocket: the bind request, then the broker's acknowledgement.
template <typename Socket>
void bindOn(Socket& socket, RelaySideKeys& side) {
    // Any socket type with send and receive(timeout) works; the acknowledgement must arrive within
    // 2 seconds and be valid for this side.
    socket.send(frameFrom(side, kRelayKindBindRequest));
    acceptAt(side, socket.receive(2s), kRelayKindBindAck);
}

// ---------------------------------------------------------------------------------------------

TEST_F(BrokerTest, LeaseLifeCycleChecksTheLeaseOnEveryCall) {
    // Taken before registration so it bounds the earliest possible renewal time below.
    const int64_t before = unixMillisNow();
    const Host host = registerHost();
    // An 11-character locator with dashes at 3 and 7, the same shape as the "000-000-000" used in
    // the refusal test.
    EXPECT_EQ(host.locator.size(), 11u);
    EXPECT_EQ(host.locator[3], '-');
    EXPECT_EQ(host.locator[7], '-');

    struct CredentialCase {
        const char* name;
        std::vector<std::string> headers;
        long status;
    };
    // Missing, partial, wrong or unknown lease credentials are 401; a viewer token next to a
    // lease, or a repeated token header, is an ambiguous credential and 400.
    const CredentialCase cases[] = {
        {"no headers", {}, 401},
        {"id only", {"X-Quillbeam-Lease-Id: " + host.leaseId}, 401},
        {"wrong token",
         {"X-Quillbeam-Lease-Id: " + host.leaseId, "X-Quillbeam-Lease: x" + host.leaseToken},
         401},
        {"unknown id",
         {"X-Quillbeam-Lease-Id: nope", "X-Quillbeam-Lease: " + host.leaseToken},
         401},
        {"lease and viewer token",
         {host.headers()[0], host.headers()[1], "X-Quillbeam-Viewer-Token: t"},
         400},
        {"duplicated token header", {host.headers()[0], host.headers()[1], host.headers()[1]}, 400},
        {"valid lease", host.headers(), 200},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult result = call("/api/host-requests", std::nullopt, c.headers);
        EXPECT_EQ(result.status, c.status) << result.body;
        if (c.status == 200) {
            // A freshly registered host has no pending requests, so the list is an empty array.
            EXPECT_EQ(result.body, "[]");
        }
    }

    // Renewal takes the JSON body null; the refusal test shows a body of {} is 400.
    const HttpResult renewed = call("/api/leases/renew", "null", host.headers());
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const int64_t expires = parseUtcTimestamp(str(renewed.json(), "expiresUtc"));
    // About 90 s of life: before is floored to a whole second so a timestamp without milliseconds
    // still passes; for before = 1,234,567 the floor is 1,234,000 + 89,000 = 1,323,000.
    EXPECT_GE(expires, before / 1000 * 1000 + 89'000);
    EXPECT_LE(expires, unixMillisNow() + 91'000);

    // An expired lease is refused everywhere, even before the sweep removes it.
    ASSERT_EQ(call("/api/test/leases/" + host.leaseId, "{\"expiresInMs\":-1}").status, 200);
    EXPECT_EQ(call("/api/leases/renew", "null", host.headers()).status, 401);
    EXPECT_EQ(call("/api/host-requests", std::nullopt, host.headers()).status, 401);

    const Host second = registerHost();
    // Release ends the lease at once: its credentials become 401 and its locator is no longer
    // found.
    EXPECT_EQ(call("/api/host-leases/release", "null", second.headers()).status, 200);
    EXPECT_EQ(call("/api/host-requests", std::nullopt, second.headers()).status, 401);
    EXPECT_EQ(call("/api/viewer/hosts/" + second.locator).status, 404);

    // Conflicts on demand: the next registration gets the 409 body the host classifies.
    const std::string fault = JsonWriter()
                                  .str("method", "POST")
                                  .str("path", "/api/host-leases")
                                  .num("status", 409)
                                  .str("title", "device_already_online")
                                  .done();
    ASSERT_EQ(call("/api/test/faults", fault).status, 200);
    const Bytes spki = randomBytes(64);
    const std::string body = JsonWriter()
                                 .str("publicKeyFingerprint", hexUpper(sha256(spki)))
                                 .str("clientRateKey", "")
                                 .str("temporaryHostPublicKeySpki", base64Encode(spki))
                                 .done();
    const HttpResult conflict = call("/api/host-leases", body);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.contentType, "application/problem+json");
    EXPECT_LE(conflict.body.size(), 1024u);
    EXPECT_EQ(str(conflict.json(), "title"), "device_already_online");
    EXPECT_EQ(call("/api/host-leases", body).status, 200);

    // The broker records calls in arrival order, and the first one this broker received was the
    // first registration.
    const Json calls = member(call("/api/test/calls").json(), "calls");
    ASSERT_FALSE(calls.items.empty());
    EXPECT_EQ(str(calls.items.front(), "path"), "/api/host-leases");
    const std::string log = broker.log();
    // Neither lease token may appear in the broker's log.
    EXPECT_EQ(log.find(host.leaseToken), std::string::npos);
    EXPECT_EQ(log.find(second.leaseToken), std::string::npos);
}

TEST_F(BrokerTest, RequestDecisionAndSessionAuthority) {
    const Host host = registerHost();
    // The locator with its dashes removed; the lookup accepts it and answers with the dashed form.
    const std::string digits =
        host.locator.substr(0, 3) + host.locator.substr(4, 3) + host.locator.substr(8);
    const HttpResult lookup = call("/api/viewer/hosts/" + digits);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    const Json info = lookup.json();
    EXPECT_EQ(str(info, "hostLocator"), host.locator);
    EXPECT_EQ(str(info, "publicKeyFingerprint"), host.fingerprint);
    EXPECT_TRUE(boolean(member(info, "passwordRequired")));
    EXPECT_TRUE(isTokenText(str(info, "challengeId")));
    EXPECT_TRUE(isTokenText(str(info, "challengeNonce")));

    const std::string proof = proofFor(info);
    const std::string request = JsonWriter()
                                    .str("hostLocator", host.locator)
                                    .num("requestedCapabilities", 15)
                                    .raw("unattendedAuthentication", proof)
                                    .flag("qbs5Video", true)
                                    .flag("displaySwitch", true)
                                    .flag("textInput", false)
                                    .done();
    const HttpResult created = call("/api/viewer/requests", request);
    ASSERT_EQ(created.status, 200) << created.body;
    const Viewer viewer{str(created.json(), "requestId"), str(created.json(), "viewerToken")};
    // A challenge answers one request only.
    EXPECT_EQ(call("/api/viewer/requests", request).status, 403);

    const Json listed = call("/api/host-requests", std::nullopt, host.headers()).json();
    ASSERT_EQ(listed.items.size(), 1u);
    const Json& entry = listed.items[0];
    EXPECT_EQ(str(entry, "requestId"), viewer.requestId);
    EXPECT_EQ(num(entry, "requestedCapabilities"), 15);
    EXPECT_GT(parseUtcTimestamp(str(entry, "expiresUtc")), unixMillisNow());
    // The host receives the viewer's proof unchanged, compared as parsed JSON.
    EXPECT_EQ(member(entry, "unattendedAuthentication"), parseJson(proof));
    EXPECT_TRUE(boolean(member(entry, "qbs5Video")));
    EXPECT_FALSE(boolean(member(entry, "textInput")));
    // Settings the viewer did not send are absent rather than defaulted.
    EXPECT_FALSE(has(entry, "screenSettings"));

    const std::string poll = "/api/viewer/requests/" + viewer.requestId;
    EXPECT_EQ(str(call(poll, std::nullopt, viewer.headers()).json(), "state"), "pending");
    EXPECT_EQ(call(poll, std::nullopt, {"X-Quillbeam-Viewer-Token: x" + viewer.token}).status, 401);

    // Approves 7 of the 15 asked: displaySwitch was asked and is granted, textInput is granted but
    // was not asked, qbs5Video was asked but is not granted, so only displaySwitch comes back
    // true.
    const std::string decision = JsonWriter()
                                     .flag("approve", true)
                                     .num("approvedCapabilities", 7)
                                     .flag("displaySwitch", true)
                                     .flag("textInput", true)
                                     .flag("secureAttention", false)
                                     .flag("secureDesktopBridge", false)
                                     .flag("qbs5Video", false)
                                     .done();
    const std::string decisionPath = "/api/host-requests/" + viewer.requestId + "/decision";
    const HttpResult decided = call(decisionPath, decision, host.headers());
    ASSERT_EQ(decided.status, 200) << decided.body;
    const Json granted = decided.json();
    const std::string sessionId = token(member(granted, "sessionId"), 256);
    EXPECT_EQ(num(granted, "capabilities"), 7);
    EXPECT_TRUE(boolean(member(granted, "displaySwitch")));
    EXPECT_FALSE(boolean(member(granted, "textInput")));  // not offered
    EXPECT_FALSE(boolean(member(granted, "qbs5Video")));  // offered, not granted
    EXPECT_FALSE(has(granted, "screenSettings"));
    // A request is decided once; a second decision is 409 and the request leaves the host's list.
    EXPECT_EQ(call(decisionPath, decision, host.headers()).status, 409);
    EXPECT_EQ(call("/api/host-requests", std::nullopt, host.headers()).body, "[]");

    const Json outcome = call(poll, std::nullopt, viewer.headers()).json();
    EXPECT_EQ(str(outcome, "state"), "approved");
    EXPECT_EQ(str(outcome, "sessionId"), sessionId);
    EXPECT_EQ(num(outcome, "capabilities"), 7);
    EXPECT_TRUE(boolean(member(outcome, "displaySwitch")));

    const std::string base = "/api/sessions/" + sessionId;
    // Reads the session status with the given credentials and returns its capabilities, checking
    // the session id on the way.
    auto capabilitiesSeenBy = [&](const std::vector<std::string>& headers) {
        const HttpResult status = call(base + "/status", std::nullopt, headers);
        EXPECT_EQ(status.status, 200) << status.body;
        EXPECT_EQ(str(status.json(), "sessionId"), sessionId);
        return num(status.json(), "capabilities");
    };
    EXPECT_EQ(capabilitiesSeenBy(host.headers()), 7);
    EXPECT_EQ(capabilitiesSeenBy(viewer.headers()), 7);
    // Only the host may revoke; revoking control takes 7 to 5, removing the value 2, and revoking
    // data then takes 5 to 1, removing the value 4.
    EXPECT_EQ(call(base + "/control/revoke", "null", viewer.headers()).status, 403);
    EXPECT_EQ(call(base + "/control/revoke", "null", host.headers()).status, 200);
    EXPECT_EQ(capabilitiesSeenBy(host.headers()), 5);
    EXPECT_EQ(call(base + "/data/revoke", "null", host.headers()).status, 200);
    EXPECT_EQ(capabilitiesSeenBy(host.headers()), 1);
    // The test route overwrites the capabilities directly, and the viewer sees the new value 3.
    ASSERT_EQ(call("/api/test/sessions/" + sessionId, "{\"capabilities\":3}").status, 200);
    EXPECT_EQ(capabilitiesSeenBy(viewer.headers()), 3);

    // Another host's lease, or another session's viewer token, is not this session's credential.
    const Host other = registerHost();
    // Valid credentials of another host or another session's viewer are 403, unlike the 401 for
    // invalid ones.
    EXPECT_EQ(call(base + "/status", std::nullopt, other.headers()).status, 403);
    Viewer otherViewer;
    approvedSession(other, otherViewer, 1);
    EXPECT_EQ(call(base + "/status", std::nullopt, otherViewer.headers()).status, 403);

    // Either side may stop; afterwards the session's status is 410 and its relay commit status
    // reads false.
    EXPECT_EQ(call(base + "/stop", "null", viewer.headers()).status, 200);
    EXPECT_EQ(call(base + "/status", std::nullopt, host.headers()).status, 410);
    EXPECT_EQ(call(base + "/managed-relay/commit-status", std::nullopt, host.headers()).body,
              "false");

    const std::string log = broker.log();
    EXPECT_EQ(log.find(viewer.token), std::string::npos);
    EXPECT_EQ(log.find(host.leaseToken), std::string::npos);
}

TEST_F(BrokerTest, RefusesMalformedAndUnauthenticatedCallsWithoutChangingState) {
    const Host host = registerHost();
    const Viewer viewer = requestSession(host, 3);
    const std::string decisionPath = "/api/host-requests/" + viewer.requestId + "/decision";
    const std::string approve = "{\"approve\":true,\"approvedCapabilities\":3}";
    // The lease id stays valid while the token gets an extra character, so the refusal comes from
    // the token check.
    std::vector<std::string> wrongLease = host.headers();
    wrongLease[1] += "x";

    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> body;
        std::vector<std::string> headers;
        long status;
    };
    // Approving 11 where 3 was requested adds the value 8, so it is 400; requesting 32 is out of
    // range while 15 is accepted elsewhere; a 70000-byte body is 413.
    const Case cases[] = {
        {"decision with a wrong lease token", decisionPath, approve, wrongLease, 401},
        {"decision with the viewer's token", decisionPath, approve, viewer.headers(), 401},
        {"capabilities not requested", decisionPath,
         "{\"approve\":true,\"approvedCapabilities\":11}", host.headers(), 400},
        {"denial with capabilities", decisionPath, "{\"approve\":false,\"approvedCapabilities\":1}",
         host.headers(), 400},
        {"malformed JSON", decisionPath, "{\"approve\":tru", host.headers(), 400},
        {"oversized body", decisionPath, std::string(70000, ' '), host.headers(), 413},
        {"unknown request", "/api/host-requests/nope/decision", approve, host.headers(), 404},
        {"request for an unknown host",
         "/api/viewer/requests",
         "{\"hostLocator\":\"000-000-000\",\"requestedCapabilities\":1}",
         {},
         404},
        {"request without a proof",
         "/api/viewer/requests",
         JsonWriter().str("hostLocator", host.locator).num("requestedCapabilities", 1).done(),
         {},
         403},
        {"proof for another host key",
         "/api/viewer/requests",
         JsonWriter()
             .str("hostLocator", host.locator)
             .num("requestedCapabilities", 1)
             .raw("unattendedAuthentication", JsonWriter()
                                                  .str("hostKeyFingerprint", std::string(64, 'A'))
                                                  .str("challengeId", "abc")
                                                  .str("challengeNonce", "def")
                                                  .str("encryptedKey", randomBase64(32))
                                                  .str("nonce", randomBase64(12))
                                                  .str("authenticationTag", randomBase64(16))
                                                  .str("ciphertext", randomBase64(32))
                                                  .done())
             .done(),
         {},
         403},
        {"capabilities out of range",
         "/api/viewer/requests",
         JsonWriter().str("hostLocator", host.locator).num("requestedCapabilities", 32).done(),
         {},
         400},
        {"renew with a body", "/api/leases/renew", "{}", host.headers(), 400},
        {"wrong method", "/api/host-requests", "null", host.headers(), 405},
        {"unknown path", "/api/nothing", std::nullopt, {}, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult result = call(c.path, c.body, c.headers);
        EXPECT_EQ(result.status, c.status) << result.body;
        // Every refusal carries the problem content type.
        if (c.status >= 400) {
            EXPECT_EQ(result.contentType, "application/problem+json");
        }
    }
    // Nothing changed: the one request is still pending and can still be decided.
    const Json listed = call("/api/host-requests", std::nullopt, host.headers()).json();
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(str(listed.items[0], "requestId"), viewer.requestId);
    EXPECT_EQ(call(decisionPath, approve, host.headers()).status, 200);
}

TEST_F(BrokerTest, RelayOverUdpBindsBothSidesAndForwardsReframedFrames) {
    const Host host = registerHost();
    Viewer viewer;
    const std::string sessionId = approvedSession(host, viewer, 3);
    const std::string base = "/api/sessions/" + sessionId + "/managed-relay";

    const Json configuration =
        call("/api/managed-transport/configuration", std::nullopt, host.headers()).json();
    EXPECT_TRUE(boolean(member(configuration, "managedRelayEnabled")));

    const std::string hostKey = p256Key();
    const std::string viewerKey = p256Key();
    Json opened;
    // The host opens first and gets role 1; its allocation text has no '+', '/' or '=', so it can
    // sit in the peer poll's path unchanged.
    RelaySideKeys hostSide = openRelay(sessionId, host.headers(), 1, hostKey, &opened);
    EXPECT_EQ(hostSide.role, 1);
    EXPECT_EQ(num(opened, "channel"), 1);
    EXPECT_GT(parseUtcTimestamp(str(opened, "expiresUtc")), unixMillisNow());
    EXPECT_EQ(hostSide.allocationText.find_first_of("+/="), std::string::npos);
    ASSERT_EQ(member(opened, "datagramEndpoints").items.size(), 1u);
    const std::string relayUdp = broker.address("relayUdp");
    EXPECT_EQ(text(member(opened, "datagramEndpoints").items[0], 512), "udp://" + relayUdp);
    EXPECT_EQ(str(opened, "fallbackWebSocketEndpoint"),
              "wss://" + broker.address("https") + "/relay");
    // Capabilities 3 do not select channel 3, so opening it is 400; the WebSocket test opens
    // channel 3 with capabilities 15.
    EXPECT_EQ(call(base + "/open",
                   "{\"channel\":3,\"keyExchangePublicKey\":\"" + hostKey + "\",\"authVersion\":2}",
                   host.headers())
                  .status,
              400);  // channel 3 is not selected by capabilities 3

    // The peer poll needs the allocation's key on top of the lease.
    const std::string peerPath = base + "/peer/" + hostSide.allocationText;
    EXPECT_EQ(call(peerPath, std::nullopt, host.headers()).status, 401);
    std::vector<std::string> wrongKey = host.headers();
    wrongKey.push_back("X-Quillbeam-Relay-Key: " + randomBase64(32));
    EXPECT_EQ(call(peerPath, std::nullopt, wrongKey).status, 403);
    std::vector<std::string> hostPeerHeaders = host.headers();
    hostPeerHeaders.push_back("X-Quillbeam-Relay-Key: " + hostSide.keyText);
    const Json notReady = call(peerPath, std::nullopt, hostPeerHeaders).json();
    EXPECT_FALSE(boolean(member(notReady, "ready")));
    EXPECT_FALSE(has(notReady, "peerKeyExchangePublicKey"));

    RelaySideKeys viewerSide = openRelay(sessionId, viewer.headers(), 1, viewerKey);
    EXPECT_EQ(viewerSide.role, 2);
    EXPECT_NE(viewerSide.allocationText, hostSide.allocationText);
    // The second open carries the signed handshake and keeps the allocation.
    const std::string handshake = "{\"signature\":\"c2ln\",\"transcript\":{\"carrier\":\"relay\"}}";
    const RelaySideKeys reopened =
        openRelay(sessionId, host.headers(), 1, hostKey, nullptr, true, handshake);
    EXPECT_EQ(reopened.allocationText, hostSide.allocationText);
    EXPECT_EQ(reopened.keyText, hostSide.keyText);
    std::vector<std::string> viewerPeerHeaders = viewer.headers();
    viewerPeerHeaders.push_back("X-Quillbeam-Relay-Key: " + viewerSide.keyText);
    const Json ready =
        call(base + "/peer/" + viewerSide.allocationText, std::nullopt, viewerPeerHeaders).json();
    EXPECT_TRUE(boolean(member(ready, "ready")));
    EXPECT_EQ(str(ready, "peerKeyExchangePublicKey"), hostKey);
    EXPECT_EQ(num(ready, "peerAuthVersion"), 2);
    EXPECT_EQ(member(ready, "peerHandshake"), parseJson(handshake));
    // A side cannot poll the other side's allocation.
    EXPECT_EQ(
        call(base + "/peer/" + viewerSide.allocationText, std::nullopt, hostPeerHeaders).status,
        404);

    UdpSide hostUdp;
    UdpSide viewerUdp;
    // Each side must bind from its own UDP socket before data is forwarded to it; both
    // acknowledgements are checked.
    hostUdp.sendTo(relayUdp, frameFrom(hostSide, kRelayKindBindRequest));
    acceptAt(hostSide, hostUdp.receive(2s), kRelayKindBindAck);
    viewerUdp.sendTo(relayUdp, frameFrom(viewerSide, kRelayKindBindRequest));
    acceptAt(viewerSide, viewerUdp.receive(2s), kRelayKindBindAck);

    const Bytes toViewer = payloadFor(1, 0xAB);
    hostUdp.sendTo(relayUdp, frameFrom(hostSide, kRelayKindData, toViewer));
    EXPECT_EQ(acceptAt(viewerSide, viewerUdp.receive(2s), kRelayKindData), toViewer);
    // Data goes both ways, here with a 1182-byte payload, and each side receives a frame rebuilt
    // for its own role and allocation.
    const Bytes toHost = payloadFor(1, 0xCD, 1182);
    viewerUdp.sendTo(relayUdp, frameFrom(viewerSide, kRelayKindData, toHost));
    EXPECT_EQ(acceptAt(hostSide, hostUdp.receive(2s), kRelayKindData), toHost);

    // A forged frame, a replayed frame and a frame of the other side's role are all dropped.
    Bytes forged = frameFrom(hostSide, kRelayKindData, toViewer);
    forged[60] ^= 1;
    hostUdp.sendTo(relayUdp, forged);
    const Bytes replayed = frameFrom(hostSide, kRelayKindData, toViewer);
    hostUdp.sendTo(relayUdp, replayed);
    // The first copy of the replayed frame is delivered; only its second send below is dropped as
    // a replay.
    EXPECT_TRUE(viewerUdp.receive(2s).has_value());
    hostUdp.sendTo(relayUdp, replayed);
    // A frame claiming role 2 under the host's allocation matches nothing and counts as unknown.
    hostUdp.sendTo(relayUdp, buildRelayFrame(*hostSide.allocation, kRelayKindData, 1, 2, toViewer));
    // One quiet wait covers both the replay and the wrong-role frame; the three counters show each
    // drop was classified once.
    EXPECT_FALSE(viewerUdp.receive(kQuiet).has_value());
    EXPECT_EQ(relayStat("droppedMac"), 1);
    EXPECT_EQ(relayStat("droppedReplay"), 1);
    EXPECT_EQ(relayStat("droppedUnknown"), 1);

    // Only the viewer commits: the host's attempt is 403, and the viewer's commit makes the status
    // true for the host.
    EXPECT_EQ(call(base + "/commit", "null", host.headers()).status, 403);
    EXPECT_EQ(call(base + "/commit-status", std::nullopt, host.headers()).body, "false");
    EXPECT_EQ(call(base + "/commit", "null", viewer.headers()).status, 200);
    EXPECT_EQ(call(base + "/commit-status", std::nullopt, host.headers()).body, "true");

    // Abort withdraws the side's allocations: its frames are no longer relayed.
    EXPECT_EQ(call(base + "/abort", "null", viewer.headers()).status, 200);
    EXPECT_EQ(call(base + "/commit-status", std::nullopt, host.headers()).body, "false");
    viewerUdp.sendTo(relayUdp, frameFrom(viewerSide, kRelayKindData, toHost));
    EXPECT_FALSE(hostUdp.receive(kQuiet).has_value());

    const std::string log = broker.log();
    // Neither relay key may appear in the log.
    EXPECT_EQ(log.find(hostSide.keyText), std::string::npos);
    EXPECT_EQ(log.find(viewerSide.keyText), std::string::npos);
}

TEST_F(BrokerTest, RelayOverWebSocketsForwardsBothWaysAndFollowsTheNewestCarrier) {
    const Host host = registerHost();
    Viewer viewer;
    // Capabilities 15 select channel 3, which the opens below use.
    const std::string sessionId = approvedSession(host, viewer, 15);
    Json hostOpened;
    Json viewerOpened;
    // The host asks over HTTPS and is sent to wss; the viewer asks over HTTP and is sent to ws.
    RelaySideKeys hostSide = openRelay(sessionId, host.headers(), 3, p256Key(), &hostOpened, true);
    RelaySideKeys viewerSide =
        openRelay(sessionId, viewer.headers(), 3, p256Key(), &viewerOpened, false);
    const std::string wss = str(hostOpened, "fallbackWebSocketEndpoint");
    const std::string ws = str(viewerOpened, "fallbackWebSocketEndpoint");
    EXPECT_EQ(wss, "wss://" + broker.address("https") + "/relay");
    EXPECT_EQ(ws, "ws://" + broker.address("http") + "/relay");

    WebSocketSide hostSocket(wss, broker.certificatePem());
    WebSocketSide viewerSocket(ws, broker.certificatePem());
    bindOn(hostSocket, hostSide);
    bindOn(viewerSocket, viewerSide);

    const Bytes toViewer = payloadFor(3, 0x11, 1182);
    hostSocket.send(frameFrom(hostSide, kRelayKindData, toViewer));
    EXPECT_EQ(acceptAt(viewerSide, viewerSocket.receive(2s), kRelayKindData), toViewer);
    const Bytes toHost = payloadFor(3, 0x22);
    viewerSocket.send(frameFrom(viewerSide, kRelayKindData, toHost));
    EXPECT_EQ(acceptAt(hostSide, hostSocket.receive(2s), kRelayKindData), toHost);

    // Flipping the last byte breaks authentication, so nothing reaches the host.
    Bytes forged = frameFrom(viewerSide, kRelayKindData, toHost);
    forged.back() ^= 1;
    viewerSocket.send(forged);
    EXPECT_FALSE(hostSocket.receive(kQuiet).has_value());

    // The viewer moves to UDP: its newest authenticated frame decides where it is reached.
    UdpSide viewerUdp;
    viewerUdp.sendTo(broker.address("relayUdp"), frameFrom(viewerSide, kRelayKindBindRequest));
    acceptAt(viewerSide, viewerUdp.receive(2s), kRelayKindBindAck);
    hostSocket.send(frameFrom(hostSide, kRelayKindData, toViewer));
    EXPECT_EQ(acceptAt(viewerSide, viewerUdp.receive(2s), kRelayKindData), toViewer);
    EXPECT_FALSE(viewerSocket.receive(kQuiet).has_value());

    // A message longer than any relay frame ends the connection.
    hostSocket.send(Bytes(1233, 0));
    EXPECT_FALSE(hostSocket.receive(1s).has_value());
    EXPECT_TRUE(hostSocket.closed());
}

// Frames that arrive together are read and forwarded as one batch: every valid one goes on, in
// the order sent, forged ones among them are dropped, and the last ones of the batch are not
// held back waiting for more (ws and wss).
TEST_F(BrokerTest, RelayForwardsFramesThatArriveTogetherInOrder) {
    const Host host = registerHost();
    Viewer viewer;
    const std::string sessionId = approvedSession(host, viewer, 15);
    // Runs once over ws on channel 1 and once over wss on channel 3 in the same session, with new
    // opens and sockets each round.
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        const uint8_t channel = secure ? 3 : 1;
        Json hostOpened;
        RelaySideKeys hostSide =
            openRelay(sessionId, host.headers(), channel, p256Key(), &hostOpened, secure);
        RelaySideKeys viewerSide = openRelay(sessionId, viewer.headers(), channel, p256Key());
        // Both sockets connect to the endpoint from the host's reply.
        const std::string url = str(hostOpened, "fallbackWebSocketEndpoint");
        WebSocketSide hostSocket(url, broker.certificatePem());
        WebSocketSide viewerSocket(url, broker.certificatePem());
        bindOn(hostSocket, hostSide);
        bindOn(viewerSocket, viewerSide);

        std::vector<Bytes> frames;
        std::vector<Bytes> expected;
        for (size_t i = 0; i < 300; ++i) {
            // Frame i carries i's low byte as fill and its high byte at offset 6; every third
            // payload is 1182 bytes, the rest 40.
            Bytes payload = payloadFor(channel, static_cast<uint8_t>(i), i % 3 == 0 ? 1182 : 40);
            payload[6] = static_cast<uint8_t>(i >> 8);
            frames.push_back(frameFrom(hostSide, kRelayKindData, payload));
            // i = 7, 57, 107, 157, 207 and 257 are forged, leaving 294 of 300 frames expected.
            if (i % 50 == 7) {
                frames.back().back() ^= 1;  // forged: dropped
            } else {
                expected.push_back(std::move(payload));
            }
        }
        // All frames are written together so the broker reads many of them in one receive.
        hostSocket.sendTogether(frames);
        // Frames must arrive in send order, each within 5 seconds, including the last ones of the
        // batch.
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(acceptAt(viewerSide, viewerSocket.receive(5s), kRelayKindData), expected[i])
                << "frame " << i;
        }
        // After the expected frames nothing else arrives, so no forged frame leaked through.
        EXPECT_FALSE(viewerSocket.receive(kQuiet).has_value());
    }
}

TEST_F(BrokerTest, RefusesKeyDowngradesAndMalformedWebSocketKeys) {
    const Host host = registerHost();
    Viewer viewer;
    const std::string sessionId = approvedSession(host, viewer, 1);
    struct OpenCase {
        const char* name;
        std::string key;
        int authVersion;
        long status;
    };
    // A 4-character key and 91 random bytes are not P-256 keys; version 1 is refused for this
    // host, whose lookup reports that a password is required; only a P-256 key with version 2
    // opens.
    const OpenCase cases[] = {
        {"key too short", "AAAA", 2, 400},
        {"key not P-256", randomBase64(91), 2, 400},
        {"version 1 for a password host", p256Key(), 1, 400},
        {"version 2 with a P-256 key", p256Key(), 2, 200},
    };
    // The same cases go to the relay and the direct open; the direct body names candidates and a
    // protocol version in place of a channel.
    for (const std::string path : {"/managed-relay/open", "/managed-direct/open"}) {
        for (const OpenCase& c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            JsonWriter body;
            if (path == "/managed-direct/open") {
                body.strings("candidates", {"udp://127.0.0.1:9"}).num("protocolVersion", 2);
            } else {
                body.num("channel", 1);
            }
            body.str("keyExchangePublicKey", c.key).num("authVersion", c.authVersion);
            const HttpResult result =
                call("/api/sessions/" + sessionId + path, body.done(), host.headers());
            EXPECT_EQ(result.status, c.status) << result.body;
        }
    }

    // The WebSocket key of an upgrade must be the Base64 of 16 bytes.
    for (const std::string key :
         {"x", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA", "!!!!!!!!!!!!!!!!!!!!!!=="}) {
        SCOPED_TRACE(key);
        const std::string address = broker.address("http");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        // The port is the text after the last colon of the listener's host:port address.
        remote.sin_port =
            htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
        // A hand-written upgrade request so the key can be malformed.
        const std::string upgrade = "GET /relay HTTP/1.1\r\nHost: " + address +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                                    key + "\r\n\r\n";
        ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(upgrade.size()));
        char reply[64] = {};
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // One receive of up to 63 bytes, waiting at most 5 seconds for the status line.
        const ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
        ::close(fd);
        // Fewer than 13 bytes, or a failed receive, gives an empty string, which fails the
        // comparison.
        EXPECT_EQ(std::string(reply, n > 12 ? 12 : 0), "HTTP/1.1 400");
    }
}

TEST_F(BrokerTest, ManagedDirectPassesCandidatesHandshakeAndPathProofs) {
    const Host host = registerHost();
    Viewer viewer;
    const std::string sessionId = approvedSession(host, viewer, 1);
    const std::string base = "/api/sessions/" + sessionId + "/managed-direct";
    const std::string hostKey = p256Key();
    const std::string viewerKey = p256Key();
    // Splices extra members into the offer the same way requestSession does, by dropping the
    // closing brace.
    auto offer = [&](const std::vector<std::string>& candidates, const std::string& key,
                     const std::string& extra) {
        std::string body = JsonWriter()
                               .strings("candidates", candidates)
                               .str("keyExchangePublicKey", key)
                               .num("protocolVersion", 2)
                               .num("authVersion", 2)
                               .done();
        if (!extra.empty())
            body = body.substr(0, body.size() - 1) + "," + extra + "}";
        return body;
    };
    const std::vector<std::string> hostCandidates = {"tcp://127.0.0.1:4000",
                                                     "udp://127.0.0.1:4001"};
    const std::vector<std::string> viewerCandidates = {"udp://127.0.0.1:5001"};

    // The host offers first: not ready yet, role 1.
    const HttpResult first =
        call(base + "/open", offer(hostCandidates, hostKey, ""), host.headers());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(boolean(member(first.json(), "ready")));
    EXPECT_EQ(num(first.json(), "role"), 1);

    // The viewer's open is ready at once and carries the host's key and both host candidates.
    const Json viewerView =
        call(base + "/open", offer(viewerCandidates, viewerKey, ""), viewer.headers()).json();
    EXPECT_TRUE(boolean(member(viewerView, "ready")));
    EXPECT_EQ(num(viewerView, "role"), 2);
    EXPECT_EQ(str(viewerView, "peerKeyExchangePublicKey"), hostKey);
    EXPECT_EQ(member(viewerView, "peerCandidates").items.size(), 2u);

    const std::string handshake =
        "{\"signature\":\"c2ln\",\"transcript\":{\"carrier\":\"direct\"}}";
    // The host reopens with its handshake; the peer view then carries the viewer's protocol
    // version and candidates, and no selected carrier until a path proof is posted.
    call(base + "/open", offer(hostCandidates, hostKey, "\"handshake\":" + handshake),
         host.headers());
    const Json hostView = call(base + "/peer", std::nullopt, host.headers()).json();
    EXPECT_EQ(num(hostView, "peerProtocolVersion"), 2);
    EXPECT_GT(parseUtcTimestamp(str(hostView, "expiresUtc")), unixMillisNow());
    EXPECT_EQ(text(member(hostView, "peerCandidates").items[0], 512), viewerCandidates[0]);
    EXPECT_FALSE(has(hostView, "selectedCarrier"));
    EXPECT_EQ(member(call(base + "/peer", std::nullopt, viewer.headers()).json(), "peerHandshake"),
              parseJson(handshake));

    // Each side's proof of its found path reaches the other side.
    const std::string viewerPath = "\"validPaths\":[{\"carrier\":\"udp\",\"proof\":\"cHJvb2Y=\"}]";
    call(base + "/open", offer(viewerCandidates, viewerKey, viewerPath), viewer.headers());
    const Json selected = call(base + "/peer", std::nullopt, host.headers()).json();
    EXPECT_EQ(str(selected, "selectedCarrier"), "udp");
    EXPECT_EQ(str(selected, "selectedPathProof"), "cHJvb2Y=");

    // Commit works as on the relay: false until the viewer commits, then true.
    EXPECT_EQ(call(base + "/commit-status", std::nullopt, host.headers()).body, "false");
    EXPECT_EQ(call(base + "/commit", "null", viewer.headers()).status, 200);
    EXPECT_EQ(call(base + "/commit-status", std::nullopt, host.headers()).body, "true");

    // The broker can declare the direct path unavailable with the problem the host recognises.
    ASSERT_EQ(call("/api/test/managed-transport", "{\"directUnavailable\":true}").status, 200);
    const HttpResult refused =
        call(base + "/open", offer(hostCandidates, hostKey, ""), host.headers());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.contentType, "application/problem+json");
    const Json problem = refused.json();
    EXPECT_EQ(str(problem, "title"), "managed_direct_unavailable");
    EXPECT_EQ(num(problem, "status"), 409);
    EXPECT_EQ(str(problem, "type"), "https://tools.ietf.org/html/rfc9110#section-15.5.10");
    EXPECT_EQ(str(problem, "type").size(), 51u);

    // Hiding managed transport makes the configuration 404 even for a valid lease.
    ASSERT_EQ(call("/api/test/managed-transport", "{\"hidden\":true}").status, 200);
    EXPECT_EQ(call("/api/managed-transport/configuration", std::nullopt, host.headers()).status,
              404);
}

TEST_F(BrokerTest, StunRespondersReportTheSendersAddressAndPort) {
    const Host host = registerHost();
    const Json configuration =
        call("/api/managed-transport/configuration", std::nullopt, host.headers()).json();
    const std::string stunUdp = broker.address("stunUdp");
    const std::string stunTcp = broker.address("stunTcp");
    EXPECT_EQ(text(member(configuration, "stunDatagramEndpoints").items.at(0), 512),
              "udp://" + stunUdp);
    EXPECT_EQ(text(member(configuration, "stunStreamEndpoints").items.at(0), 512),
              "tcp://" + stunTcp);

    StunAddress loopback;
    loopback.address[0] = 127;
    loopback.address[3] = 1;
    // The STUN port and the relay port (which clients probe before binding) both answer.
    for (const std::string& target : {stunUdp, broker.address("relayUdp")}) {
        SCOPED_TRACE(target);
        UdpSide side;
        StunTransactionId id{};
        randomBytes(id);
        side.sendTo(target, buildStunBindingRequest(id));
        const std::optional<Bytes> response = side.receive(2s);
        ASSERT_TRUE(response.has_value());
        StunAddress expected = loopback;
        expected.port = side.port();
        EXPECT_EQ(parseStunBindingResponse(*response, id), expected);
    }

    // Over TCP, two requests on one connection, each answered with the connection's address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<uint16_t>(std::stoi(stunTcp.substr(stunTcp.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    for (int round = 0; round < 2; ++round) {
        StunTransactionId id{};
        randomBytes(id);
        const Bytes request = buildStunBindingRequest(id);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        // The fixed header comes first, stunMessageSize gives the full length from it, then the
        // rest is read; MSG_WAITALL waits for each part.
        Bytes response(kStunHeaderSize);
        ASSERT_EQ(::recv(fd, response.data(), kStunHeaderSize, MSG_WAITALL),
                  static_cast<ssize_t>(kStunHeaderSize));
        const size_t total = stunMessageSize(response);
        response.resize(total);
        ASSERT_EQ(
            ::recv(fd, response.data() + kStunHeaderSize, total - kStunHeaderSize, MSG_WAITALL),
            static_cast<ssize_t>(total - kStunHeaderSize));
        StunAddress expected = loopback;
        expected.port = ntohs(local.sin_port);
        EXPECT_EQ(parseStunBindingResponse(response, id), expected);
    }
    ::close(fd);
}

TEST(BrokerProgramTest, RefusesNonLoopbackAddressesWithoutAllowExternal) {
    // Wildcard IPv4, a non-loopback IPv4 address, the IPv6 wildcard and a host name are each
    // refused: exit code 2 and no "listening" line.
    const std::vector<std::vector<std::string>> refused = {
        {"--listen", "0.0.0.0:0"},
        {"--listen", "127.0.0.1:0", "--relay-udp", "192.0.2.7:0"},
        {"--listen", "127.0.0.1:0", "--https", "[::]:0"},
        {"--listen", "127.0.0.1:0", "--stun-tcp", "example.com:0"},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments.back());
        const auto [code, output] = BrokerProcess::runToEnd(arguments);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(output.find("listening"), std::string::npos);
    }
    // IPv6 loopback is loopback.
    BrokerProcess v6({"--listen", "[::1]:0", "--http", "none"});
    EXPECT_EQ(v6.address("https").rfind("[::1]:", 0), 0u);
    EXPECT_FALSE(has(v6.startLine(), "http"));
}

TEST(BrokerProgramTest, CertificateOutputReplacesALinkInsteadOfFollowingIt) {
    const qb::testing::TempFolder folder;
    const std::string secret = folder.path() + "/secret";
    const std::string target = folder.path() + "/broker.pem";
    {
        std::ofstream out(secret);
        out << "do not overwrite";
    }
    ::chmod(secret.c_str(), 0600);
    // The certificate target is a symbolic link to the secret file; writing through it would
    // overwrite the secret.
    ASSERT_EQ(::symlink(secret.c_str(), target.c_str()), 0);

    BrokerProcess broker({"--listen", "127.0.0.1:0", "--cert-out", target});
    std::ifstream kept(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "do not overwrite");
    struct stat info {};
    // lstat looks at the target itself: it must now be a regular file holding the certificate, not
    // the link.
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::ifstream written(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), broker.certificatePem());
    // Only the target is left in the folder: no temporary file stays behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
        ++entries;
    // Two entries, the secret and the certificate, mean no temporary file was left behind.
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
}  // namespace qb::broker::test

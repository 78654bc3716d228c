// The relay's fault injection, driven in process so that its outcomes are exact: BrokerState is
// used through handle() for the rendezvous and relayReceive() for the frames, with two simulated
// UDP sides.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>

#include "broker_state.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "relay_udp.h"

namespace qb::broker {
namespace {

// One simulated relay participant: the allocation it signs frames with, the role the broker gave
// it, and the UDP source address the broker sees its frames arrive from.
struct Side {
    std::unique_ptr<RelayAllocation> allocation;
    uint8_t role = 0;
    RelaySource source;
};

// Builds a full session through BrokerState::handle alone in SetUp, then opens and binds one relay
// allocation per side, so every test starts with host and viewer both bound on UDP and ready to
// exchange data frames.
class RelayFaultTest : public ::testing::Test {
protected:
    // The state is built on this manual clock, so time moves only through clock.advance; the sweep
    // check in DuplicateDelayAndReorder depends on that to release a held frame at an exact
    // moment.
    ManualClock clock;
    // The third argument turns on the test-control routes under /api/test; the route table test
    // shows a state built with false answering 404 for one of them.
    BrokerState state{Timing{}, Limits{}, true, clock};
    Side host;
    Side viewer;
    std::string leaseCredential;  // "<lease id> <lease token>"
    std::string requestId;
    std::string viewerToken;
    std::string base;  // "/api/sessions/<session id>"

    // Uses POST when a body is given and GET otherwise; any status other than 200 is recorded as a
    // failed expectation, with the path and reply body, but the body is still parsed and returned.
    Json call(const std::string& path, std::optional<std::string> body,
              std::vector<std::pair<std::string, std::string>> credentials = {}) {
        HttpReply reply = answer(body ? "POST" : "GET", path, body, credentials);
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return parseJson(reply.body);
    }

    // Turns credential pairs into HttpCall fields: a "lease" pair is split at its first space into
    // lease id and lease token, and any other name is taken as a viewer token, so passing both
    // kinds sets both fields.
    HttpReply answer(const std::string& method, const std::string& path,
                     std::optional<std::string> body,
                     const std::vector<std::pair<std::string, std::string>>& credentials) {
        HttpCall request;
        request.method = method;
        request.path = path;
        request.body = body.value_or("");
        for (auto& [name, value] : credentials) {
            if (name == "lease") {
                // Without a space, find gives npos, so the id keeps the whole value and npos + 1
                // wraps to 0, making the token the whole value too.
                const size_t split = value.find(' ');
                request.leaseId = value.substr(0, split);
                request.leaseToken = value.substr(split + 1);
            } else {
                request.viewerToken = value;
            }
        }
        return state.handle(request);
    }

    // Walks the rendezvous in the order each reply feeds the next step: register a lease, look the
    // host up by locator for a challenge, create a request whose proof echoes that challenge,
    // approve it with the lease, then open the managed relay once per side.
    void SetUp() override {
        // The fingerprint sent is the uppercase hex SHA-256 of this same random SPKI, so the two
        // fields agree.
        const Bytes spki = randomBytes(100);
        const Json lease =
            call("/api/host-leases", JsonWriter()
                                         .str("publicKeyFingerprint", hexUpper(sha256(spki)))
                                         .str("temporaryHostPublicKeySpki", base64Encode(spki))
                                         .done());
        // Kept as one string with a space so answer can split it back into id and token.
        leaseCredential =
            text(member(lease, "leaseId"), 64) + " " + text(member(lease, "leaseToken"), 64);
        const std::string locator = text(member(lease, "hostLocator"), 64);
        const Json info = call("/api/viewer/hosts/" + locator, std::nullopt);
        const std::string proof =
            JsonWriter()
                .str("hostKeyFingerprint", text(member(info, "publicKeyFingerprint"), 64))
                .str("challengeId", text(member(info, "challengeId"), 64))
                .str("challengeNonce", text(member(info, "challengeNonce"), 64))
                .str("encryptedKey", base64Encode(randomBytes(256)))
                .str("nonce", base64Encode(randomBytes(12)))
                .str("authenticationTag", base64Encode(randomBytes(16)))
                .str("ciphertext", base64Encode(randomBytes(64)))
                .done();
        const Json created =
            call("/api/viewer/requests", JsonWriter()
                                             .str("hostLocator", locator)
                                             .num("requestedCapabilities", 1)
                                             .raw("unattendedAuthentication", proof)
                                             .done());
        requestId = text(member(created, "requestId"), 64);
        viewerToken = text(member(created, "viewerToken"), 64);
        const Json decided =
            call("/api/host-requests/" + requestId + "/decision",
                 "{\"approve\":true,\"approvedCapabilities\":1}", {{"lease", leaseCredential}});
        base = "/api/sessions/" + text(member(decided, "sessionId"), 64);
        // One open body serves both sides; the credential passed with it decides which side opens,
        // and each reply's role is kept in that side's Side.
        const std::string open = "{\"channel\":1,\"keyExchangePublicKey\":\"" +
                                 base64Encode(ecdhGenerate().publicSpki) + "\",\"authVersion\":2}";
        // No socket is opened for these ports; they only make the two simulated sources differ so
        // replies can be matched to a side.
        adopt(host, call(base + "/managed-relay/open", open, {{"lease", leaseCredential}}), 40001);
        adopt(viewer, call(base + "/managed-relay/open", open, {{"viewer", viewerToken}}), 40002);
        // Binding both sides here gives each side's first data frame a bound peer to be forwarded
        // to.
        bind(host);
        bind(viewer);
    }

    // Rebuilds the side's RelayAllocation from the Base64 allocation id and authentication key of
    // an open reply, records the assigned role, and fixes a loopback UDP source on the given port.
    static void adopt(Side& side, const Json& reply, uint16_t port) {
        side.allocation = std::make_unique<RelayAllocation>(
            base64Decode(text(member(reply, "allocationId"), 64), 16),
            base64Decode(text(member(reply, "authenticationKey"), 64), 32));
        side.role = static_cast<uint8_t>(integer(member(reply, "role")));
        side.source.carrier = Carrier::Udp;
        side.source.udp = socketAddressOf("127.0.0.1", port);
    }

    // Frames are built for channel 1, the channel both opens asked for; the returned outputs are
    // only those this one frame produced.
    RelayOutputs send(Side& from, uint8_t kind, ByteView payload = {}) {
        RelayOutputs out;
        state.relayReceive(from.source,
                           buildRelayFrame(*from.allocation, kind, 1, from.role, payload), out);
        return out;
    }

    // A bind request must yield exactly one output, the acknowledgement, sent back to the sender's
    // own source address; an ASSERT failure here returns only from bind.
    void bind(Side& side) {
        const RelayOutputs out = send(side, kRelayKindBindRequest);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].udp, side.source.udp);
    }

    // The DuplicateDelayAndReorder test shows a later body replaces the earlier percentages: after
    // the reorder body, frames are no longer duplicated.
    void faults(const std::string& body) { call("/api/test/relay-faults", body); }

    // The payload's first byte tells the frames apart.
    static Bytes payload(uint8_t mark) {
        // Filled with the mark so payload[0] identifies the frame; byte 5 is set to 1, the channel
        // the frames are built for.
        Bytes bytes(80, mark);
        bytes[5] = 1;
        return bytes;
    }
    // Reads the mark back out of a forwarded output's frame payload.
    static uint8_t markOf(const RelayOutput& output) {
        return readRelayFrame(output.frame).payload[0];
    }
};

TEST_F(RelayFaultTest, FaultsApplyToTheChosenCarrierOnly) {
    faults("{\"carrier\":\"websocket\",\"dropPercent\":100}");
    // A drop rule for the websocket carrier leaves this UDP frame alone, so it is forwarded as one
    // output.
    EXPECT_EQ(send(host, kRelayKindData, payload(1)).size(), 1u);

    faults("{\"carrier\":\"udp\",\"dropPercent\":100}");
    EXPECT_TRUE(send(host, kRelayKindData, payload(2)).empty());
    // Bind acknowledgements are answers, not forwarded traffic: never subject to faults.
    EXPECT_EQ(send(viewer, kRelayKindBindRequest).size(), 1u);
}

// Each fault at 100 percent makes the outcome exact, so the counts, order and delays below can be
// asserted directly.
TEST_F(RelayFaultTest, DuplicateDelayAndReorder) {
    faults("{\"carrier\":\"udp\",\"duplicatePercent\":100,\"delayPercent\":100,\"delayMs\":40}");
    const RelayOutputs twice = send(host, kRelayKindData, payload(1));
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].frame, twice[1].frame);
    // Only the first copy's delay is checked; both copies go to the viewer's UDP address, checked
    // through the first.
    EXPECT_EQ(twice[0].delayMs, 40u);
    EXPECT_EQ(twice[0].udp, viewer.source.udp);

    faults("{\"carrier\":\"udp\",\"reorderPercent\":100}");
    // With reorder at 100 percent a frame is held until the next one arrives; the next batch then
    // carries the newer frame first, so frame 3 comes before frame 2.
    EXPECT_TRUE(send(host, kRelayKindData, payload(2)).empty());  // held back
    const RelayOutputs swapped = send(host, kRelayKindData, payload(3));
    ASSERT_EQ(swapped.size(), 2u);
    EXPECT_EQ(markOf(swapped[0]), 3);
    EXPECT_EQ(markOf(swapped[1]), 2);

    // A held frame that nothing follows is released by the sweep.
    EXPECT_TRUE(send(host, kRelayKindData, payload(4)).empty());
    RelayOutputs released;
    // With default Timing the held frame 4 is due 50 ms after it was held: a sweep at 49 ms
    // releases nothing, a sweep at 50 ms releases it.
    clock.advance(49);
    state.sweep(released);
    EXPECT_TRUE(released.empty());
    clock.advance(1);
    state.sweep(released);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(markOf(released[0]), 4);
    // Every frame the viewer receives, reordered or released late, is valid for it.
    for (const RelayOutputs* batch :
         {&twice, &swapped, static_cast<const RelayOutputs*>(&released)}) {
        for (const RelayOutput& output : *batch) {
            // checkRelayFrame returns the frame's channel, 1 here, when the frame is valid for the
            // viewer's role; the lookup ignores the channel and always offers the viewer's
            // allocation.
            EXPECT_EQ(checkRelayFrame(output.frame, viewer.role,
                                      [&](uint8_t) { return viewer.allocation.get(); }),
                      1);
        }
    }
}

// The order in which a call is refused: path, then method, then the credential the route names
// (the session or request it names first), then the handler's own checks; and the side each
// answer is logged under.
using RouteTableTest = RelayFaultTest;

// An empty side means the refusal came before any caller was identified; once a credential names
// the caller, even a 404 on an unknown session path is logged under that side.
TEST_F(RouteTableTest, RefusalsComeInRouteOrderAndNameTheSide) {
    const std::vector<std::pair<std::string, std::string>> lease = {{"lease", leaseCredential}};
    const std::vector<std::pair<std::string, std::string>> operatorToken = {
        {"viewer", viewerToken}};
    const std::vector<std::pair<std::string, std::string>> both = {{"lease", leaseCredential},
                                                                   {"viewer", viewerToken}};
    const std::vector<std::pair<std::string, std::string>> none;
    const std::string status = base + "/status";
    const std::string request = "/api/viewer/requests/" + requestId;
    // credentials holds a reference to one of the vectors declared above, which outlive the cases
    // array.
    struct Case {
        const char* label;
        std::string method;
        std::string path;
        const std::vector<std::pair<std::string, std::string>>& credentials;
        int status;
        std::string side;
    };
    // For example, "/api/sessions/nope/status" with no credentials gives 404 while the real
    // session's status without credentials gives 401, so the named session is looked up before the
    // caller is checked.
    const Case cases[] = {
        {"unknown path", "GET", "/api/nothing", lease, 404, ""},
        {"outside /api", "GET", "/health", none, 404, ""},
        {"known path, wrong method, before the lease", "GET", "/api/leases/renew", none, 405, ""},
        {"lease route without a lease", "POST", "/api/leases/renew", none, 401, ""},
        {"session route without credentials", "GET", status, none, 401, ""},
        {"unknown session before credentials", "GET", "/api/sessions/nope/status", none, 404, ""},
        {"both credentials", "GET", status, both, 400, ""},
        {"session status, host", "GET", status, lease, 200, "host"},
        {"session status, viewer", "GET", status, operatorToken, 200, "viewer"},
        {"session method after the caller", "POST", status, operatorToken, 405, "viewer"},
        {"unknown session path", "GET", base + "/managed-relay/nothing", lease, 404, "host"},
        {"host-only revocation", "POST", base + "/control/revoke", operatorToken, 403, "viewer"},
        {"request status without its token", "GET", request, none, 401, "viewer"},
        {"request status", "GET", request, operatorToken, 200, "viewer"},
        {"unknown request", "GET", "/api/viewer/requests/nope", operatorToken, 404, "viewer"},
        {"configuration, host", "GET", "/api/managed-transport/configuration", lease, 200, "host"},
        {"configuration, viewer", "GET", "/api/managed-transport/configuration", operatorToken, 200,
         "viewer"},
        {"configuration without credentials", "GET", "/api/managed-transport/configuration", none,
         401, ""},
        {"test control", "GET", "/api/test/relay-stats", none, 200, ""},
        {"test control, wrong method", "POST", "/api/test/relay-stats", none, 405, ""},
    };
    for (const Case& c : cases) {
        const HttpReply reply = answer(c.method, c.path, std::nullopt, c.credentials);
        EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.body;
        EXPECT_EQ(std::string(reply.side), c.side) << c.label;
    }

    // Built with test controls off and without the manual clock; its route for relay statistics,
    // served by the fixture's state, answers 404 here.
    BrokerState without{Timing{}, Limits{}, false};
    HttpCall call;
    call.method = "GET";
    call.path = "/api/test/relay-stats";
    EXPECT_EQ(without.handle(call).status, 404);
}

}  // namespace
}  // namespace qb::broker

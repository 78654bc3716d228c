/*
 * Checks the managed transport's reply readers and request builders against hand-written JSON:
 * relay open replies and how their endpoints accumulate across channels, the commit, ready and
 * configuration readers, the bodies and paths sent to the broker, direct peer state, and
 * pollPeer's check-then-poll loop. Each test builds JSON text, parses it and hands it to the
 * function under test. Rejected input is expected to fail with kInvalidProtocolData, read back
 * through failureOf. Relay cases start from the well-formed reply built by openReply and change
 * one member each, so every failure points at a single rule.
 */
#include "transport/managed_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

const std::string kAllocation = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes, URL-safe without padding
// The key as base64 text of 32 bytes: the valid cases compare authenticationKeyText against it,
// and the 31-byte case uses a shorter key to be rejected.
const std::string kKey = base64Encode(Bytes(32, 7));

std::string openReply(const std::string& changes) {
    // A reply for channel 2, role 1, valid for an hour; `changes` replaces or adds members.
    Json reply = parseJson("{\"channel\":2,\"role\":1,\"expiresUtc\":" +
                           quoteJson(formatUtcTimestamp(unixMillisNow() + 3600000)) +
                           ",\"allocationId\":" + quoteJson(kAllocation) +
                           ",\"authenticationKey\":" + quoteJson(kKey) +
                           ",\"datagramEndpoints\":[\"udp://127.0.0.1:4000\"]"
                           ",\"fallbackWebSocketEndpoint\":\"wss://relay.example/relay\"}");
    // Members of `changes` overwrite those of the base reply, so "{}" keeps the reply as issued
    // and a null value (as in "no expiry") replaces a member rather than removing it.
    const Json extra = parseJson(changes);
    for (const auto& [name, value] : extra.members)
        reply.members[name] = value;
    return serializeJson(reply);
}

TEST(ManagedEndpointsTest, RelayOpenReplyRules) {
    const int64_t now = unixMillisNow();
    // `now` rounded down to its whole second, e.g. 1234567 ms becomes 1234000 ms, so an expiry
    // written at second precision is at or before `now` and must count as expired.
    const std::string thisSecond = formatUtcTimestamp(now - now % 1000);
    struct Case {
        const char* name;
        std::string changes;
        bool valid;
    };
    const Case cases[] = {
        {"as issued", "{}", true},
        {"standard alphabet with padding", "{\"allocationId\":\"AAECAwQFBgcICQoLDA0ODw==\"}", true},
        {"other channel", "{\"channel\":1}", false},
        {"other role", "{\"role\":2}", false},
        {"expired", "{\"expiresUtc\":\"2020-01-01T00:00:00Z\"}", false},
        {"expiring this second", "{\"expiresUtc\":" + quoteJson(thisSecond) + "}", false},
        {"15-byte allocation", "{\"allocationId\":\"AAECAwQFBgcICQoLDA0O\"}", false},
        {"allocation with a slash", "{\"allocationId\":\"AAECAwQFBgcICQoLDA0O/w\"}", false},
        {"31-byte key", "{\"authenticationKey\":" + quoteJson(base64Encode(Bytes(31, 1))) + "}",
         false},
        {"channel as text", "{\"channel\":\"2\"}", false},
        {"no expiry", "{\"expiresUtc\":null}", false},
    };
    // Each case reads into a fresh RelayEndpoints, so endpoints gathered by one case cannot affect
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayEndpoints endpoints;
        const auto read = [&] {
            // Expected channel 2 and role 1 match the base reply, so the "other channel" and
            // "other role" cases fail only on the value they change.
            return readRelayOpenReply(parseJson(openReply(c.changes)), 2, 1, now, endpoints);
        };
        if (c.valid) {
            const RelayOpenReply reply = read();
            EXPECT_EQ(reply.allocationId.size(), 16u);
            EXPECT_EQ(reply.authenticationKey.size(), 32u);
            EXPECT_EQ(reply.authenticationKeyText.get(), kKey);
            // The key text also feeds the relay header line, which ends in CRLF so it can be
            // appended to other headers.
            EXPECT_EQ(relayKeyHeader(reply.authenticationKeyText).get(),
                      "X-Quillbeam-Relay-Key: " + kKey + "\r\n");
        } else {
            EXPECT_EQ(failureOf([&] { read(); }), kInvalidProtocolData);
        }
    }
}

TEST(ManagedEndpointsTest, RelayEndpointsAcrossChannels) {
    const int64_t now = unixMillisNow();
    RelayEndpoints endpoints;
    std::string many = "[";
    for (int i = 0; i < 10; ++i)
        many += std::string(i ? "," : "") + "\"wss://r" + std::to_string(i) + "/\"";
    many += "]";
    readRelayOpenReply(parseJson(openReply("{\"fallbackWebSocketEndpoints\":" + many + "}")), 2, 1,
                       now, endpoints);
    // A second channel whose datagram endpoint differs; the checks below show the list still holds
    // only the first channel's endpoint, and the repeated single WebSocket member adds nothing.
    readRelayOpenReply(parseJson(openReply("{\"datagramEndpoints\":[\"udp://other:1\"]}")), 2, 1,
                       now, endpoints);
    EXPECT_EQ(endpoints.datagram, std::vector<std::string>{"udp://127.0.0.1:4000"});
    ASSERT_EQ(endpoints.webSocket.size(), 9u);  // 8 from the array, then the single member
    EXPECT_EQ(endpoints.webSocket.front(), "wss://r0/");
    EXPECT_EQ(endpoints.webSocket.back(), "wss://relay.example/relay");
    // Another channel naming another single endpoint.
    EXPECT_EQ(failureOf([&] {
                  readRelayOpenReply(
                      parseJson(openReply("{\"fallbackWebSocketEndpoint\":\"wss://elsewhere/\"}")),
                      2, 1, now, endpoints);
              }),
              kInvalidProtocolData);
    // The single datagram member counts only without array entries.
    RelayEndpoints single;
    // An empty datagram array lets the single "datagramEndpoint" member stand in for it.
    readRelayOpenReply(
        parseJson(openReply("{\"datagramEndpoints\":[],\"datagramEndpoint\":\"udp://s:2/\"}")), 2,
        1, now, single);
    EXPECT_EQ(single.datagram, std::vector<std::string>{"udp://s:2/"});
}

TEST(ManagedEndpointsTest, BooleansAndBodies) {
    // The commit status must be a JSON boolean; the string "true" and, for readReady, the number 1
    // are both rejected.
    EXPECT_TRUE(readCommitStatus(parseJson("true")));
    EXPECT_FALSE(readCommitStatus(parseJson("false")));
    EXPECT_EQ(failureOf([] { readCommitStatus(parseJson("\"true\"")); }), kInvalidProtocolData);
    EXPECT_EQ(failureOf([] { readReady(parseJson("{\"ready\":1}")); }), kInvalidProtocolData);

    // A configuration without managedRelayEnabled reads as disabled rather than failing.
    EXPECT_FALSE(readConfiguration(parseJson("{}")).managedRelayEnabled);
    EXPECT_EQ(failureOf([] { readConfiguration(parseJson("{\"managedRelayEnabled\":\"true\"}")); }),
              kInvalidProtocolData);
    const ManagedTransportConfiguration config = readConfiguration(
        parseJson("{\"managedRelayEnabled\":true,\"stunDatagramEndpoints\":[],"
                  "\"stunDatagramEndpoint\":\"udp://s:1\",\"stunStreamEndpoints\":[\"tcp://a:1\"],"
                  "\"stunStreamEndpoint\":\"tcp://ignored:1\"}"));
    EXPECT_TRUE(config.managedRelayEnabled);
    EXPECT_EQ(config.stunDatagramEndpoints, std::vector<std::string>{"udp://s:1"});
    EXPECT_EQ(config.stunStreamEndpoints, std::vector<std::string>{"tcp://a:1"});

    // The prefix leaves the object open so a caller can append further members; the test closes it
    // with "}" to compare the whole text.
    EXPECT_EQ(relayOpenBodyPrefix(3, "K+/=", 2) + "}",
              "{\"channel\":3,\"keyExchangePublicKey\":\"K+/=\",\"authVersion\":2}");
    const ValidPath path{"udp", "cHJvb2Y="};
    const std::string handshake = "{\"transcript\":{},\"signature\":\"s\"}";
    // The handshake text is embedded as raw JSON, not quoted, and members come out in this fixed
    // order.
    EXPECT_EQ(
        directOpenBody({"udp://10.0.0.1:5000", "tcp://10.0.0.1:5001"}, "K", 2, &handshake, &path),
        "{\"candidates\":[\"udp://10.0.0.1:5000\",\"tcp://10.0.0.1:5001\"],"
        "\"keyExchangePublicKey\":\"K\",\"protocolVersion\":2,\"authVersion\":2,"
        "\"handshake\":{\"transcript\":{},\"signature\":\"s\"},"
        "\"validPaths\":[{\"carrier\":\"udp\",\"proof\":\"cHJvb2Y=\"}]}");
    EXPECT_EQ(sessionPath("S1", "managed-relay/commit"), "/api/sessions/S1/managed-relay/commit");
}

TEST(ManagedEndpointsTest, DirectPeerRules) {
    const int64_t now = unixMillisNow();
    const std::string expires = quoteJson(formatUtcTimestamp(now + 60000));
    const auto peer = [&](const std::string& version, const std::string& role) {
        return parseJson(
            "{\"ready\":true,\"peerProtocolVersion\":" + version + ",\"role\":" + role +
            ",\"expiresUtc\":" + expires +
            ",\"peerKeyExchangePublicKey\":\"K\",\"peerCandidates\":[\"udp://1.2.3.4:5\"],"
            "\"peerAuthVersion\":2,\"peerHandshake\":null,\"selectedCarrier\":\"udp\","
            "\"selectedPathProof\":null}");
    };
    // A reply whose version 2 and role 1 match the expected values passes; a version mismatch has
    // its own failure text, a role mismatch is plain invalid data.
    const DirectPeerState state = readDirectPeer(peer("2", "1"), 1, 2, now);
    EXPECT_TRUE(state.ready);
    EXPECT_EQ(state.peerCandidates, std::vector<std::string>{"udp://1.2.3.4:5"});
    EXPECT_EQ(state.selectedCarrier, std::optional<std::string>("udp"));
    EXPECT_FALSE(state.selectedPathProof);
    EXPECT_EQ(failureOf([&] { readDirectPeer(peer("1", "1"), 1, 2, now); }),
              "Unsupported direct protocol");
    EXPECT_EQ(failureOf([&] { readDirectPeer(peer("2", "2"), 1, 2, now); }), kInvalidProtocolData);
    // A peer that is not ready needs no other members.
    EXPECT_FALSE(readDirectPeer(parseJson("{\"ready\":false}"), 1, 2, now).ready);
}

TEST(ManagedEndpointsTest, PollingChecksFirstAndGivesUpOnItsBudget) {
    int calls = 0;
    const BrokerCall broker = [&](const std::string& path, const std::optional<std::string>& body,
                                  std::string_view headers) {
        EXPECT_EQ(path, "/peer");
        EXPECT_FALSE(body);
        EXPECT_EQ(headers, "H: v\r\n");
        return parseJson(++calls >= 2 ? "{\"ready\":true}" : "{\"ready\":false}");
    };
    const auto never = [] { return false; };
    const auto giveUp = [] { throw std::runtime_error("gave up"); };
    // The starting response is not ready, so pollPeer calls the broker twice before it sees ready.
    EXPECT_TRUE(readReady(pollPeer(broker, "/peer", "H: v\r\n", parseJson("{\"ready\":false}"),
                                   readReady, 5000, never, giveUp)));
    EXPECT_EQ(calls, 2);

    calls = 0;
    pollPeer(broker, "/peer", "H: v\r\n", parseJson("{\"ready\":true}"), readReady, 5000, never,
             giveUp);
    EXPECT_EQ(calls, 0);  // the current response already satisfies the wait

    // Starting far below 2 keeps the broker answering not ready for the whole 300 ms budget, so
    // giveUp must run, and only once that budget has passed.
    calls = -1000;
    const uint64_t start = monotonicMillis();
    EXPECT_EQ(failureOf([&] {
                  pollPeer(broker, "/peer", "H: v\r\n", parseJson("{\"ready\":false}"), readReady,
                           300, never, giveUp);
              }),
              "gave up");
    EXPECT_GE(monotonicMillis() - start, 300u);
    // A predicate that returns true ends the wait through giveUp as well, long before the 5000 ms
    // budget.
    EXPECT_EQ(failureOf([&] {
                  pollPeer(
                      broker, "/peer", "H: v\r\n", parseJson("{\"ready\":false}"), readReady, 5000,
                      [] { return true; }, giveUp);
              }),
              "gave up");
}

}  // namespace
}  // namespace qb

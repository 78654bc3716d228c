/*
 * Turns the broker's managed-transport replies into checked structures and writes the JSON bodies
 * sent back to it. Readers reject a reply that is not an object, names the wrong channel or role,
 * or has already expired by calling throwInvalidProtocolData, and cap every list by entry count
 * and text length. readRelayOpenReply is called once per channel with one shared RelayEndpoints,
 * which keeps the first lists it is given and holds each later reply to the first single WebSocket
 * member. pollPeer repeats a broker GET until the caller's predicate holds, the wait is stopped or
 * its budget runs out.
 */
#include "transport/managed_endpoints.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb {
namespace {

constexpr size_t kMaxEndpointChars = 512;
constexpr size_t kMaxWebSocketChars = 2048;
// Peer candidate lists may keep up to 64 entries, while the other lists use the header's cap of 8.
constexpr size_t kMaxPeerCandidates = 64;

// The first `limit` strings of an array member (each at most `maxChars`); none when the member is
// absent or null.
std::vector<std::string> stringList(const Json& reply, std::string_view name, size_t maxChars,
                                    size_t limit) {
    std::vector<std::string> out;
    if (!has(reply, name))
        return out;
    const Json& list = member(reply, name);
    // A member that is present but not an array is rejected, unlike an absent one.
    if (list.kind != JsonKind::Array)
        throwInvalidProtocolData();
    // Items past `limit` are dropped unread, so their length is never checked: with 10 items and a
    // limit of 8, items 9 and 10 cannot fail the reply.
    for (size_t i = 0; i < list.items.size() && out.size() < limit; ++i)
        out.push_back(text(list.items[i], maxChars));
    return out;
}

void requireLater(const Json& reply, int64_t nowUnixMs) {
    // An expiry equal to `nowUnixMs` already counts as expired.
    if (parseUtcTimestamp(text(member(reply, "expiresUtc"), 4096)) <= nowUnixMs)
        throwInvalidProtocolData();
}

}  // namespace

std::string sessionPath(std::string_view sessionId, std::string_view rest) {
    std::string path = "/api/sessions/";
    path += sessionId;
    path += '/';
    path += rest;
    return path;
}

ManagedTransportConfiguration readConfiguration(const Json& reply) {
    if (reply.kind != JsonKind::Object)
        throwInvalidProtocolData();
    ManagedTransportConfiguration config;
    if (has(reply, "managedRelayEnabled"))
        config.managedRelayEnabled = boolean(member(reply, "managedRelayEnabled"));
    config.stunDatagramEndpoints =
        stringList(reply, "stunDatagramEndpoints", kMaxEndpointChars, kMaxEndpointLists);
    // The single member is used only when the array member is absent or empty; next to a non-empty
    // array it is ignored.
    if (config.stunDatagramEndpoints.empty() && has(reply, "stunDatagramEndpoint"))
        config.stunDatagramEndpoints.push_back(
            text(member(reply, "stunDatagramEndpoint"), kMaxEndpointChars));
    config.stunStreamEndpoints =
        stringList(reply, "stunStreamEndpoints", kMaxEndpointChars, kMaxEndpointLists);
    if (config.stunStreamEndpoints.empty() && has(reply, "stunStreamEndpoint"))
        config.stunStreamEndpoints.push_back(
            text(member(reply, "stunStreamEndpoint"), kMaxEndpointChars));
    return config;
}

std::string relayOpenBodyPrefix(uint8_t channel, std::string_view keyText, int authVersion) {
    std::string body = JsonWriter()
                           .num("channel", channel)
                           .str("keyExchangePublicKey", keyText)
                           .num("authVersion", authVersion)
                           .done();
    // The caller must add the closing brace itself, and any appended member needs a leading comma.
    body.pop_back();  // the closing brace: the caller may append members
    return body;
}

RelayOpenReply readRelayOpenReply(const Json& reply, uint8_t channel, uint8_t role,
                                  int64_t nowUnixMs, RelayEndpoints& endpoints) {
    if (reply.kind != JsonKind::Object)
        throwInvalidProtocolData();
    RelayOpenReply out;
    // Channel and role are checked before the expiry and the keys are read.
    if (integer(member(reply, "channel")) != channel || integer(member(reply, "role")) != role)
        throwInvalidProtocolData();
    out.channel = channel;
    requireLater(reply, nowUnixMs);
    out.allocationIdText = token(member(reply, "allocationId"), 256);
    out.allocationId = base64Decode(out.allocationIdText, 16);
    // Decoding is bounded at 16 bytes, and this exact-size check also rejects shorter values.
    if (out.allocationId.size() != 16)
        throwInvalidProtocolData();
    out.authenticationKeyText = SecretString(text(member(reply, "authenticationKey"), 4096));
    out.authenticationKey = base64DecodeSecret(out.authenticationKeyText.get(), 32);
    if (out.authenticationKey.size() != 32)
        throwInvalidProtocolData();

    // Only the first reply that yields datagram endpoints fills the list; later replies' lists are
    // not read.
    if (endpoints.datagram.empty()) {
        endpoints.datagram =
            stringList(reply, "datagramEndpoints", kMaxEndpointChars, kMaxEndpointLists);
        if (endpoints.datagram.empty() && has(reply, "datagramEndpoint"))
            endpoints.datagram.push_back(
                text(member(reply, "datagramEndpoint"), kMaxEndpointChars));
    }
    // If an earlier reply gave only the single member, the list is already non-empty and later
    // arrays are not read either.
    if (endpoints.webSocket.empty())
        endpoints.webSocket =
            stringList(reply, "fallbackWebSocketEndpoints", kMaxWebSocketChars, kMaxEndpointLists);
    if (has(reply, "fallbackWebSocketEndpoint")) {
        std::string single = text(member(reply, "fallbackWebSocketEndpoint"), kMaxWebSocketChars);
        // Every reply that carries the single member must repeat the first one's text: "a" and
        // then "b" fails the second reply.
        if (endpoints.singleWebSocket) {
            if (*endpoints.singleWebSocket != single)
                throwInvalidProtocolData();
        } else {
            // The single member goes after the array entries, so the list can reach 9 entries.
            endpoints.webSocket.push_back(single);
            endpoints.singleWebSocket = std::move(single);
        }
    }
    return out;
}

SecretString relayKeyHeader(const SecretString& keyText) {
    SecretString header(std::string("X-Quillbeam-Relay-Key: "));
    header.get() += keyText.get();
    header.get() += "\r\n";
    return header;
}

bool readReady(const Json& reply) {
    return boolean(member(reply, "ready"));
}

bool readCommitStatus(const Json& reply) {
    // The reply itself is the boolean, not a member of an object.
    return boolean(reply);
}

namespace {
constexpr uint64_t kPollPauseStepMs = 5;
}  // namespace

Json pollPeer(const BrokerCall& broker, const std::string& path, std::string_view headers,
              Json current, const std::function<bool(const Json&)>& done, uint64_t budgetMs,
              const std::function<bool()>& stopped, const std::function<void()>& giveUp) {
    // The budget counts from the first check, and no broker call is made when `current` already
    // satisfies `done`.
    const uint64_t start = monotonicMillis();
    while (!done(current)) {
        // The budget is checked only before a pause, so with 3990 of 4000 ms gone one more 75 ms
        // pause and broker call still happen.
        if (stopped() || monotonicMillis() - start >= budgetMs) {
            giveUp();
            throwInvalidProtocolData();  // giveUp always throws
        }
        // The pause between polls ends early when the wait is stopped, so that a cancelled
        // attempt (the loser of a race) is gone at once instead of after its pause.
        const uint64_t pauseEnd = monotonicMillis() + kPollIntervalMs;
        while (!stopped() && monotonicMillis() < pauseEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseStepMs));
        // This second check keeps a wait stopped during the pause from making another broker call.
        if (stopped()) {
            giveUp();
            throwInvalidProtocolData();
        }
        current = broker(path, std::nullopt, headers);
    }
    return current;
}

std::string directOpenBody(const std::vector<std::string>& candidates, std::string_view keyText,
                           int authVersion, const std::string* handshakeJson,
                           const ValidPath* validPath) {
    JsonWriter body;
    body.strings("candidates", candidates)
        .str("keyExchangePublicKey", keyText)
        .num("protocolVersion", 2)
        .num("authVersion", authVersion);
    // The handshake text is written verbatim, so it must already be valid JSON.
    if (handshakeJson != nullptr)
        body.raw("handshake", *handshakeJson);
    if (validPath != nullptr) {
        // At most one valid path is sent, as a one-element array.
        body.array(
            "validPaths",
            JsonArrayWriter().object(
                JsonWriter().str("carrier", validPath->carrier).str("proof", validPath->proof)));
    }
    return body.done();
}

DirectPeerState readDirectPeer(const Json& reply, uint8_t role, int authVersion,
                               int64_t nowUnixMs) {
    if (reply.kind != JsonKind::Object)
        throwInvalidProtocolData();
    DirectPeerState state;
    state.ready = readReady(reply);
    // A reply that is not ready returns without any of its other members being checked.
    if (!state.ready)
        return state;
    // An old peer version gets its own error text, checked before the role and the expiry.
    if (integer(member(reply, "peerProtocolVersion")) < 2)
        throw std::runtime_error("Unsupported direct protocol");
    if (integer(member(reply, "role")) != role)
        throwInvalidProtocolData();
    requireLater(reply, nowUnixMs);
    // The key text is capped at 344 characters for authVersion 2 and at 4096 otherwise.
    state.peerKeyExchangePublicKey =
        text(member(reply, "peerKeyExchangePublicKey"), authVersion == 2 ? 344 : 4096);
    state.peerCandidates =
        stringList(reply, "peerCandidates", kMaxEndpointChars, kMaxPeerCandidates);
    if (has(reply, "selectedCarrier"))
        state.selectedCarrier = text(member(reply, "selectedCarrier"), 4096);
    if (has(reply, "selectedPathProof"))
        state.selectedPathProof = text(member(reply, "selectedPathProof"), 4096);
    return state;
}

}  // namespace qb

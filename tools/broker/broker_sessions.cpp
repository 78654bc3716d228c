// Sessions: their status, stop and revocations, and the managed relay and managed direct
// rendezvous of the two sides.
#include <algorithm>

#include "broker_records.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::broker {
namespace {

// Channel c is selected by the session's capability word: view selects 1, control 2, clipboard,
// files or tunnels 3.
bool channelSelected(uint32_t capabilities, int64_t channel) {
    // Example: capabilities 0x5 select channels 1 and 3. Channel 0 or 4 is never selected, which
    // keeps relay[side][channel] within its four slots.
    switch (channel) {
        case 1:
            return (capabilities & 1U) != 0;
        case 2:
            return (capabilities & 2U) != 0;
        case 3:
            return (capabilities & 0x1CU) != 0;
        default:
            return false;
    }
}

// The members every managed open carries: the key-exchange key, the authentication version and
// the optional signed handshake, passed on as it came. Version 2 needs a P-256 key in its 91-byte
// SPKI form; version 1 (Base64 of at most 128 bytes) is refused for a host with a password, whose
// peers never fall back to it. Nothing when the version is refused; a malformed key throws.
struct OpenKeys {
    std::string key;
    int64_t authVersion = 0;
    std::optional<std::string> handshake;
};
std::optional<OpenKeys> readOpenKeys(const Json& body, bool passwordHost) {
    OpenKeys keys;
    keys.key = text(member(body, "keyExchangePublicKey"), 4096);
    const Bytes key = base64Decode(keys.key, 128);
    keys.authVersion = integer(member(body, "authVersion"));
    // Version 2 is always accepted; version 1 only when passwordHost is false. Example:
    // authVersion 1 on a password host returns nothing, and the caller answers 400
    // invalid_auth_version.
    if (keys.authVersion != 2 && (keys.authVersion != 1 || passwordHost))
        return std::nullopt;
    // An empty key throws for either version; a version 2 key must also have exactly kP256SpkiSize
    // bytes that start with p256SpkiPrefix.
    if (key.empty() || (keys.authVersion == 2 &&
                        (key.size() != kP256SpkiSize ||
                         !std::equal(p256SpkiPrefix.begin(), p256SpkiPrefix.end(), key.begin())))) {
        throwInvalidProtocolData();
    }
    // Without a handshake member the result's handshake stays empty, and callers then keep
    // whatever handshake they stored before.
    if (has(body, "handshake"))
        keys.handshake = passThrough(member(body, "handshake"));
    return keys;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions
// Sessions

bool BrokerState::passwordHost(const Session& session) const {
    auto it = leases_.find(session.leaseId);
    // A session whose lease is gone counts as a password host, so version 1 keys are refused for
    // it.
    return it == leases_.end() || it->second->passwordRequired;
}

bool BrokerState::sessionActive(const Session& session, int64_t now) const {
    // Removing the lease ends every session on it at once, without touching the session record.
    return !session.stopped && now < session.expiresMs && leases_.count(session.leaseId) != 0;
}

void BrokerState::endSession(Session& session, int64_t now) {
    // Ends the session for good. Both sides' relay allocations are erased, so their frames are
    // dropped as unknown, and both direct offers and both commits are reset.
    session.stopped = true;
    session.endedMs = now;
    dropRelaySide(session, kHost);
    dropRelaySide(session, kViewer);
    session.relayCommitted = false;
    session.direct = {};
    session.directCommitted = false;
}

void BrokerState::dropRelaySide(Session& session, int side) {
    // Slot 0 is never filled, since only channels 1 to 3 are opened. Each filled slot's allocation
    // is erased from allocations_ before the slot is cleared.
    for (auto& slot : session.relay[side]) {
        if (slot)
            allocations_.erase(*slot);
        slot.reset();
    }
}

HttpReply BrokerState::stopSession(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    // Stopping again changes nothing, keeps the first endedMs, and still answers stopped.
    if (!rc.session->stopped)
        endSession(*rc.session, rc.now);
    return jsonReply(JsonWriter().flag("stopped", true).done());
}

HttpReply BrokerState::sessionStatus(RouteCall& rc) {
    const Session& session = *rc.session;
    if (!sessionActive(session, rc.now))
        return problem(410, "session_ended");
    return jsonReply(JsonWriter()
                         .str("sessionId", session.id)
                         .str("expiresUtc", timestamp(session.expiresMs))
                         .num("capabilities", session.capabilities)
                         .done());
}

HttpReply BrokerState::revokeControl(RouteCall& rc) {
    return revoke(rc, 2U);
}

HttpReply BrokerState::revokeData(RouteCall& rc) {
    return revoke(rc, 4U | 8U);
}

// Clears only the given bits of the live capability word; approvedCapabilities stays as granted.
// Example: capabilities 0x1F become 0x13 after revokeData and 0x1D after revokeControl.
HttpReply BrokerState::revoke(RouteCall& rc, uint32_t capabilities) {
    // Only the host side may revoke; the viewer gets 403.
    if (rc.caller.side != kHost)
        return problem(403, "host_only");
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    Session& session = *rc.session;
    if (!sessionActive(session, rc.now))
        return problem(410, "session_ended");
    session.capabilities &= ~capabilities;
    return jsonReply(JsonWriter().num("capabilities", session.capabilities).done());
}

HttpReply BrokerState::relayCommitStatus(RouteCall& rc) {
    // The reply body is a bare JSON true or false; an ended session always reads false.
    const bool committed = sessionActive(*rc.session, rc.now) && rc.session->relayCommitted;
    return jsonReply(committed ? "true" : "false");
}

HttpReply BrokerState::directCommitStatus(RouteCall& rc) {
    const bool committed = sessionActive(*rc.session, rc.now) && rc.session->directCommitted;
    return jsonReply(committed ? "true" : "false");
}

HttpReply BrokerState::relayAbort(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    // Aborting drops only the caller's allocations, but the commit is withdrawn for both sides.
    dropRelaySide(*rc.session, rc.caller.side);
    rc.session->relayCommitted = false;
    return jsonReply(JsonWriter().flag("aborted", true).done());
}

HttpReply BrokerState::directAbort(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    // Only the caller's offer is cleared; the peer's offer stays, while the commit is withdrawn
    // for both sides.
    rc.session->direct[rc.caller.side] = {};
    rc.session->directCommitted = false;
    return jsonReply(JsonWriter().flag("aborted", true).done());
}

// A commit needs a live session, the operator's credential and a null body.
std::optional<HttpReply> BrokerState::commitRefusal(const RouteCall& rc) const {
    // Checks run in this order, so an ended session gets 410 before any other answer. The operator
    // is the viewer side.
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    if (rc.caller.side != kViewer)
        return problem(403, "operator_only");
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    return std::nullopt;
}

HttpReply BrokerState::relayCommit(RouteCall& rc) {
    if (auto refused = commitRefusal(rc))
        return std::move(*refused);
    Session& session = *rc.session;
    bool paired = false;
    // A commit needs both sides on at least one common channel. Example: host on channel 1 and
    // viewer only on channel 2 gives 409 peer_not_ready.
    for (int c = 1; c <= 3; ++c)
        paired = paired || (session.relay[kHost][c] && session.relay[kViewer][c]);
    if (!paired)
        return problem(409, "peer_not_ready");
    session.relayCommitted = true;
    return jsonReply(JsonWriter().flag("committed", true).done());
}

HttpReply BrokerState::directCommit(RouteCall& rc) {
    if (auto refused = commitRefusal(rc))
        return std::move(*refused);
    Session& session = *rc.session;
    if (!session.direct[kHost].opened || !session.direct[kViewer].opened)
        return problem(409, "peer_not_ready");
    session.directCommitted = true;
    return jsonReply(JsonWriter().flag("committed", true).done());
}

// ---------------------------------------------------------------------------------------------
// Managed relay rendezvous

HttpReply BrokerState::relayOpen(RouteCall& rc) {
    // Refusals come in order: ended session 410, relay disabled 409, malformed body, channel not
    // approved 400, refused auth version 400.
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    const Caller& caller = rc.caller;
    Session& session = *rc.session;
    const HttpCall& call = rc.call;
    if (!relayEnabled_)
        return problem(409, "managed_relay_unavailable");
    const Json body = parseBody(call);
    requireObject(body);
    const int64_t channel = integer(member(body, "channel"));
    // Approval is checked against approvedCapabilities. channelSelected also limits channel to
    // 1..3 before it indexes relay.
    if (!channelSelected(session.approvedCapabilities, channel)) {
        return problem(400, "channel_not_granted");
    }
    const std::optional<OpenKeys> keys = readOpenKeys(body, passwordHost(session));
    if (!keys)
        return problem(400, "invalid_auth_version");
    const auto& [key, authVersion, handshake] = *keys;

    auto& slot = session.relay[caller.side][channel];
    Allocation* allocation = nullptr;
    // A repeated open keeps the allocation, its id and its key. A changed key-exchange key drops
    // the stored handshake, so a handshake posted with the old key is not passed to the peer with
    // the new one.
    if (slot) {
        // A second open (the one that carries the signed handshake) keeps the allocation.
        allocation = allocations_.at(*slot).get();
        if (allocation->keyExchangePublicKey != key)
            allocation->handshakeJson.clear();
    } else {
        auto created = std::make_unique<Allocation>();
        // The random id is drawn again until no other allocation uses it.
        do {
            randomBytes(created->id);
        } while (allocations_.count(created->id) != 0);
        created->idText = urlSafe(base64Encode(created->id));
        // A fresh random authentication key of kRelayAuthenticationKeySize bytes. Its Base64 text
        // goes back to the caller and is what relayPeer compares against.
        SecretBytes secret(kRelayAuthenticationKeySize);
        randomBytes(std::span<uint8_t>(secret.data(), secret.size()));
        const ByteView secretView(secret.data(), secret.size());
        created->keyText = SecretString(base64Encode(secretView));
        created->frames = std::make_unique<RelayAllocation>(created->id, secretView);
        created->sessionId = session.id;
        created->side = caller.side;
        created->channel = static_cast<uint8_t>(channel);
        allocation = created.get();
        slot = created->id;
        allocations_[created->id] = std::move(created);
    }
    allocation->keyExchangePublicKey = key;
    allocation->authVersion = authVersion;
    if (handshake)
        allocation->handshakeJson = *handshake;

    JsonWriter out;
    out.num("channel", channel)
        .num("role", roleOf(caller.side))
        .str("expiresUtc", timestamp(session.expiresMs))
        .str("allocationId", allocation->idText)
        .str("authenticationKey", allocation->keyText.get());
    if (!advertised_.relayDatagramEndpoints.empty()) {
        out.strings("datagramEndpoints", advertised_.relayDatagramEndpoints);
    }
    // A secure call, or one with no plain URL configured, gets the secure WebSocket URL; otherwise
    // it gets the plain one. Example: a plain call with webSocketUrl set gets webSocketUrl.
    // Nothing is sent when the chosen URL is empty.
    const std::string& webSocket = call.secure || advertised_.webSocketUrl.empty()
                                       ? advertised_.secureWebSocketUrl
                                       : advertised_.webSocketUrl;
    if (!webSocket.empty())
        out.str("fallbackWebSocketEndpoint", webSocket);
    return jsonReply(out.done());
}

HttpReply BrokerState::relayPeer(RouteCall& rc) {
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    const Caller& caller = rc.caller;
    const Session& session = *rc.session;
    const HttpCall& call = rc.call;
    // The allocation id is the last path capture, as relayOpen returned it.
    const std::string& allocationText = rc.captures.back();
    if (!call.relayKey)
        return problem(401, "relay_key_required");
    RelayAllocationId id{};
    // A capture that does not decode, or decodes to the wrong size, gets the same 404 as an
    // unknown id.
    try {
        const Bytes decoded = base64Decode(allocationText, kRelayAllocationIdSize);
        if (decoded.size() != id.size())
            return problem(404, "allocation_not_found");
        std::copy(decoded.begin(), decoded.end(), id.begin());
    } catch (const std::runtime_error&) {
        return problem(404, "allocation_not_found");
    }
    auto it = allocations_.find(id);
    // The allocation must belong to this session and to the caller's side.
    if (it == allocations_.end() || it->second->sessionId != session.id ||
        it->second->side != caller.side) {
        return problem(404, "allocation_not_found");
    }
    const Allocation& own = *it->second;
    // The presented key is compared in constant time against the one relayOpen issued.
    if (!constantTimeEquals(asBytes(own.keyText.get()), asBytes(*call.relayKey))) {
        return problem(403, "relay_key_mismatch");
    }
    const auto& peerSlot = session.relay[1 - caller.side][own.channel];
    JsonWriter out;
    // Until the peer side opens this channel, ready is false and every peer member is null.
    if (!peerSlot) {
        out.flag("ready", false)
            .null("peerKeyExchangePublicKey")
            .null("peerAuthVersion")
            .null("peerHandshake");
        return jsonReply(out.done());
    }
    const Allocation& peer = *allocations_.at(*peerSlot);
    out.flag("ready", true)
        .str("peerKeyExchangePublicKey", peer.keyExchangePublicKey)
        .num("peerAuthVersion", peer.authVersion);
    if (peer.handshakeJson.empty()) {
        out.null("peerHandshake");
    } else {
        // The handshake text came from passThrough, so it is inserted as raw JSON rather than
        // quoted.
        out.raw("peerHandshake", peer.handshakeJson);
    }
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Managed direct rendezvous

std::optional<HttpReply> BrokerState::directRefusal(const RouteCall& rc) const {
    // An ended session is reported before an unavailable direct rendezvous.
    if (!sessionActive(*rc.session, rc.now))
        return problem(410, "session_ended");
    if (directUnavailable_)
        return problem(409, "managed_direct_unavailable");
    return std::nullopt;
}

HttpReply BrokerState::directPeer(RouteCall& rc) {
    if (auto refused = directRefusal(rc))
        return std::move(*refused);
    return directPeerView(rc.caller, *rc.session);
}

HttpReply BrokerState::directOpen(RouteCall& rc) {
    if (auto refused = directRefusal(rc))
        return std::move(*refused);
    const Caller& caller = rc.caller;
    Session& session = *rc.session;
    const Json body = parseBody(rc.call);
    requireObject(body);
    const Json& list = member(body, "candidates");
    // The candidate list must be an array of at most limits_.maxCandidates entries, each text
    // bounded by 512; otherwise the call throws as invalid protocol data.
    if (list.kind != JsonKind::Array || list.items.size() > limits_.maxCandidates) {
        throwInvalidProtocolData();
    }
    std::vector<std::string> candidates;
    for (const Json& item : list.items)
        candidates.push_back(text(item, 512));
    const int64_t protocolVersion = integer(member(body, "protocolVersion"));
    const std::optional<OpenKeys> keys = readOpenKeys(body, passwordHost(session));
    if (!keys)
        return problem(400, "invalid_auth_version");
    const auto& [key, authVersion, handshake] = *keys;
    std::optional<std::pair<std::string, std::string>> selected;
    // validPaths is optional. When present it must hold 1 to 4 entries, of which only the first is
    // read, and its carrier must be "udp" or "tcp", else 400 invalid_carrier.
    if (has(body, "validPaths")) {
        const Json& paths = member(body, "validPaths");
        if (paths.kind != JsonKind::Array || paths.items.empty() || paths.items.size() > 4) {
            throwInvalidProtocolData();
        }
        const Json& first = requireObject(paths.items.front());
        std::string carrier = text(member(first, "carrier"), 16);
        if (carrier != "udp" && carrier != "tcp")
            return problem(400, "invalid_carrier");
        selected.emplace(std::move(carrier), text(member(first, "proof"), 4096));
    }

    // All parsing finishes before the offer changes, so a refused open leaves the previous offer
    // as it was. A changed key drops the stored handshake, as in relayOpen.
    DirectOffer& offer = session.direct[caller.side];
    if (offer.opened && offer.keyExchangePublicKey != key)
        offer.handshakeJson.clear();
    offer.opened = true;
    offer.candidates = std::move(candidates);
    offer.keyExchangePublicKey = key;
    offer.protocolVersion = protocolVersion;
    offer.authVersion = authVersion;
    if (handshake)
        offer.handshakeJson = *handshake;
    // An open without validPaths keeps the carrier and proof selected before.
    if (selected) {
        offer.selectedCarrier = selected->first;
        offer.selectedPathProof = selected->second;
    }
    // The reply is the same peer view that directPeer gives.
    return directPeerView(caller, session);
}

// Shows the other side's offer to the caller, together with the caller's own role.
HttpReply BrokerState::directPeerView(const Caller& caller, const Session& session) const {
    const DirectOffer& peer = session.direct[1 - caller.side];
    JsonWriter out;
    out.flag("ready", peer.opened);
    if (peer.opened) {
        out.num("peerProtocolVersion", peer.protocolVersion);
    } else {
        out.null("peerProtocolVersion");
    }
    out.num("role", roleOf(caller.side)).str("expiresUtc", timestamp(session.expiresMs));
    if (!peer.opened) {
        // Before the peer opens, peerCandidates is an empty array rather than null; the other peer
        // members are null.
        out.null("peerKeyExchangePublicKey")
            .raw("peerCandidates", "[]")
            .null("peerAuthVersion")
            .null("peerHandshake")
            .null("selectedCarrier")
            .null("selectedPathProof");
        return jsonReply(out.done());
    }
    out.str("peerKeyExchangePublicKey", peer.keyExchangePublicKey)
        .strings("peerCandidates", peer.candidates)
        .num("peerAuthVersion", peer.authVersion);
    if (peer.handshakeJson.empty()) {
        out.null("peerHandshake");
    } else {
        out.raw("peerHandshake", peer.handshakeJson);
    }
    // selectedCarrier and selectedPathProof are the ones the peer posted, not the caller's.
    if (peer.selectedCarrier.empty()) {
        out.null("selectedCarrier").null("selectedPathProof");
    } else {
        out.str("selectedCarrier", peer.selectedCarrier)
            .str("selectedPathProof", peer.selectedPathProof);
    }
    return jsonReply(out.done());
}

HttpReply BrokerState::configuration(RouteCall&) {
    // While the transport settings are hidden, the endpoint answers 404 not_found.
    if (transportHidden_)
        return problem(404, "not_found");
    JsonWriter out;
    out.flag("managedRelayEnabled", relayEnabled_)
        .strings("stunDatagramEndpoints", advertised_.stunDatagramEndpoints)
        .strings("stunStreamEndpoints", advertised_.stunStreamEndpoints);
    return jsonReply(out.done());
}

}  // namespace qb::broker

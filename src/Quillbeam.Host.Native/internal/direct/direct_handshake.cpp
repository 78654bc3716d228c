/*
 * Builds and reads the JSON texts of the direct handshake. Each parser runs peer text through
 * parseJson under kHandshakeJsonLimits, checks the shape it needs, and copies only bounded strings
 * out; the request and discovery-answer parsers hand the whole parsed tree to wipe when they
 * leave, by return or by exception. The writers either return fixed texts or assemble them with
 * JsonWriter, and the channel request comes back as a SecretString because it carries the token.
 */
#include "direct/direct_handshake.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace qb {

namespace {

// One handshake message holds at most 4,096 bytes; its values nest one level.
constexpr JsonLimits kHandshakeJsonLimits{4096, 4};

// A member that is present but null counts as absent here, so {"token":null} yields a malformed
// channel request instead of a type failure in text().
bool present(const Json& object, std::string_view key) {
    return has(object, key) && member(object, key).kind != JsonKind::Null;
}

// Scope guard: the destructor runs on every exit path, including exceptions thrown by text() or
// integer() on members of the wrong type.
struct WipeJson {
    Json& value;
    ~WipeJson() { wipe(value); }
};

}  // namespace

DirectRequest parseDirectRequest(std::string_view json) {
    Json request = parseJson(json, kHandshakeJsonLimits);
    WipeJson wipeRequest{request};
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    DirectRequest out;
    const std::string mode = text(member(request, "mode"), 4096);
    if (mode == "discover") {
        out.discover = true;
        return out;
    }
    // Returning instead of throwing lets the listener send a "not_authorized" answer; a throw
    // would end the connection with no answer at all.
    if (mode != "channel" || !present(request, "sessionId") || !present(request, "token") ||
        !present(request, "channel")) {
        return out;
    }
    out.sessionId = text(member(request, "sessionId"), kMaxDirectSessionId);
    out.token = SecretString(text(member(request, "token"), kMaxDirectToken));
    // Out-of-range channels also return unmarked, e.g. 0 (what discoverRequestJson sends) or 4, so
    // the later narrowing cast only ever sees 1, 2 or 3.
    const int64_t channel = integer(member(request, "channel"));
    if (channel < 1 || channel > 3)
        return out;
    out.channel = static_cast<uint8_t>(channel);
    out.wellFormedChannel = true;
    return out;
}

std::string discoverRequestJson() {
    // The parser stops at the mode, so the null members and channel 0 are never read on the
    // listener's side.
    return R"({"mode":"discover","sessionId":null,"token":null,"channel":0})";
}

SecretString channelRequestJson(std::string_view sessionId, std::string_view token,
                                uint8_t channel) {
    return JsonWriter()
        .str("mode", "channel")
        .str("sessionId", sessionId)
        .str("token", token)
        .num("channel", channel)
        .doneSecret();
}

std::string discoveryAnswerJson(const DiscoveryRecord& record) {
    JsonWriter discovery;
    discovery.str("hostLocator", record.hostLocator)
        .str("proof", record.proof)
        .optStr("computerName", record.computerName)
        .optStr("version", record.version);
    return JsonWriter().flag("accepted", true).object("discovery", discovery).done();
}

std::string acceptedAnswerJson() {
    return R"({"accepted":true})";
}

std::string refusedAnswerJson(std::string_view code) {
    return JsonWriter().flag("accepted", false).str("error", code).done();
}

// A refusal such as {"accepted":false,"error":"host_not_ready"} is a well-formed object, so it
// ends in "Direct host discovery failed", not "Invalid protocol data".
DiscoveryRecord parseDiscoveryAnswer(std::string_view json) {
    Json answer = parseJson(json, kHandshakeJsonLimits);
    WipeJson wipeAnswer{answer};
    if (answer.kind != JsonKind::Object || !has(answer, "accepted"))
        throwInvalidProtocolData();
    const bool accepted = boolean(member(answer, "accepted"));
    if (!accepted || !has(answer, "discovery") ||
        member(answer, "discovery").kind != JsonKind::Object) {
        throw std::runtime_error(kDirectHostDiscoveryFailed);
    }
    const Json& discovery = member(answer, "discovery");
    DiscoveryRecord out;
    out.hostLocator = text(member(discovery, "hostLocator"), kMaxHostLocator);
    out.proof = text(member(discovery, "proof"), 256);
    // Optional members are read only when present; an absent one leaves nullopt, while a present
    // one of the wrong type throws.
    if (has(discovery, "computerName"))
        out.computerName = text(member(discovery, "computerName"), 4096);
    if (has(discovery, "version"))
        out.version = text(member(discovery, "version"), 4096);
    return out;
}

void parseChannelAnswer(std::string_view json) {
    Json answer = parseJson(json, kHandshakeJsonLimits);
    if (answer.kind != JsonKind::Object || !has(answer, "accepted"))
        throwInvalidProtocolData();
    if (boolean(member(answer, "accepted")))
        return;
    // The error text, up to 64 bytes, becomes DirectChannelRefused::code.
    throw DirectChannelRefused(text(member(answer, "error"), 64));
}

}  // namespace qb

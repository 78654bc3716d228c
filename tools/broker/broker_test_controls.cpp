// The test controls: injected HTTP and relay faults, the host call log, relay counters and
// adjustments of sessions and leases. Reachable only when the broker runs with them enabled.
#include <algorithm>

#include "broker_records.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "link_emulator.h"

namespace qb::broker {
namespace {

// Bodies longer than this many bytes, or not valid UTF-8, are logged without their body, so the
// call still appears in the log but its record's body is not set.
constexpr size_t kMaxLoggedBody = 8192;

}  // namespace

// Test controls

const BrokerState::Fault* BrokerState::matchFault(const HttpCall& call) {
    for (const auto& fault : faults_) {
        if (!fault->method.empty() && fault->method != call.method)
            continue;
        const std::string& path = fault->path;
        const bool prefix = !path.empty() && path.back() == '*';
        const bool match =
            prefix ? call.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0
                   : call.path == path;
        if (match)
            return fault.get();
    }
    return nullptr;
}

void BrokerState::recordCall(const HttpCall& call, int status, int64_t now) {
    // With the test controls off, nothing is recorded, so the call log stays empty.
    if (!testControls_)
        return;
    // Only host traffic is logged: calls that carry a lease id, plus the POST that creates a host
    // lease.
    const bool hostCall =
        call.leaseId.has_value() || (call.method == "POST" && call.path == "/api/host-leases");
    if (!hostCall)
        return;
    CallRecord record;
    // Pre-increment makes the first record's sequence 1, and sequences keep rising after a clear.
    record.sequence = ++callSequence_;
    record.unixMs = now;
    record.method = call.method;
    record.path = call.path;
    record.status = status;
    if (call.body.size() <= kMaxLoggedBody && isValidUtf8(call.body))
        record.body = call.body;
    callLog_.push_back(std::move(record));
    // Trims from the front, so the oldest records go first and the log holds the newest maxCallLog
    // calls.
    while (callLog_.size() > limits_.maxCallLog)
        callLog_.pop_front();
}

// Below /api/test/; present only with the test controls.
std::span<const BrokerState::Route> BrokerState::testRoutes() {
    using C = Credential;
    // Every control needs no credential. A "{}" segment captures one path part, which
    // adjustSession and adjustLease read as rc.captures.back(). The table is static, so the span
    // returned stays valid.
    static constexpr Route kRoutes[] = {
        {"GET", "calls", C::None, "", &BrokerState::listCalls},
        {"POST", "calls/clear", C::None, "", &BrokerState::clearCalls},
        {"GET", "relay-stats", C::None, "", &BrokerState::relayStatsReply},
        {"POST", "faults", C::None, "", &BrokerState::armFault},
        {"POST", "faults/clear", C::None, "", &BrokerState::clearFaults},
        {"POST", "managed-transport", C::None, "", &BrokerState::setManagedTransport},
        {"POST", "relay-faults", C::None, "", &BrokerState::setRelayFaults},
        {"POST", "relay-link", C::None, "", &BrokerState::setRelayLink},
        {"POST", "sessions/{}", C::None, "", &BrokerState::adjustSession},
        {"POST", "leases/{}", C::None, "", &BrokerState::adjustLease},
    };
    return kRoutes;
}

HttpReply BrokerState::testControl(RouteCall& rc) {
    // Routes are matched against the path from rc.restAt onward, that is, the part after the test
    // prefix.
    return dispatch(testRoutes(), rc, rc.restAt);
}

HttpReply BrokerState::listCalls(RouteCall&) {
    JsonArrayWriter list;
    // Records come out oldest first, in the log's insertion order.
    for (const CallRecord& record : callLog_) {
        list.object(JsonWriter()
                        .num("sequence", static_cast<int64_t>(record.sequence))
                        .num("unixMs", record.unixMs)
                        .str("method", record.method)
                        .str("path", record.path)
                        .num("status", record.status)
                        .str("body", record.body));
    }
    return jsonReply(JsonWriter().array("calls", std::move(list)).done());
}

HttpReply BrokerState::clearCalls(RouteCall& rc) {
    parseBody(rc.call);
    callLog_.clear();
    return jsonReply(JsonWriter().flag("cleared", true).done());
}

HttpReply BrokerState::relayStatsReply(RouteCall&) {
    const RelayStats& s = stats_;
    // Without a link emulator the three link counters are reported as zero.
    const LinkStats link = link_ != nullptr ? link_->stats() : LinkStats{};
    return jsonReply(JsonWriter()
                         .num("received", static_cast<int64_t>(s.received))
                         .num("forwarded", static_cast<int64_t>(s.forwarded))
                         .num("bindAcks", static_cast<int64_t>(s.bindAcks))
                         .num("droppedMalformed", static_cast<int64_t>(s.droppedMalformed))
                         .num("droppedUnknown", static_cast<int64_t>(s.droppedUnknown))
                         .num("droppedMac", static_cast<int64_t>(s.droppedMac))
                         .num("droppedReplay", static_cast<int64_t>(s.droppedReplay))
                         .num("droppedInactive", static_cast<int64_t>(s.droppedInactive))
                         .num("droppedNoPeer", static_cast<int64_t>(s.droppedNoPeer))
                         .num("droppedFault", static_cast<int64_t>(s.droppedFault))
                         .num("duplicated", static_cast<int64_t>(s.duplicated))
                         .num("delayed", static_cast<int64_t>(s.delayed))
                         .num("reordered", static_cast<int64_t>(s.reordered))
                         .num("linkShaped", static_cast<int64_t>(link.shaped))
                         .num("linkLost", static_cast<int64_t>(link.lost))
                         .num("linkQueueDropped", static_cast<int64_t>(link.queueDropped))
                         .done());
}

HttpReply BrokerState::armFault(RouteCall& rc) {
    // Checks run in order: delay range, status range, times, then the fault limit. The first
    // failing check returns an error and arms nothing.
    const Json body = parseBody(rc.call);
    requireObject(body);
    auto fault = std::make_unique<Fault>();
    if (has(body, "method"))
        fault->method = token(member(body, "method"), 16);
    fault->path = text(member(body, "path"), 1024);
    fault->delayMs = has(body, "delayMs") ? integer(member(body, "delayMs")) : 0;
    // The delay may be 0 to 60000 ms; anything else gives 400 before the status is looked at.
    if (fault->delayMs < 0 || fault->delayMs > 60000)
        return problem(400, "invalid_request");
    // Without a status the endpoint answers as usual, only later.
    const int64_t status =
        has(body, "status") || fault->delayMs == 0 ? integer(member(body, "status")) : 0;
    // A status of 0 means no replacement reply; any other value must lie in 200..599, so 100 or
    // 600 gives 400 invalid_status.
    if (status != 0 && (status < 200 || status > 599))
        return problem(400, "invalid_status");
    fault->status = static_cast<int>(status);
    // A title makes a problem+json body. For status 503 with title "x" the body is
    // {"type":"about:blank","title":"x","status":503}. Only 409 uses kConflictProblemType as its
    // type.
    if (status != 0 && has(body, "title")) {
        fault->contentType = "application/problem+json";
        fault->body = JsonWriter()
                          .str("type", status == 409 ? kConflictProblemType : "about:blank")
                          .str("title", text(member(body, "title"), 256))
                          .num("status", status)
                          .done();
    } else if (status != 0) {
        // Without a title, the caller's content type and raw body are used, defaulting to
        // application/json and an empty body.
        fault->contentType =
            has(body, "contentType") ? text(member(body, "contentType"), 256) : "application/json";
        fault->body = has(body, "body") ? text(member(body, "body"), 65536) : "";
    }
    // times defaults to 1; zero is accepted and only negatives are refused.
    fault->remaining = has(body, "times") ? integer(member(body, "times")) : 1;
    if (fault->remaining < 0)
        return problem(400, "invalid_request");
    // The limit is checked after validation, so a malformed fault gets 400 rather than 429 even
    // when the list is full.
    if (faults_.size() >= limits_.maxFaults)
        return problem(429, "too_many_faults");
    faults_.push_back(std::move(fault));
    return jsonReply(JsonWriter().flag("armed", true).done());
}

HttpReply BrokerState::clearFaults(RouteCall& rc) {
    parseBody(rc.call);
    faults_.clear();
    return jsonReply(JsonWriter().flag("cleared", true).done());
}

HttpReply BrokerState::setManagedTransport(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    // Each absent flag keeps its current value. The reply always echoes all three flags as they
    // now stand.
    if (auto v = optionalBoolean(body, "hidden"))
        transportHidden_ = *v;
    if (auto v = optionalBoolean(body, "relayEnabled"))
        relayEnabled_ = *v;
    if (auto v = optionalBoolean(body, "directUnavailable"))
        directUnavailable_ = *v;
    return jsonReply(JsonWriter()
                         .flag("hidden", transportHidden_)
                         .flag("relayEnabled", relayEnabled_)
                         .flag("directUnavailable", directUnavailable_)
                         .done());
}

HttpReply BrokerState::setRelayFaults(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    const std::string carrier = has(body, "carrier") ? text(member(body, "carrier"), 16) : "all";
    // The per-carrier settings start from their defaults. Each call therefore replaces the whole
    // setting for the chosen carriers, and keys left out return to their defaults rather than
    // keeping earlier values.
    RelayFaults::PerCarrier faults;
    auto percent = [&](const char* key, int& field) {
        if (!has(body, key))
            return;
        const int64_t value = integer(member(body, key));
        // Percentages outside 0..100 throw instead of returning a problem reply.
        if (value < 0 || value > 100)
            throwInvalidProtocolData();
        field = static_cast<int>(value);
    };
    percent("dropPercent", faults.dropPercent);
    percent("duplicatePercent", faults.duplicatePercent);
    percent("reorderPercent", faults.reorderPercent);
    percent("delayPercent", faults.delayPercent);
    if (has(body, "delayMs")) {
        const int64_t delay = integer(member(body, "delayMs"));
        if (delay < 0 || delay > 10000)
            throwInvalidProtocolData();
        faults.delayMs = static_cast<int>(delay);
    }
    // Slot 0 holds the UDP carrier and slot 1 the WebSocket carrier; "all" writes the same
    // settings to both.
    if (carrier == "udp" || carrier == "all")
        relayFaults_->carriers[0] = faults;
    if (carrier == "websocket" || carrier == "all")
        relayFaults_->carriers[1] = faults;
    // An unknown carrier matches neither branch above, so nothing has been written when this error
    // is returned.
    if (carrier != "udp" && carrier != "websocket" && carrier != "all")
        return problem(400, "invalid_carrier");
    return jsonReply(JsonWriter().flag("armed", true).done());
}

// {"carrier": "udp"|"websocket"|"all", "toSide": "host"|"operator"|"both", "delayMs",
// "jitterMs", "lossPermille", "rateBytesPerSecond", "queueBytes"}: the link's whole shape (absent
// fields are 0; all zero turns the link off).
HttpReply BrokerState::setRelayLink(RouteCall& rc) {
    const Json body = parseBody(rc.call);
    requireObject(body);
    // The body is parsed and checked as an object before this check, so a malformed body is
    // reported ahead of a missing emulator.
    if (link_ == nullptr)
        return problem(409, "no_link_emulator");
    const std::string carrier = has(body, "carrier") ? text(member(body, "carrier"), 16) : "all";
    const std::string toSide = has(body, "toSide") ? text(member(body, "toSide"), 16) : "both";
    // An absent field reads as 0. A value outside 0..max throws, so every shape field is checked
    // before any side or carrier check.
    auto field = [&](const char* key, int64_t max) -> uint64_t {
        if (!has(body, key))
            return 0;
        const int64_t value = integer(member(body, key));
        if (value < 0 || value > max)
            throwInvalidProtocolData();
        return static_cast<uint64_t>(value);
    };
    LinkShape shape;
    shape.delayMs = static_cast<uint32_t>(field("delayMs", 10000));
    shape.jitterMs = static_cast<uint32_t>(field("jitterMs", 10000));
    shape.lossPermille = static_cast<uint32_t>(field("lossPermille", 1000));
    shape.rateBytesPerSecond = field("rateBytesPerSecond", 100'000'000'000);
    shape.queueBytes = field("queueBytes", 1'000'000'000);
    // "operator" maps to kViewer; "both" gives -1, which is passed to configure unchanged.
    const int side = toSide == "host" ? kHost : toSide == "operator" ? kViewer : -1;
    if (side < 0 && toSide != "both")
        return problem(400, "invalid_side");
    // Side and carrier are both checked before any configure call, so a rejected request leaves
    // the link as it was.
    if (carrier != "udp" && carrier != "websocket" && carrier != "all")
        return problem(400, "invalid_carrier");
    if (carrier == "udp" || carrier == "all")
        link_->configure(Carrier::Udp, side, shape);
    if (carrier == "websocket" || carrier == "all")
        link_->configure(Carrier::WebSocket, side, shape);
    return jsonReply(JsonWriter().flag("armed", true).done());
}

namespace {

// The body of the two adjustments: {"capabilities"?, "expiresInMs"?}.
struct Adjustment {
    // When present, limited to 0..63 by readAdjustment.
    std::optional<int64_t> capabilities;
    // Any integer, negative included; a negative value puts the expiry before the request time.
    std::optional<int64_t> expiresInMs;
};

// Absent when the capabilities are out of range.
std::optional<Adjustment> readAdjustment(const HttpCall& call) {
    const Json body = parseBody(call);
    requireObject(body);
    Adjustment adjustment;
    if (has(body, "capabilities")) {
        adjustment.capabilities = integer(member(body, "capabilities"));
        if (*adjustment.capabilities < 0 || *adjustment.capabilities > 63)
            return std::nullopt;
    }
    if (has(body, "expiresInMs"))
        adjustment.expiresInMs = integer(member(body, "expiresInMs"));
    return adjustment;
}

}  // namespace

HttpReply BrokerState::adjustSession(RouteCall& rc) {
    const std::optional<Adjustment> adjustment = readAdjustment(rc.call);
    if (!adjustment)
        return problem(400, "invalid_capabilities");
    // The last capture is the session id taken from "sessions/{}".
    auto it = sessions_.find(rc.captures.back());
    if (it == sessions_.end())
        return problem(404, "session_not_found");
    Session& session = *it->second;
    // The 0..63 range check makes the narrowing to uint32_t lossless.
    if (adjustment->capabilities)
        session.capabilities = static_cast<uint32_t>(*adjustment->capabilities);
    // Expiry is set relative to the request time: a request at 1000 ms with expiresInMs 500 sets
    // expiresMs to 1500.
    if (adjustment->expiresInMs)
        session.expiresMs = rc.now + *adjustment->expiresInMs;
    // The reply reports the session's resulting values even when the body changed nothing.
    return jsonReply(JsonWriter()
                         .num("capabilities", session.capabilities)
                         .str("expiresUtc", timestamp(session.expiresMs))
                         .done());
}

HttpReply BrokerState::adjustLease(RouteCall& rc) {
    const std::optional<Adjustment> adjustment = readAdjustment(rc.call);
    if (!adjustment)
        return problem(400, "invalid_capabilities");
    auto it = leases_.find(rc.captures.back());
    if (it == leases_.end())
        return problem(404, "lease_not_found");
    // Leases take only the expiry. A capabilities value is still range-checked by readAdjustment
    // but is otherwise ignored here.
    if (adjustment->expiresInMs)
        it->second->expiresMs = rc.now + *adjustment->expiresInMs;
    return jsonReply(JsonWriter().str("expiresUtc", timestamp(it->second->expiresMs)).done());
}

}  // namespace qb::broker

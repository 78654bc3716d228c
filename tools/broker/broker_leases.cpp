// Leases, the requests a host decides, and the viewer API that creates them.
#include <algorithm>
#include <map>

#include "broker_records.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"

namespace qb::broker {
namespace {

// Accepts exactly 64 characters of digits and uppercase A to F, the form hexUpper produces for a
// SHA-256 digest, so lowercase hex is refused here instead of failing the later fingerprint
// comparison.
bool isUpperHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Leases
// Leases

std::string BrokerState::newLocatorDigits() {
    for (;;) {
        Bytes raw = randomBytes(8);
        // The modulo gives 0 to 999,999,999 and the padding below makes it nine digits, e.g. value
        // 4217 becomes "000004217". The loop only retries when the digits already index a stored
        // lease.
        const uint64_t value = loadBe64(raw.data()) % 1'000'000'000ULL;
        std::string digits = std::to_string(value);
        digits.insert(0, 9 - digits.size(), '0');
        if (leaseByDigits_.count(digits) == 0)
            return digits;
    }
}

HttpReply BrokerState::registerLease(RouteCall& rc) {
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    // The rate limit is taken before the body is parsed, so malformed registrations also use up
    // the source's allowance.
    if (!leaseRate_.take(call.source, clock_.nowMillis()))
        return refuse(rc, 429, "too_many_registrations");
    const Json body = parseBody(call);
    requireObject(body);
    const std::string fingerprint = text(member(body, "publicKeyFingerprint"), 64);
    if (!isUpperHex64(fingerprint))
        return problem(400, "invalid_fingerprint");
    if (has(body, "clientRateKey"))
        text(member(body, "clientRateKey"), 256);
    // A lease carries either a temporary host key, which makes it password-protected, or direct
    // transport endpoints, but never both. It may also carry neither.
    const bool withKey = has(body, "temporaryHostPublicKeySpki");
    const bool withDirect = has(body, "directTransport");
    if (withKey && withDirect)
        return problem(400, "invalid_request");

    std::string spki;
    if (withKey) {
        spki = text(member(body, "temporaryHostPublicKeySpki"), 4096);
        const Bytes der = base64Decode(spki, 2048);
        // The claimed fingerprint must be the uppercase hex SHA-256 of the decoded DER key, so a
        // viewer that checks the fingerprint is checking this exact key.
        if (hexUpper(sha256(der)) != fingerprint)
            return problem(400, "fingerprint_mismatch");
    }
    std::vector<std::string> endpoints;
    if (withDirect) {
        const Json& direct = requireObject(member(body, "directTransport"));
        const Json& list = member(direct, "endpoints");
        // At most 16 endpoints are accepted. A missing or non-array "endpoints" member is treated
        // as a protocol error rather than as an empty list.
        if (list.kind != JsonKind::Array || list.items.size() > 16)
            throwInvalidProtocolData();
        for (const Json& item : list.items)
            endpoints.push_back(text(item, 512));
    }

    // One live lease per identity: a second registration of the same key is the conflict that
    // hosts report as "device already online". A host that gave its lease back, or whose lease
    // ran out, registers again.
    size_t fromSource = 0;
    for (const auto& [id, other] : leases_) {
        // Leases that have run out but are still stored are skipped here, so they neither block
        // re-registration nor count toward the per-source limit.
        if (other->expiresMs <= now)
            continue;
        if (other->fingerprint == fingerprint)
            return refuse(rc, 409, "device_already_online");
        fromSource += other->source == call.source;
    }
    // The overall cap uses leases_.size(), which counts every stored lease, expired or not.
    if (fromSource >= limits_.maxLeasesPerSource || leases_.size() >= limits_.maxLeases)
        return refuse(rc, 429, "too_many_leases");

    auto lease = std::make_unique<Lease>();
    lease->id = randomText(16);
    std::string token = randomText(32);
    lease->tokenDigest = digestOf(token);
    lease->digits = newLocatorDigits();
    // Groups the nine digits as 3-3-3, e.g. "000004217" becomes "000-004-217". Lookups strip the
    // dashes again and search leaseByDigits_.
    lease->locator = lease->digits.substr(0, 3) + "-" + lease->digits.substr(3, 3) + "-" +
                     lease->digits.substr(6, 3);
    lease->fingerprint = fingerprint;
    lease->publicKeySpki = spki;
    lease->passwordRequired = withKey;
    lease->directEndpoints = std::move(endpoints);
    lease->expiresMs = now + timing_.leaseMs;
    lease->source = call.source;

    JsonWriter out;
    out.str("leaseId", lease->id)
        .str("leaseToken", token)
        .str("hostLocator", lease->locator)
        .str("expiresUtc", timestamp(lease->expiresMs))
        .flag("passwordRequired", lease->passwordRequired)
        .flag("persistentDevice", false);
    // Only the digest of the token is kept in the lease. The plain token leaves the process only
    // in this reply and is wiped once it has been written.
    wipeString(token);
    // Both maps are filled together. removeLease clears both, and lookups go from digits to id to
    // lease.
    leaseByDigits_[lease->digits] = lease->id;
    leases_[lease->id] = std::move(lease);
    return jsonReply(out.done());
}

HttpReply BrokerState::renewLease(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    Lease& lease = *rc.lease;
    // The new expiry is measured from now, not from the old expiry, so renewing early does not
    // bank extra time.
    lease.expiresMs = rc.now + timing_.leaseMs;
    return jsonReply(JsonWriter().str("expiresUtc", timestamp(lease.expiresMs)).done());
}

HttpReply BrokerState::releaseLease(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    removeLease(rc.lease->id, rc.now);
    return jsonReply(JsonWriter().flag("released", true).done());
}

void BrokerState::removeLease(const std::string& leaseId, int64_t now) {
    auto it = leases_.find(leaseId);
    if (it == leases_.end())
        return;
    for (auto& [id, request] : requests_) {
        // Only pending requests are cancelled, and that includes pending requests that have
        // expired. Decided requests keep their state, so viewers can still read it.
        if (request->leaseId == leaseId && request->state == Request::State::Pending) {
            request->state = Request::State::Cancelled;
        }
    }
    for (auto& [id, session] : sessions_) {
        if (session->leaseId == leaseId && !session->stopped)
            endSession(*session, now);
    }
    // The digits entry is erased while the iterator still points at the lease, because the lease
    // is destroyed by the erase on the next line.
    leaseByDigits_.erase(it->second->digits);
    leases_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Requests and decisions (host side)

HttpReply BrokerState::listRequests(RouteCall& rc) {
    const Lease& lease = *rc.lease;
    const int64_t now = rc.now;
    std::vector<const Request*> pending;
    for (const auto& [id, request] : requests_) {
        // Only this lease's requests that are pending and not yet expired are listed. Expired ones
        // stay stored and are reported to viewers as "expired".
        if (request->leaseId == lease.id && request->state == Request::State::Pending &&
            request->expiresMs > now) {
            pending.push_back(request.get());
        }
    }
    // Sorting by the sequence number assigned in createRequest shows the host the oldest request
    // first, whatever order requests_ iterates in.
    std::sort(pending.begin(), pending.end(),
              [](const Request* a, const Request* b) { return a->order < b->order; });
    JsonArrayWriter list;
    for (const Request* request : pending) {
        JsonWriter out;
        out.str("requestId", request->id)
            .str("expiresUtc", timestamp(request->expiresMs))
            .num("requestedCapabilities", request->requestedCapabilities);
        if (!request->authenticationJson.empty()) {
            // The viewer's proof was stored as JSON text when the request was created and is
            // inserted verbatim.
            out.raw("unattendedAuthentication", request->authenticationJson);
        }
        out.optStr("directDiscoveryProof", request->directDiscoveryProof);
        for (size_t i = 0; i < kOptionCount; ++i)
            out.optFlag(kOptionNames[i], request->offered[i]);
        list.object(std::move(out));
    }
    return jsonReply(list.done());
}

HttpReply BrokerState::decide(RouteCall& rc) {
    const Lease& lease = *rc.lease;
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    auto it = requests_.find(rc.captures.front());
    // A request that belongs to another lease gets the same 404 as an unknown id, so a host cannot
    // probe other hosts' request ids.
    if (it == requests_.end() || it->second->leaseId != lease.id) {
        return problem(404, "request_not_found");
    }
    Request& request = *it->second;
    // This check comes before the decided check, so a request past its expiry is reported as
    // withdrawn whatever its state.
    if (request.state == Request::State::Cancelled || now >= request.expiresMs) {
        return problem(404, "request_withdrawn");
    }
    if (request.state != Request::State::Pending)
        return problem(409, "request_already_decided");

    const Json body = parseBody(call);
    requireObject(body);
    const bool approve = boolean(member(body, "approve"));
    const int64_t capabilities = integer(member(body, "approvedCapabilities"));
    Options hostGrants;
    for (size_t i = 0; i < kOptionCount; ++i)
        hostGrants[i] = optionalBoolean(body, kOptionNames[i]);
    if (approve) {
        // The approved set must fit in five bits and be a subset of the requested bits. For
        // example, with 5 requested, approving 4 passes, while approving 6 fails because 6 & ~5 =
        // 2.
        if (capabilities < 1 || capabilities > 31 ||
            (static_cast<uint32_t>(capabilities) & ~request.requestedCapabilities) != 0) {
            return problem(400, "capabilities_not_requested");
        }
    } else if (capabilities != 0) {
        return problem(400, "invalid_request");
    }

    if (!approve) {
        request.state = Request::State::Denied;
        // A denied request is kept for the tombstone period, so the viewer can poll for the
        // denial.
        request.retainUntilMs = now + timing_.tombstoneMs;
        return jsonReply(JsonWriter().flag("approved", false).done());
    }
    // The cap counts every session still stored, including ones already stopped.
    if (sessions_.size() >= limits_.maxSessions)
        return problem(503, "too_many_sessions");

    auto session = std::make_unique<Session>();
    session->id = randomText(16);
    session->leaseId = lease.id;
    session->requestId = request.id;
    session->viewerTokenDigest = request.viewerTokenDigest;
    session->approvedCapabilities = static_cast<uint32_t>(capabilities);
    session->capabilities = session->approvedCapabilities;
    session->expiresMs = now + timing_.sessionMs;
    for (size_t i = 0; i < kOptionCount; ++i) {
        if (request.offered[i]) {
            // An option is granted only if the viewer offered it as true and the host answered
            // true. A host that omits the option declines it, and an option the viewer did not
            // send stays unset.
            session->granted[i] = *request.offered[i] && hostGrants[i].value_or(false);
        }
    }
    // Direct mode applies when the lease has direct endpoints or needs no password. A direct
    // session token is minted only if capability bit 1 is approved and the viewer supplied a
    // discovery proof.
    const bool directMode = !lease.directEndpoints.empty() || !lease.passwordRequired;
    if (directMode && (capabilities & 1) != 0 && request.directDiscoveryProof) {
        session->directSessionToken.emplace(randomText(32));
    }

    JsonWriter out;
    out.str("sessionId", session->id)
        .num("capabilities", capabilities)
        .str("expiresUtc", timestamp(session->expiresMs));
    for (size_t i = 0; i < kOptionCount; ++i)
        out.optFlag(kOptionNames[i], session->granted[i]);
    if (session->directSessionToken) {
        out.object("directTransport",
                   JsonWriter().str("sessionToken", session->directSessionToken->get()));
    }
    request.state = Request::State::Approved;
    request.sessionId = session->id;
    // The maximum keeps the longer retention already set at creation, which is the request's
    // expiry plus the tombstone time.
    request.retainUntilMs = std::max(request.retainUntilMs, now + timing_.tombstoneMs);
    sessions_[session->id] = std::move(session);
    return jsonReply(out.done());
}

// ---------------------------------------------------------------------------------------------
// Viewer API
// Viewer API

HttpReply BrokerState::lookupHost(RouteCall& rc) {
    const std::string& hostId = rc.captures.front();
    const std::string& source = rc.call.source;
    const int64_t now = rc.now;
    const uint64_t nowMs = clock_.nowMillis();
    // A source that keeps asking for unknown hosts is refused altogether for a while, so that
    // host IDs cannot be enumerated.
    if (!missRate_.available(source, nowMs) || !lookupRate_.take(source, nowMs))
        return refuse(rc, 429, "too_many_lookups");
    const auto notFound = [&] {
        missRate_.take(source, nowMs);
        return problem(404, "host_not_found");
    };
    std::string digits;
    // Dashes are skipped and any other non-digit ends the lookup as not found. For example,
    // "000-004-217" resolves, while "000 004 217" counts as a miss.
    for (char c : hostId) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != '-') {
            return notFound();
        }
    }
    auto found = leaseByDigits_.find(digits);
    if (found == leaseByDigits_.end())
        return notFound();
    Lease& lease = *leases_.at(found->second);
    if (now >= lease.expiresMs)
        return notFound();

    // Room for the new challenge: a source's own oldest challenge goes once it holds its share;
    // when the host's table is full, the oldest challenge of the source that holds the most goes.
    // So no client can void another's challenge by looking the host up repeatedly.
    std::deque<Challenge>& challenges = lease.challenges;
    // Expired challenges are dropped first, so only live ones count toward either cap.
    std::erase_if(challenges, [now](const Challenge& c) { return c.expiresMs <= now; });
    const auto heldBy = [&](const std::string& who) {
        return static_cast<size_t>(
            std::count_if(challenges.begin(), challenges.end(),
                          [&](const Challenge& c) { return c.source == who; }));
    };
    const auto dropOldestOf = [&](const std::string& who) {
        auto it = std::find_if(challenges.begin(), challenges.end(),
                               [&](const Challenge& c) { return c.source == who; });
        if (it != challenges.end())
            challenges.erase(it);
    };
    // max<size_t>(1, …) keeps a limit configured as 0 from blocking every challenge. Such a limit
    // behaves as 1.
    if (heldBy(source) >= std::max<size_t>(1, limits_.maxChallengesPerSource))
        dropOldestOf(source);
    // For example, with a lease cap of 4 where source A holds 3 and B holds 1, A's oldest
    // challenge goes. On a tie, max_element picks the first source in the map's key order.
    if (challenges.size() >= std::max<size_t>(1, limits_.maxChallengesPerLease)) {
        std::map<std::string, size_t> counts;
        for (const Challenge& c : challenges)
            ++counts[c.source];
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; });
        dropOldestOf(most->first);
    }
    // The challenge is appended only after the reply is built. A viewer must return its id and
    // nonce in createRequest before the expiry.
    Challenge challenge{source, randomText(16), randomText(32), now + timing_.challengeMs};

    JsonWriter out;
    out.str("hostLocator", lease.locator)
        .flag("passwordRequired", lease.passwordRequired)
        .str("publicKeyFingerprint", lease.fingerprint);
    if (lease.publicKeySpki.empty()) {
        out.null("temporaryHostPublicKeySpki");
    } else {
        out.str("temporaryHostPublicKeySpki", lease.publicKeySpki);
    }
    out.str("challengeId", challenge.id)
        .str("challengeNonce", challenge.nonce)
        .str("challengeExpiresUtc", timestamp(challenge.expiresMs));
    if (!lease.directEndpoints.empty()) {
        out.object("directTransport", JsonWriter().strings("endpoints", lease.directEndpoints));
    }
    lease.challenges.push_back(std::move(challenge));
    return jsonReply(out.done());
}

HttpReply BrokerState::createRequest(RouteCall& rc) {
    const HttpCall& call = rc.call;
    const int64_t now = rc.now;
    const Json body = parseBody(call);
    requireObject(body);
    const std::string locator = text(member(body, "hostLocator"), 64);
    std::string digits;
    // Unlike lookupHost, every non-digit is ignored here, so any separators are accepted.
    for (char c : locator) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    auto found = leaseByDigits_.find(digits);
    if (found == leaseByDigits_.end())
        return problem(404, "host_not_found");
    Lease& lease = *leases_.at(found->second);
    if (now >= lease.expiresMs)
        return problem(404, "host_not_found");

    const uint64_t nowMs = clock_.nowMillis();
    // The rate limiters are charged only after the host is found. The second key pairs the source
    // with the lease id, so one viewer's requests to one host are limited separately.
    if (!requestRate_.take(call.source, nowMs) ||
        !hostRequestRate_.take(call.source + " " + lease.id, nowMs)) {
        return refuse(rc, 429, "too_many_requests");
    }

    const int64_t capabilities = integer(member(body, "requestedCapabilities"));
    if (capabilities < 1 || capabilities > 31)
        return problem(400, "invalid_capabilities");
    Options offered;
    for (size_t i = 0; i < kOptionCount; ++i)
        offered[i] = optionalBoolean(body, kOptionNames[i]);
    std::optional<std::string> discoveryProof;
    if (has(body, "directDiscoveryProof")) {
        discoveryProof = text(member(body, "directDiscoveryProof"), 256);
    }

    std::string authentication;
    std::deque<Challenge>::iterator challenge = lease.challenges.end();
    if (lease.passwordRequired) {
        if (!has(body, "unattendedAuthentication"))
            return problem(403, "password_proof_required");
        const Json& proof = requireObject(member(body, "unattendedAuthentication"));
        const std::string fingerprint = text(member(proof, "hostKeyFingerprint"), 64);
        const std::string challengeId = token(member(proof, "challengeId"), 128);
        const std::string challengeNonce = token(member(proof, "challengeNonce"), 256);
        base64Decode(text(member(proof, "encryptedKey"), 4096), 4096);
        // The nonce must decode to exactly 12 bytes and the tag to exactly 16 bytes. Any other
        // length is a protocol error.
        if (base64Decode(text(member(proof, "nonce"), 64), 12).size() != 12 ||
            base64Decode(text(member(proof, "authenticationTag"), 64), 16).size() != 16) {
            throwInvalidProtocolData();
        }
        base64Decode(text(member(proof, "ciphertext"), 4096), 4096);
        // The proof is checked and stored before the fingerprint and challenge are compared, so a
        // malformed proof fails with a protocol error before the 403 checks run.
        authentication = passThrough(proof);
        if (fingerprint != lease.fingerprint)
            return problem(403, "host_key_mismatch");
        challenge = std::find_if(lease.challenges.begin(), lease.challenges.end(),
                                 [&](const Challenge& c) { return c.id == challengeId; });
        // The nonce is compared in constant time. An unknown, expired or mismatched challenge all
        // give the same 403.
        if (challenge == lease.challenges.end() || challenge->expiresMs <= now ||
            !constantTimeEquals(asBytes(challenge->nonce), asBytes(challengeNonce))) {
            return problem(403, "challenge_invalid");
        }
    } else if (has(body, "unattendedAuthentication")) {
        return problem(400, "password_proof_unexpected");
    }

    // Only requests still waiting for the host's decision count; decided, cancelled and expired
    // ones are kept answerable (bounded by the record limit) but hold no slot.
    size_t live = 0;
    size_t forHost = 0;
    size_t fromSource = 0;
    size_t fromSourceForHost = 0;
    // One pass over requests_ fills the global, per-host, per-source and per-source-per-host
    // counters.
    for (const auto& [id, request] : requests_) {
        if (request->state != Request::State::Pending || request->expiresMs <= now)
            continue;
        const bool host = request->leaseId == lease.id;
        const bool mine = request->source == call.source;
        ++live;
        forHost += host;
        fromSource += mine;
        fromSourceForHost += host && mine;
    }
    if (live >= limits_.maxRequests || forHost >= limits_.maxPendingPerLease ||
        fromSource >= limits_.maxPendingPerSource ||
        fromSourceForHost >= limits_.maxPendingPerSourceAndLease || !makeRoomForRequest(now)) {
        return refuse(rc, 429, "too_many_requests");
    }

    // A challenge answers one request only.
    if (challenge != lease.challenges.end())
        lease.challenges.erase(challenge);
    auto request = std::make_unique<Request>();
    request->id = randomText(16);
    // This sequence number fixes the order that listRequests sorts by and that makeRoomForRequest
    // evicts by.
    request->order = ++callSequence_;
    request->leaseId = lease.id;
    request->source = call.source;
    std::string viewerToken = randomText(32);
    request->viewerTokenDigest = digestOf(viewerToken);
    request->expiresMs = now + timing_.requestMs;
    // The record outlives its expiry by the tombstone time, which decide may extend further.
    request->retainUntilMs = request->expiresMs + timing_.tombstoneMs;
    request->requestedCapabilities = static_cast<uint32_t>(capabilities);
    request->authenticationJson = std::move(authentication);
    request->directDiscoveryProof = std::move(discoveryProof);
    request->offered = offered;

    JsonWriter out;
    out.str("requestId", request->id)
        .str("viewerToken", viewerToken)
        .str("expiresUtc", timestamp(request->expiresMs));
    // As with lease tokens, only the digest is stored. The plain viewer token exists only in this
    // reply.
    wipeString(viewerToken);
    requests_[request->id] = std::move(request);
    return jsonReply(out.done());
}

bool BrokerState::makeRoomForRequest(int64_t now) {
    // Each pass evicts one ended record until the count drops below maxRequestRecords.
    while (requests_.size() >= limits_.maxRequestRecords) {
        // The oldest ended request goes first; an approved one only once its session has ended
        // (its viewer token is the viewer's credential until then).
        auto victim = requests_.end();
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            const Request& r = *it->second;
            // Live pending requests are never evicted.
            if (r.state == Request::State::Pending && r.expiresMs > now)
                continue;
            if (r.state == Request::State::Approved) {
                auto session = sessions_.find(r.sessionId);
                // An approved request with a running session is kept, because its viewer token
                // digest is still the viewer's credential. If the session is gone or stopped, the
                // request can be evicted.
                if (session != sessions_.end() && !session->second->stopped)
                    continue;
            }
            if (victim == requests_.end() || r.order < victim->second->order)
                victim = it;
        }
        // When nothing can be evicted, the caller refuses the new request with 429 rather than
        // exceeding the record limit.
        if (victim == requests_.end())
            return false;
        requests_.erase(victim);
    }
    return true;
}

HttpReply BrokerState::cancelRequest(RouteCall& rc) {
    if (!isNullBody(rc.call))
        return problem(400, "invalid_request");
    // Decided requests keep their state, and an expired pending request becomes cancelled. In
    // every case the current status is returned.
    if (rc.request->state == Request::State::Pending)
        rc.request->state = Request::State::Cancelled;
    return requestStatus(rc);
}

HttpReply BrokerState::requestStatus(RouteCall& rc) {
    const Request& request = *rc.request;
    const int64_t now = rc.now;
    const char* state = "pending";
    switch (request.state) {
        case Request::State::Pending:
            // An expired pending request is stored as Pending but reported as "expired".
            state = now >= request.expiresMs ? "expired" : "pending";
            break;
        case Request::State::Approved:
            state = "approved";
            break;
        case Request::State::Denied:
            state = "denied";
            break;
        case Request::State::Cancelled:
            state = "cancelled";
            break;
    }
    JsonWriter out;
    out.str("requestId", request.id)
        .str("state", state)
        .str("expiresUtc", timestamp(request.expiresMs));
    if (request.state == Request::State::Approved) {
        auto session = sessions_.find(request.sessionId);
        // Session details are added only while the session is still stored. Otherwise an approved
        // request shows just its state.
        if (session != sessions_.end()) {
            const Session& s = *session->second;
            out.str("sessionId", s.id)
                .num("capabilities", s.approvedCapabilities)
                .str("sessionExpiresUtc", timestamp(s.expiresMs));
            for (size_t i = 0; i < kOptionCount; ++i)
                out.optFlag(kOptionNames[i], s.granted[i]);
            if (s.directSessionToken) {
                out.object("directTransport",
                           JsonWriter().str("sessionToken", s.directSessionToken->get()));
            }
        }
    }
    return jsonReply(out.done());
}

}  // namespace qb::broker

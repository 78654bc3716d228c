// Transport connection over a direct path: candidates, rendezvous through the broker, the managed
// handshake for the direct carrier, the path search, the confirmation of the path both sides
// found, and the operator's commitment.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "broker_client/broker_requests.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/metrics.h"
#include "crypto/crypto.h"
#include "transport/direct_carrier.h"
#include "transport/direct_path.h"
#include "transport/managed_endpoints.h"
#include "transport/network_changes.h"
#include "transport/transport.h"

namespace qb {
namespace {

// Budget that the watchdog in directSetupWithin checks against monotonic milliseconds; once 12000
// ms have passed since the watchdog started, the stop flag that directSetup sees as its cancel is
// set.
constexpr uint64_t kDirectBudgetMs = 12000;
// Envelope limits given to delivery_ once the path is attached: this one when the found path is a
// UDP socket, the next one when it is a TCP stream.
constexpr uint32_t kDirectUdpEnvelopeLimit = 1232;
constexpr uint32_t kDirectTcpEnvelopeLimit = 1452;

}  // namespace

// Only modes 6, 8 and 10 run under the budget; any other mode calls directSetup directly with the
// caller's client and cancel flag and no time limit.
void Transport::directSetupWithin(BrokerRequests& broker, const std::atomic<bool>& cancel,
                                  const Exchange& exchange, ConnectionPhaseTracker& phases) {
    if (mode_ != 6 && mode_ != 8 && mode_ != 10) {
        directSetup(broker, cancel, exchange, phases);
        return;
    }
    // A budget of 12 s on a client of its own, so that a broker call that outlives the budget
    // does not hold the caller's client.
    const std::unique_ptr<BrokerRequests> own = broker.copy();
    // stop stands in for cancel inside directSetup and becomes true on the caller's cancel or at
    // the end of the budget, so one flag covers both; done ends the watchdog loop.
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // The watchdog polls every 10 ms, so a cancel or the budget's end is noticed within about 10
    // ms. It captures stop, done, start and cancel by reference, which is why it is joined on both
    // the throwing and the normal path before they go out of scope.
    std::thread watchdog([&] {
        const uint64_t start = monotonicMillis();
        while (!done.load()) {
            if (cancel.load() || monotonicMillis() - start >= kDirectBudgetMs)
                stop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    try {
        directSetup(*own, stop, exchange, phases);
    } catch (...) {
        done = true;
        watchdog.join();
        // After the commit step has set committed_, any failure is replaced by a
        // std::runtime_error instead of the original exception, such as a
        // NativeConnectivityFailure.
        if (committed_.load())
            throw std::runtime_error("Committed direct setup failed");
        throw;
    }
    done = true;
    watchdog.join();
}

void Transport::directSetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                            const Exchange& exchange, ConnectionPhaseTracker& phases) {
    // Mode 3 gathers only UDP, modes 2 and 8 only TCP, and mode 10 asks for ordered UDP; any other
    // mode allows both kinds.
    const bool allowTcp = mode_ != 3;
    const bool allowUdp = mode_ != 2 && mode_ != 8;
    const bool ordered = mode_ == 10;

    phases.beginPhase("gather_tcp", monotonicMicros());
    std::vector<TcpCandidate> tcp;
    if (allowTcp)
        tcp = gatherTcp(allowLoopback_);
    phases.beginPhase("gather_udp", monotonicMicros());
    std::vector<UdpCandidate> udp;
    if (allowUdp)
        udp = gatherUdp(allowLoopback_, role_, ordered);
    // With no candidate of either kind, there is nothing to offer the peer, so setup fails before
    // any broker request.
    if (tcp.empty() && udp.empty())
        throw NativeConnectivityFailure("No direct network candidate");
    // detail starts with the UDP-sockets bit when UDP candidates exist; discoverPublic and later
    // punchAndConfirm OR further bits into it.
    uint32_t detail = udp.empty() ? 0 : kDetailUdpSockets;
    int32_t lastError = 0;
    const ManagedTransportConfiguration configuration =
        readConfiguration(broker.request(kConfigurationPath));
    detail |= discoverPublic(udp, tcp, configuration, cancel);
    phases.addDetail(detail, 0);
    // Checked after discovery so that a stopped attempt never opens a rendezvous.
    if (cancel.load())
        throw NativeConnectivityFailure("Transport path unavailable");

    phases.beginPhase("rendezvous", monotonicMicros());
    // Version 1 for a legacy managed broker, 2 otherwise; it selects both the open body and how
    // the path and channel keys are derived below.
    const int authVersion = broker.legacyManaged() ? 1 : 2;
    const std::string keyText = base64Encode(exchange.publicKeySpki);
    const std::vector<std::string> candidates = candidateList(udp, tcp);
    const std::string openPath = sessionPath(label_, "managed-direct/open");
    const std::string peerPath = sessionPath(label_, "managed-direct/peer");
    const BrokerCall call =
        [&broker](const std::string& path, const std::optional<std::string>& body,
                  std::string_view headers) { return broker.request(path, body, headers); };
    // Every poll below also ends when delivery_ is closing, not only on cancel.
    const auto stopped = [&] { return cancel.load() || delivery_.closing(); };
    const std::string openBody = directOpenBody(candidates, keyText, authVersion, nullptr, nullptr);
    // The reply to the first open request seeds the poll; readiness is readDirectPeer's ready flag
    // at the current Unix time, and the final lambda throws, so reaching it ends setup.
    Json peer = pollPeer(
        call, peerPath, {}, call(openPath, openBody, {}),
        [&](const Json& reply) {
            return readDirectPeer(reply, role_, authVersion, unixMillisNow()).ready;
        },
        kDirectPeerBudgetMs, stopped,
        [] { throw NativeConnectivityFailure("Direct rendezvous unavailable"); });
    // The ready reply is read once more to keep the offer: the peer's candidates and, for version
    // 1, its key.
    const DirectPeerState offer = readDirectPeer(peer, role_, authVersion, unixMillisNow());

    phases.beginPhase("punch_and_path_confirmation", monotonicMicros());
    std::optional<HandshakeTranscript> transcript;
    std::string handshakeJson;
    Bytes peerKey;
    SecretBytes pathKey;
    // Version 2 carries the handshake through the broker and takes the path key from channel 1's
    // keys: the send key on role 1, the receive key on any other role.
    if (authVersion == 2) {
        HandshakeCarriage carriage;
        carriage.sessionId = label_;
        carriage.capabilities = static_cast<int32_t>(channelMask_);
        carriage.role = role_;
        carriage.carrier = "direct";
        carriage.openPath = openPath;
        carriage.openBodyPrefix = openBody.substr(0, openBody.size() - 1);
        carriage.peerPath = peerPath;
        // If handshakeJson is non-empty afterwards, it is posted again with the selected path and
        // kept for the UDP rendezvous.
        carriage.postedHandshake = &handshakeJson;
        transcript = carryHandshake(call, broker.managedAuthContext(), exchange, carriage,
                                    std::move(peer), cancel);
        const ChannelKeys first = deriveChannelKeys(exchange, *transcript, role_, 1);
        pathKey = derivePathKey(role_ == 1 ? first.sendKey : first.receiveKey);
    } else {
        // Version 1 has no transcript: the path key here, and later all three channel keys, come
        // from deriveRelayV1Key with the peer's decoded key and label_.
        peerKey = base64Decode(offer.peerKeyExchangePublicKey, 128);
        pathKey = deriveRelayV1Key(exchange, peerKey, label_, 1);
    }
    wipe(peer);

    PunchSettings settings;
    settings.role = role_;
    settings.label = label_;
    settings.tcp = allowTcp;
    settings.udp = allowUdp;
    settings.ordered = ordered;
    // punchAndConfirm writes detail and lastError through references; they are recorded next even
    // when no path was found.
    std::optional<DirectPath> path = punchAndConfirm(
        settings, pathKey, udp, tcp, offer.peerCandidates, cancel, detail, lastError);
    phases.addDetail(detail, static_cast<uint32_t>(lastError));
    if (!path)
        throw NativeConnectivityFailure("Direct handshake unavailable");

    // Both sides name the path they found with its proof; each must see the other's match.
    const ValidPath valid{path->carrier(), path->proof};
    pollPeer(
        call, peerPath, {},
        call(openPath,
             directOpenBody(candidates, keyText, authVersion,
                            handshakeJson.empty() ? nullptr : &handshakeJson, &valid),
             {}),
        [&](const Json& reply) {
            const DirectPeerState state =
                readDirectPeer(reply, role_, authVersion, unixMillisNow());
            if (!state.selectedCarrier || !state.selectedPathProof)
                return false;
            // A reply missing either field keeps the poll going, but a reply naming a different
            // carrier or proof throws at once without retrying.
            if (*state.selectedCarrier != valid.carrier || *state.selectedPathProof != valid.proof)
                throw std::runtime_error("Direct path proof mismatch");
            return true;
        },
        kDirectSelectionBudgetMs, stopped,
        [&] {
            // Rechecking cancel here tells a cancelled attempt apart from a plain timeout.
            if (cancel.load())
                throw NativeConnectivityFailure("Direct attempt cancelled");
            throw NativeConnectivityFailure("Direct path selection timed out");
        });

    phases.beginPhase("direct_commit", monotonicMicros());
    // Role 2 posts the commit itself; any other role polls commit-status until readCommitStatus
    // accepts, seeding the poll with one request that has no body.
    if (role_ == 2) {
        call(sessionPath(label_, "managed-direct/commit"), std::string("null"), {});
    } else {
        const std::string statusPath = sessionPath(label_, "managed-direct/commit-status");
        pollPeer(call, statusPath, {}, call(statusPath, std::nullopt, {}), readCommitStatus,
                 kDirectCommitBudgetMs, stopped,
                 [] { throw NativeConnectivityFailure("Direct session commitment timed out"); });
    }
    // From here on, a failure is reported by directSetupWithin as a committed failure.
    committed_ = true;

    // Channels 1 to 3 each get an envelope state in slot number minus 1: under version 2 with
    // distinct send and receive keys from the transcript, under version 1 with one key for both
    // directions and the flag set to true.
    std::array<std::unique_ptr<EnvelopeState>, 3> envelopes;
    for (uint8_t number = 1; number <= 3; ++number) {
        if (transcript) {
            const ChannelKeys keys = deriveChannelKeys(exchange, *transcript, role_, number);
            envelopes[number - 1] =
                std::make_unique<EnvelopeState>(keys.sendKey, keys.receiveKey, false, label_);
        } else {
            const SecretBytes key = deriveRelayV1Key(exchange, peerKey, label_, number);
            envelopes[number - 1] = std::make_unique<EnvelopeState>(key, key, true, label_);
        }
    }
    addChannels(std::move(envelopes));

    delivery_.heardNow();
    orderedUdp_ = path->ordered;
    delivery_.setOrdered(path->ordered);
    // Only a UDP path keeps a second broker client, the key text, the handshake and the STUN
    // endpoints in rendezvous_, and only it starts path probing after delivery starts.
    if (path->udp) {
        delivery_.setEnvelopeLimit(kDirectUdpEnvelopeLimit);
        auto carrier = std::make_unique<DirectUdpCarrier>(
            std::move(path->udpSocket), path->peer, std::move(path->furtherPeers), diagnostics_);
        // directUdp_ is a raw pointer into the carrier that attachCarrier takes ownership of next.
        directUdp_ = carrier.get();
        attachCarrier(std::move(carrier));
        rendezvous_ = std::make_unique<KeptRendezvous>(KeptRendezvous{
            broker.copy(), keyText, std::move(handshakeJson), authVersion,
            configuration.stunDatagramEndpoints});
    } else {
        delivery_.setEnvelopeLimit(kDirectTcpEnvelopeLimit);
        attachCarrier(std::make_unique<DirectTcpCarrier>(std::move(path->tcp)));
    }
    // The carrier is marked established before delivery starts; path probing and network-change
    // handling start only after that.
    carrier_->established();
    delivery_.start();
    if (path->udp)
        delivery_.startPathProbing();
    startNetworkChanges();
}

}  // namespace qb

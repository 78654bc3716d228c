// Transport connection: the mode dispatch, the relay setup with its phases, the session wrapper,
// and the transport's life (threads, failure, close).
#include "transport/transport.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "broker_client/broker_requests.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/metrics.h"
#include "transport/managed_endpoints.h"
#include "transport/network_changes.h"
#include "transport/relay_carrier.h"

namespace qb {
namespace {

// In a race the relay attempt waits up to this long for the direct attempt before starting its own
// setup, checking the shared decision every kRaceStep; the same 10 ms step paces race's watch on
// the caller's cancel flag.
constexpr uint64_t kRaceRelayDelayMs = 350;
constexpr auto kRaceStep = std::chrono::milliseconds(10);

// Modes whose setup goes through directSetupWithin; every other mode sets up over the relay. Modes
// 7, 9 and 11 are never built as such: connect tries the mode one lower, then mode 1.
bool isDirectMode(uint32_t mode) {
    return mode == 2 || mode == 3 || mode == 6 || mode == 8 || mode == 10;
}

// Channel numbers named by the mask, ascending: bit 0 is channel 1, bit 1 channel 2, and any of
// bits 2 to 4 channel 3. For example 0x0D gives {1, 3}, while 0x20 gives nothing, which connect
// refuses.
std::vector<uint8_t> channelsOf(uint32_t mask) {
    std::vector<uint8_t> channels;
    if (mask & 1U)
        channels.push_back(1);
    if (mask & 2U)
        channels.push_back(2);
    if (mask & 0x1CU)
        channels.push_back(3);
    return channels;
}

// Withdraws one attempt at the broker by posting a JSON null to the session path; any exception
// from the request is swallowed, so the caller goes on with its fallback or its own error.
void postAbort(BrokerRequests& broker, const std::string& sessionId, const char* which) {
    try {
        broker.request(sessionPath(sessionId, which), std::string("null"));
    } catch (const std::exception&) {
        // replies to a withdrawal are ignored
    }
}

}  // namespace

// Only records the identity; channels, carrier and gate come later from setUp or start. direct_
// follows from the mode here, and the delivery reports to the same diagnostics queue.
Transport::Transport(Passkey, std::string label, uint32_t channelMask, uint8_t role, uint32_t mode,
                     bool allowLoopback, DiagnosticQueue* diagnostics, Clock& clock)
    : label_(std::move(label)),
      channelMask_(channelMask),
      role_(role),
      mode_(mode),
      direct_(isDirectMode(mode)),
      allowLoopback_(allowLoopback),
      diagnostics_(diagnostics),
      delivery_(role, clock) {
    delivery_.setDiagnostics(diagnostics);
}

// close comes first so every thread sees the transport closing and ends; the netlink descriptor is
// closed only after the threads are joined.
Transport::~Transport() {
    close();
    joinThreads();
    if (netlinkFd_ >= 0)
        ::close(netlinkFd_);
}

std::shared_ptr<Transport> Transport::connect(BrokerRequests& broker, const std::string& sessionId,
                                              uint32_t channelMask, DeliveryFunction delivery,
                                              const std::atomic<bool>& cancel, bool allowLoopback,
                                              uint8_t role, uint32_t mode,
                                              DiagnosticQueue* diagnostics) {
    // Requires role 1 or 2 and mode 0 to 11 except 5, the legacy mode opened by openLegacy. The
    // mask must be 1 to 63 and name at least one channel; mask 32 passes the range test but maps
    // to no channel.
    if ((role != 1 && role != 2) || mode > 11 || mode == 5 || channelMask == 0 ||
        channelMask > 63 || channelsOf(channelMask).empty()) {
        throwInvalidProtocolData();
    }
    std::shared_ptr<Transport> transport;
    if (mode == 0) {
        transport = race(broker, sessionId, channelMask, delivery, cancel, allowLoopback, role,
                         diagnostics);
    } else if (mode == 7 || mode == 9 || mode == 11) {
        if (cancel.load())
            throw NativeConnectivityFailure("Transport cancelled");
        const uint32_t directMode = mode - 1;
        try {
            transport = setUp(broker, sessionId, channelMask, delivery, cancel, allowLoopback, role,
                              directMode, diagnostics);
        } catch (const NativeConnectivityFailure&) {
            // Cancel is checked on each side of the withdrawal, so a cancel seen at either point
            // ends connect without the fallback setup.
            if (cancel.load())
                throw NativeConnectivityFailure("Transport cancelled");
            postAbort(broker, sessionId, "managed-direct/abort");
            if (cancel.load())
                throw NativeConnectivityFailure("Transport cancelled");
            transport = setUp(broker, sessionId, channelMask, delivery, cancel, allowLoopback, role,
                              1, diagnostics);
        }
        // Setup may finish just as cancel is set; the finished transport is then closed rather
        // than returned.
        if (cancel.load()) {
            transport->close();
            throw NativeConnectivityFailure("Transport cancelled");
        }
    } else {
        transport = setUp(broker, sessionId, channelMask, delivery, cancel, allowLoopback, role,
                          mode, diagnostics);
    }
    // Opening the gate passes the messages held during setup to the caller's delivery function, in
    // order. If that throws, the transport is closed before the exception leaves, since the caller
    // never receives it.
    try {
        transport->gate_->open();
    } catch (...) {
        transport->close();
        throw;
    }
    return transport;
}

std::shared_ptr<Transport> Transport::setUp(BrokerRequests& broker, const std::string& sessionId,
                                            uint32_t channelMask, DeliveryFunction delivery,
                                            const std::atomic<bool>& cancel, bool allowLoopback,
                                            uint8_t role, uint32_t mode,
                                            DiagnosticQueue* diagnostics) {
    auto transport = std::make_shared<Transport>(Passkey{}, sessionId, channelMask, role, mode,
                                                 allowLoopback, diagnostics);
    // The delivery calls only the gate, so messages arriving during setup wait until connect opens
    // it. The raw gate pointer stays valid because gate_ is declared before delivery_ and is
    // therefore destroyed after it.
    transport->gate_ = std::make_unique<NativeDeliveryGate>(std::move(delivery));
    NativeDeliveryGate* gate = transport->gate_.get();
    transport->delivery_.setDelivery([gate](uint8_t channel, ByteView message, uint64_t owed) {
        gate->deliver(channel, message, owed);
    });
    // Phases start at "configuration"; each path through the try ends the tracker once, with
    // "ready", "canceled" or "failed".
    ConnectionPhaseTracker phases(diagnostics, "configuration", monotonicMicros());
    phases.setRole(role);
    phases.setPath(mode);
    try {
        transport->runSetup(broker, cancel, phases);
        phases.setOutcome("ready");
        phases.finish(monotonicMicros());
    } catch (...) {
        phases.setOutcome(cancel.load() ? "canceled" : "failed");
        phases.finish(monotonicMicros());
        // Close and join before rethrowing, so no receiving or retransmission thread of the failed
        // transport outlives the failure.
        transport->close();
        transport->joinThreads();
        throw;
    }
    return transport;
}

// Runs both attempts on threads of their own, each with its own broker copy, while this thread
// watches the caller's cancel. The decided flag serves as the attempts' cancel: the first success
// and a caller's cancel both set it, so the other attempt's setup ends early.
std::shared_ptr<Transport> Transport::race(BrokerRequests& broker, const std::string& sessionId,
                                           uint32_t channelMask, DeliveryFunction delivery,
                                           const std::atomic<bool>& cancel, bool allowLoopback,
                                           uint8_t role, DiagnosticQueue* diagnostics) {
    std::atomic<bool> decided{false};  // the attempts' cancel flag
    std::mutex mutex;
    std::shared_ptr<Transport> winner;  // guarded by mutex
    // The failure reported when neither attempt wins: an authentication failure (which says
    // something about the peer) over a connection failure (the direct attempt's usual end).
    std::exception_ptr kept;          // guarded by mutex
    bool keptAuthentication = false;  // guarded by mutex
    const auto attempt = [&](uint32_t mode, std::unique_ptr<BrokerRequests> attemptBroker) {
        try {
            // Only the relay attempt waits: up to 350 ms, or less once a decision is made; if one
            // was made by then, it returns without any setup.
            if (mode != 6) {
                const uint64_t start = monotonicMillis();
                while (!decided.load() && monotonicMillis() - start < kRaceRelayDelayMs)
                    std::this_thread::sleep_for(kRaceStep);
                if (decided.load())
                    return;
            }
            std::shared_ptr<Transport> built =
                setUp(*attemptBroker, sessionId, channelMask, delivery, decided, allowLoopback,
                      role, mode, diagnostics);
            // The first success under the lock wins; a later success, or one finished after a
            // cancel, is closed and dropped.
            std::lock_guard lock(mutex);
            if (!winner && !decided.load()) {
                winner = std::move(built);
                decided = true;
            } else {
                built->close();
            }
        } catch (const ManagedAuthenticationError&) {
            std::lock_guard lock(mutex);
            if (!keptAuthentication) {
                kept = std::current_exception();
                keptAuthentication = true;
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!kept)
                kept = std::current_exception();
        }
    };
    // The direct attempt (mode 6 rules without the fallback) and the relay attempt (UDP first).
    std::thread direct(attempt, 6, broker.copy());
    std::thread relay(attempt, 0, broker.copy());
    std::atomic<int> finished{0};
    // The waiter joins both attempts, so this thread stays free to poll the caller's cancel every
    // 10 ms and pass it on through decided.
    std::thread waiter([&] {
        direct.join();
        relay.join();
        finished = 1;
    });
    while (finished.load() == 0) {
        if (cancel.load())
            decided = true;
        std::this_thread::sleep_for(kRaceStep);
    }
    waiter.join();
    // A cancel outranks a winner: the winner is closed and the race ends with "Sharing stopped".
    if (cancel.load()) {
        if (winner)
            winner->close();
        throw std::runtime_error("Sharing stopped");
    }
    // With no winner, the kept failure is rethrown, or a generic failure when none was kept.
    if (!winner) {
        if (kept)
            std::rethrow_exception(kept);
        throw std::runtime_error("Connection unavailable");
    }
    return winner;
}

void Transport::runSetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                         ConnectionPhaseTracker& phases) {
    // Both values feed the carrier settings in relaySetup.
    allowPrivateLanTest_ = broker.address().allowPrivateLanTest;
    extraTrustFile_ = broker.extraTrustAnchors();
    // Chooses the key exchange. A legacy managed broker without an auth context generates a fresh
    // one. Otherwise the context is required: role 2 takes the context's exchange and role 1
    // generates its own. A missing context or exchange fails with ManagedAuthenticationError.
    const ManagedAuthContext* context = broker.managedAuthContext();
    std::shared_ptr<const Exchange> exchange;
    if (broker.legacyManaged() && context == nullptr) {
        exchange = Exchange::generate();
    } else {
        if (context == nullptr)
            throw ManagedAuthenticationError("Managed v2 authentication required");
        exchange = role_ == 2 ? context->exchange : Exchange::generate();
        if (!exchange)
            throw ManagedAuthenticationError("Managed v2 authentication required");
    }
    if (direct_) {
        directSetupWithin(broker, cancel, *exchange, phases);
    } else {
        relaySetup(broker, cancel, *exchange, phases);
    }
}

// Opens every channel's allocation first, one request each. Then, channel by channel, it reads the
// reply, registers the allocation with the shared RelayChannels, awaits the peer and derives the
// channel keys. Carriers are attached only once every channel has its envelope state.
void Transport::relaySetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                           const Exchange& exchange, ConnectionPhaseTracker& phases) {
    phases.beginPhase("relay_rendezvous", monotonicMicros());
    // Version 1 for a legacy managed broker, otherwise 2; it selects both the open body and the
    // key derivation below.
    const int authVersion = broker.legacyManaged() ? 1 : 2;
    const std::string keyText = base64Encode(exchange.publicKeySpki);
    const BrokerCall call =
        [&broker](const std::string& path, const std::optional<std::string>& body,
                  std::string_view headers) { return broker.request(path, body, headers); };
    const std::string openPath = sessionPath(label_, "managed-relay/open");
    const std::vector<uint8_t> numbers = channelsOf(channelMask_);
    auto relay = std::make_shared<RelayChannels>(role_);
    std::array<std::unique_ptr<EnvelopeState>, 3> envelopes;

    std::vector<Json> replies;
    // Wipes every stored reply on any exit, exceptions included; the replies carry the
    // allocations' authentication keys.
    struct WipeReplies {
        std::vector<Json>& replies;
        ~WipeReplies() {
            for (Json& reply : replies)
                wipe(reply);
        }
    } wipeReplies{replies};
    for (const uint8_t number : numbers)
        replies.push_back(
            call(openPath, relayOpenBodyPrefix(number, keyText, authVersion) + "}", {}));

    RelayEndpoints endpoints;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const uint8_t number = numbers[i];
        if (cancel.load())
            throw std::runtime_error("Sharing stopped");
        const RelayOpenReply reply =
            readRelayOpenReply(replies[i], number, role_, unixMillisNow(), endpoints);
        relay->add(number, reply.allocationId, reply.authenticationKey);

        const SecretString header = relayKeyHeader(reply.authenticationKeyText);
        const std::string peerPath =
            sessionPath(label_, "managed-relay/peer/" + reply.allocationIdText);
        // The first poll is made here with the allocation's key header. It is handed to pollPeer
        // together with a cancel check and a callback that throws "Viewer rendezvous timed out".
        Json peer = pollPeer(
            call, peerPath, header.get(), call(peerPath, std::nullopt, header.get()), readReady,
            kRelayPeerBudgetMs, [&] { return cancel.load(); },
            [] { throw std::runtime_error("Viewer rendezvous timed out"); });
        // Wipes the peer reply at the end of each iteration or on any exception.
        struct WipePeer {
            Json& peer;
            ~WipePeer() { wipe(peer); }
        } wipePeer{peer};

        // Version 2 carries the handshake through the broker and derives separate send and receive
        // keys per channel; the envelope slot is channel - 1.
        if (authVersion == 2) {
            HandshakeCarriage carriage;
            carriage.sessionId = label_;
            carriage.capabilities = static_cast<int32_t>(channelMask_);
            carriage.role = role_;
            carriage.carrier = "relay";
            carriage.openPath = openPath;
            carriage.openBodyPrefix = relayOpenBodyPrefix(number, keyText, authVersion);
            carriage.peerPath = peerPath;
            carriage.peerHeaders = header.get();
            const HandshakeTranscript transcript =
                carryHandshake(call, broker.managedAuthContext(), exchange, carriage, peer, cancel);
            const ChannelKeys keys = deriveChannelKeys(exchange, transcript, role_, number);
            envelopes[number - 1] =
                std::make_unique<EnvelopeState>(keys.sendKey, keys.receiveKey, false, label_);
        } else {
            // Version 1 reads the peer's public key from the reply, with the limits 4096 and 128,
            // and uses one derived key for both directions.
            const Bytes peerKey =
                base64Decode(text(member(peer, "peerKeyExchangePublicKey"), 4096), 128);
            const SecretBytes key = deriveRelayV1Key(exchange, peerKey, label_, number);
            envelopes[number - 1] = std::make_unique<EnvelopeState>(key, key, true, label_);
        }
    }
    addChannels(std::move(envelopes));

    RelaySettings settings;
    settings.role = role_;
    settings.datagramEndpoints = endpoints.datagram;
    settings.webSocketEndpoints = endpoints.webSocket;
    settings.allowPrivateLanTest = allowPrivateLanTest_;
    settings.extraTrustFile = extraTrustFile_;
    settings.diagnostics = diagnostics_;

    phases.beginPhase("relay_udp_probe_bind", monotonicMicros());
    // Mode 1 skips the UDP probe. A failed probe drops the UDP carrier and leaves carrier_ empty,
    // which selects the WebSocket below.
    if (mode_ != 1) {
        auto udp = std::make_unique<RelayUdpCarrier>(settings, relay);
        if (udp->probeAndBind(cancel)) {
            // Marks the peer as heard now, so the reachability window counts from the connection.
            delivery_.heardNow();
            attachCarrier(std::move(udp));
        }
    }
    if (!carrier_) {
        if (cancel.load())
            throw std::runtime_error("Sharing stopped");
        phases.beginPhase("relay_wss_connect", monotonicMicros());
        auto webSocket = std::make_unique<RelayWebSocketCarrier>(std::move(settings), relay);
        webSocket->connect(cancel);
        // The reference and webSocketCarrier_ are both taken before ownership moves into carrier_;
        // the carrier object itself does not move.
        RelayWebSocketCarrier& carrier = *webSocket;
        delivery_.heardNow();
        webSocketCarrier_ = webSocket.get();
        attachCarrier(std::move(webSocket));
        // Binding runs after attach, with the receiving thread already running.
        try {
            carrier.bind(cancel);
        } catch (const std::exception&) {
            delivery_.rethrowFailure();  // what ended the receiving thread, if that ended binding
            throw;
        }
    }
    // The operator's commitment must come before the delivery's threads and the network watch
    // start.
    waitForCommitment(broker, cancel);

    phases.beginPhase("transport_start", monotonicMicros());
    carrier_->established();
    delivery_.start();
    startNetworkChanges();
}

void Transport::addChannels(std::array<std::unique_ptr<EnvelopeState>, 3> envelopes) {
    // Only channels of the mask are taken, so envelope states for other channels are dropped with
    // the array. A channel of the mask without one is invalid protocol data; for example, mask 3
    // with keys for channel 1 only throws.
    for (const uint8_t number : channelsOf(channelMask_)) {
        if (!envelopes[number - 1])
            throwInvalidProtocolData();
        delivery_.addChannel(number, std::move(envelopes[number - 1]));
    }
}

void Transport::attachCarrier(std::unique_ptr<Carrier> carrier) {
    // carrier_ is set before the delivery attaches and the receiving thread starts, so it is in
    // place whenever that thread runs.
    carrier_ = std::move(carrier);
    delivery_.attach(*carrier_);
    carrier_->start(delivery_);
}

void Transport::waitForCommitment(BrokerRequests& broker, const std::atomic<bool>& cancel) {
    // Role 2 commits by posting null and returns at once. Role 1 polls commit-status through
    // readCommitStatus, stopping early on cancel or a closing delivery. Its timeout callback
    // throws the receiving thread's failure if there is one, else "Session commitment timed out".
    if (role_ == 2) {
        broker.request(sessionPath(label_, "managed-relay/commit"), std::string("null"));
        return;
    }
    const BrokerCall call =
        [&broker](const std::string& path, const std::optional<std::string>& body,
                  std::string_view headers) { return broker.request(path, body, headers); };
    const std::string path = sessionPath(label_, "managed-relay/commit-status");
    pollPeer(
        call, path, {}, call(path, std::nullopt, {}), readCommitStatus, kRelayCommitBudgetMs,
        [&] { return cancel.load() || delivery_.closing(); },
        [this] {
            delivery_.rethrowFailure();
            throw std::runtime_error("Session commitment timed out");
        });
    // Set only once the poll has returned normally.
    committed_ = true;
}

std::shared_ptr<Transport> Transport::start(std::string label, uint32_t channelMask, uint8_t role,
                                            std::unique_ptr<Carrier> carrier,
                                            std::array<std::optional<ChannelKeys>, 3> keys,
                                            DeliveryFunction delivery, DiagnosticQueue* diagnostics,
                                            Clock& clock) {
    if ((role != 1 && role != 2) || channelMask == 0 || channelMask > 63 || !carrier)
        throwInvalidProtocolData();
    // Always mode 4, without loopback and without a gate, so delivery goes straight to the
    // caller's function.
    auto transport = std::make_shared<Transport>(Passkey{}, label, channelMask, role, 4, false,
                                                 diagnostics, clock);
    transport->delivery_.setDelivery(std::move(delivery));
    std::array<std::unique_ptr<EnvelopeState>, 3> envelopes;
    // Envelope states are built only for the keys given; addChannels then checks them against the
    // mask.
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i])
            envelopes[i] = std::make_unique<EnvelopeState>(keys[i]->sendKey, keys[i]->receiveKey,
                                                           false, label);
    }
    transport->addChannels(std::move(envelopes));
    transport->delivery_.heardNow();
    // The carrier is marked established before it is attached and its receiving thread started.
    carrier->established();
    transport->attachCarrier(std::move(carrier));
    transport->delivery_.start();
    return transport;
}

void Transport::dropWebSocketForTest() {
    if (webSocketCarrier_ != nullptr)
        webSocketCarrier_->dropConnectionForTest();
}

std::string Transport::commitStatusPath() const {
    if (legacy_)
        return {};
    return sessionPath(label_,
                       direct_ ? "managed-direct/commit-status" : "managed-relay/commit-status");
}

void Transport::joinThreads() {
    // Joins the legacy channels, then the delivery's threads, then the network thread.
    if (legacy_)
        legacy_->join();
    delivery_.join();
    if (!networkThread_.joinable())
        return;
    // When the transport is finished on the network thread itself, that thread is detached instead
    // of joined, since a thread joining itself throws.
    if (networkThread_.get_id() == std::this_thread::get_id()) {
        networkThread_.detach();
    } else {
        networkThread_.join();
    }
}

std::shared_ptr<Transport> openSessionTransport(BrokerRequests& broker,
                                                const std::string& sessionId, uint32_t channelMask,
                                                DeliveryFunction delivery,
                                                const std::atomic<bool>& cancel, bool allowLoopback,
                                                uint32_t mode, DiagnosticQueue* diagnostics) {
    // A legacy managed broker skips every policy check. Otherwise an auth context is required, and
    // mode 5 is refused with a View-specific message when the mask lacks channel 1. Mode 0 with
    // channel 1 needs the broker configuration to enable the managed relay; a 404 for the
    // configuration counts as disabled.
    if (!broker.legacyManaged()) {
        if (broker.managedAuthContext() == nullptr)
            throw ManagedAuthenticationError("Managed v2 authentication required");
        if (mode == 5) {
            if ((channelMask & 1U) == 0)
                throw std::runtime_error("Legacy transport requires View");
            throw ManagedAuthenticationError("Authenticated managed transport required");
        }
        if (mode == 0 && (channelMask & 1U) != 0) {
            bool enabled = false;
            try {
                enabled = readConfiguration(broker.request(kConfigurationPath)).managedRelayEnabled;
            } catch (const HttpError& error) {
                if (error.status != 404)
                    throw;
            }
            if (!enabled)
                throw ManagedAuthenticationError("Authenticated managed transport required");
        }
    }
    try {
        // Always role 1. Authentication failures pass through unchanged and a cancel becomes
        // "Session cancelled". Any other failure withdraws both the direct and the relay attempt
        // before it becomes ManagedAuthenticationError.
        return Transport::connect(broker, sessionId, channelMask, std::move(delivery), cancel,
                                  allowLoopback, 1, mode, diagnostics);
    } catch (const ManagedAuthenticationError&) {
        throw;
    } catch (const std::exception&) {
        if (cancel.load())
            throw std::runtime_error("Session cancelled");
        postAbort(broker, sessionId, "managed-direct/abort");
        postAbort(broker, sessionId, "managed-relay/abort");
        throw ManagedAuthenticationError("Authenticated managed transport unavailable");
    }
}

}  // namespace qb

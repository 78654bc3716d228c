// Transport: one encrypted, reliable connection between host (role 1) and operator (role 2) that
// carries up to three channels of whole messages (at most 8,388,644 bytes each). Transport::connect
// meets the peer through the broker's managed transport endpoints, runs the managed handshake per
// channel, binds the relay allocations over UDP or a WebSocket, waits for the operator's commitment
// and starts the worker threads. The transport composes a carrier (carrier.h), which moves sealed
// envelopes, with the reliable delivery above it (delivery.h): messages are cut into segments,
// sealed as envelopes, acknowledged per envelope, retransmitted when lost, and reassembled on the
// other side.
//
// Carriers (carrier.h): the broker's relay over UDP (mode 4, and as fallback or race partner
// 0/7/9/11) and over a WebSocket (mode 1, and mode 4 when the UDP probe fails); the direct path
// over TCP or UDP (modes 2, 3, 6, 8, 10, and the direct side of 0/7/9/11), found by candidate
// exchange and hole punching through the broker (direct_path.h).
//
// Legacy mode (openLegacy): a session approved through the direct LAN listener without managed
// authentication runs over one confirmed IP channel per session channel instead
// (legacy_channels.h); every operation below then goes to those channels.
//
// Ownership and threads: the session holds the transport through a shared pointer; the threads
// of the transport (network changes), of its delivery (retransmission) and of its carrier
// (receiving) borrow it and are joined by its destructor, which also closes it. close() only asks
// the threads to end. Locks: the delivery's (delivery.h), then the carrier's own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "channel/envelope.h"
#include "channel/managed_handshake.h"
#include "core/bytes.h"
#include "transport/carrier.h"
#include "transport/delivery.h"
#include "transport/delivery_gate.h"
#include "transport/legacy_channels.h"

namespace qb {

class BrokerRequests;
class DiagnosticQueue;
class ConnectionPhaseTracker;
class DirectUdpCarrier;
class RelayWebSocketCarrier;
struct KeptRendezvous;

class Transport final {
    struct Passkey {};

public:
    static constexpr size_t kMaxMessageBytes = Delivery::kMaxMessageBytes;
    static constexpr uint32_t kRelayEnvelopeLimit = Delivery::kRelayEnvelopeLimit;
    static constexpr uint64_t kReachabilityMs = Delivery::kReachabilityMs;

    // Connects in `mode` (0 to 11) as `role` (1 or 2) for the channels of `channelMask` (bit 0:
    // channel 1, bit 1: channel 2, bits 2 to 4: channel 3). `delivery` receives every message
    // (channel, message, owed sequence); messages that arrive before connect returns are held and
    // delivered in order just before it returns. Blocks the caller; `cancel` ends every wait.
    // `diagnostics` (may be null) receives the "connection_phase" and "transport_failure" events.
    static std::shared_ptr<Transport> connect(BrokerRequests& broker, const std::string& sessionId,
                                              uint32_t channelMask, DeliveryFunction delivery,
                                              const std::atomic<bool>& cancel, bool allowLoopback,
                                              uint8_t role, uint32_t mode,
                                              DiagnosticQueue* diagnostics = nullptr);

    // A started transport over a carrier that is already connected, with the keys of each channel
    // of the mask (`keys`, index channel - 1). No broker is involved and no network changes are
    // watched; every delivery goes straight to `delivery`. `clock` times its delivery.
    static std::shared_ptr<Transport> start(std::string label, uint32_t channelMask, uint8_t role,
                                            std::unique_ptr<Carrier> carrier,
                                            std::array<std::optional<ChannelKeys>, 3> keys,
                                            DeliveryFunction delivery,
                                            DiagnosticQueue* diagnostics = nullptr,
                                            Clock& clock = systemClock());

    // The legacy channel transport (mode 5, `label` the session ID) over the streams a channel
    // selection collected (the host, role 1) or the viewer attached (role 2). Takes over the
    // streams (the slots end up empty); slot 0 must be empty and slot 1 or 3 must hold a stream
    // ("Invalid protocol data"). `delivery` is called directly from the receiving threads; `clock`
    // times channel 3's wait for a confirmation.
    static std::shared_ptr<Transport> openLegacy(std::string label, uint8_t role,
                                                 LegacyStreams& streams, DeliveryFunction delivery,
                                                 Clock& clock = systemClock());

    Transport(Passkey, std::string label, uint32_t channelMask, uint8_t role, uint32_t mode,
              bool allowLoopback, DiagnosticQueue* diagnostics, Clock& clock = systemClock());
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends one message (1 to 8,388,644 bytes) and returns once the peer acknowledged every
    // fragment: true; or false once every fragment was either acknowledged or given up at the end
    // of its lifetime (screen frames on datagram carriers), so the peer may not have the message.
    // Role 1 sends on channels 1 and 3, role 2 on channels 1 to 3. One message per channel at a
    // time; other channels may send concurrently.
    bool send(ByteView message, uint8_t channel) {
        if (legacy_) {
            legacy_->send(message, channel);
            return true;
        }
        return delivery_.send(message, channel);
    }
    // Sends the acknowledgement owed for a delivered channel-3 message.
    void confirmDelivery(uint64_t sequence) {
        if (legacy_)
            return legacy_->confirmDelivery(sequence);
        delivery_.confirmDelivery(sequence);
    }
    // Closes channel 2 or 3, or channel 1 in role 1 (which ends the peer's transport). A send in
    // progress on the channel ends at once (NativeChannelClosed); the close itself waits up to
    // 500 ms for its acknowledgement.
    void closeChannel(uint8_t channel) {
        if (legacy_)
            return legacy_->closeChannel(channel);
        delivery_.closeChannel(channel);
    }
    // Sends nothing more on `channel` and returns once the peer has handled every message sent on
    // it. Legacy: tells the peer so and waits up to `timeoutMs` until it closed the channel in
    // turn (see LegacyChannels::finishSending). Otherwise every send returned with the peer's
    // acknowledgement already, and later sends on the channel end at once (stopSends).
    void finishSending(uint8_t channel, uint64_t timeoutMs) {
        if (legacy_)
            return legacy_->finishSending(channel, timeoutMs);
        delivery_.stopSends(channel);
    }
    // Ends every send on `channel`, in progress or to come, at once (NativeChannelClosed) without
    // waiting for anything; the channel stays open, so a later closeChannel still tells the peer.
    // Any thread.
    void stopSends(uint8_t channel) {
        if (legacy_)
            return legacy_->stopSends(channel);
        delivery_.stopSends(channel);
    }
    // Fails with NativeConnectivityFailure "Peer no longer reachable" once the transport is closing
    // (or with the failure that ended it) or nothing arrived for 20 s; otherwise keeps the relay
    // binding fresh and sends a keep-alive segment on every open channel. Legacy: fails only once
    // closing.
    void keepAlive() {
        if (legacy_)
            return legacy_->keepAlive();
        delivery_.keepAlive();
    }
    // False once closing or after more than 19,999 ms without traffic from the peer (legacy: only
    // once closing).
    bool usable() const { return legacy_ ? legacy_->usable() : delivery_.usable(); }
    // The GET path through which the session keeps checking the operator's commitment; empty in
    // legacy mode.
    std::string commitStatusPath() const;
    // Starts closing: wakes every waiter and closes the carrier (legacy: every channel's stream);
    // the threads end by themselves.
    void close() {
        if (legacy_)
            return legacy_->close();
        delivery_.close();
    }
    // The failure that ended the transport's receiving or retransmission thread, if any.
    std::exception_ptr failure() const {
        return legacy_ ? legacy_->failure() : delivery_.failure();
    }
    bool legacy() const { return legacy_ != nullptr; }

    uint8_t role() const { return role_; }
    uint32_t mode() const { return mode_; }
    bool direct() const { return direct_; }
    // True on datagram carriers (UDP).
    bool datagram() const { return carrier_ && carrier_->datagram(); }
    bool overWebSocket() const { return carrier_ && carrier_->overWebSocket(); }
    uint32_t envelopeLimit() const { return delivery_.envelopeLimit(); }
    // Bytes, envelopes, retransmissions, window and round-trip estimate of the delivery (legacy
    // mode: all zero), and the same as one diagnostic line.
    Delivery::Metrics metrics() const {
        return legacy_ ? Delivery::Metrics{} : delivery_.metrics();
    }
    std::string metricsLine() const { return Delivery::describe(metrics()); }
    // One path probe of `size` bytes (see Delivery::probePath); direct UDP transports probe by
    // themselves once started.
    bool probePath(uint32_t size) { return !legacy_ && delivery_.probePath(size); }
    // True when the direct UDP path negotiated the ordered bridge (mode 10).
    bool orderedUdp() const { return orderedUdp_; }
    // Runs a transport started over a connected datagram carrier as the ordered UDP bridge; before
    // its first message.
    void setOrderedUdp(bool ordered) {
        orderedUdp_ = ordered;
        delivery_.setOrdered(ordered);
    }

    // --- Test hooks ------------------------------------------------------------------------------

    // Closes the current WebSocket as a lost connection would (the receiving thread reconnects).
    void dropWebSocketForTest();
    // Milliseconds since the peer was last heard from.
    uint64_t silenceMs() const { return delivery_.silenceMs(); }

private:
    // --- setup (transport.cpp) ---
    // Builds one transport and runs its setup; its gate stays closed. Closes it on failure.
    static std::shared_ptr<Transport> setUp(BrokerRequests& broker, const std::string& sessionId,
                                            uint32_t channelMask, DeliveryFunction delivery,
                                            const std::atomic<bool>& cancel, bool allowLoopback,
                                            uint8_t role, uint32_t mode,
                                            DiagnosticQueue* diagnostics);
    static std::shared_ptr<Transport> race(BrokerRequests& broker, const std::string& sessionId,
                                           uint32_t channelMask, DeliveryFunction delivery,
                                           const std::atomic<bool>& cancel, bool allowLoopback,
                                           uint8_t role, DiagnosticQueue* diagnostics);
    void runSetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                  ConnectionPhaseTracker& phases);
    void relaySetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                    const Exchange& exchange, ConnectionPhaseTracker& phases);
    void waitForCommitment(BrokerRequests& broker, const std::atomic<bool>& cancel);
    // --- direct setup (transport_direct.cpp) ---
    // Modes 6, 8 and 10 run the direct setup within 12 s on a broker client of their own.
    void directSetupWithin(BrokerRequests& broker, const std::atomic<bool>& cancel,
                           const Exchange& exchange, ConnectionPhaseTracker& phases);
    void directSetup(BrokerRequests& broker, const std::atomic<bool>& cancel,
                     const Exchange& exchange, ConnectionPhaseTracker& phases);
    // Adds the channel records of the mask with their envelope states (index channel - 1).
    void addChannels(std::array<std::unique_ptr<EnvelopeState>, 3> envelopes);
    // Takes `carrier` and starts its receiving thread.
    void attachCarrier(std::unique_ptr<Carrier> carrier);
    void joinThreads();

    // --- network changes (network_changes.cpp) ---
    void startNetworkChanges();
    void networkChangeLoop();
    // Direct UDP: learns the path socket's public address again and posts the socket's
    // candidates to the broker; the peer's current UDP candidates become further peer addresses.
    void reRendezvous();
    // Direct UDP: the peer's current UDP candidates from the broker become further peer addresses.
    void refreshPeerCandidates();

    // Identity of the connection.
    const std::string label_;
    const uint32_t channelMask_;
    const uint8_t role_;
    const uint32_t mode_;
    bool direct_ = false;  // fixed before the transport is shared
    const bool allowLoopback_;
    DiagnosticQueue* const diagnostics_;
    std::unique_ptr<NativeDeliveryGate> gate_;
    bool allowPrivateLanTest_ = false;
    std::string extraTrustFile_;
    std::atomic<bool> committed_{false};
    bool orderedUdp_ = false;

    Delivery delivery_;
    // Legacy mode only (fixed before the transport is shared); delivery_ then stays idle.
    std::unique_ptr<LegacyChannels> legacy_;
    std::thread networkThread_;
    int netlinkFd_ = -1;
    std::unique_ptr<KeptRendezvous> rendezvous_;  // direct UDP only

    // The carrier, fixed once its receiving thread runs; the relay WebSocket carrier's own
    // pointer, for the test hook, and the direct UDP carrier's, for network changes. Last, so
    // that its receiving thread ends first.
    RelayWebSocketCarrier* webSocketCarrier_ = nullptr;
    DirectUdpCarrier* directUdp_ = nullptr;
    std::unique_ptr<Carrier> carrier_;
};

// The session's way to connect (role 1): checks the broker record's authentication policy, refuses
// the legacy mode 5, checks the broker's managed transport configuration for mode 0, and turns
// every failure other than a ManagedAuthenticationError into ManagedAuthenticationError
// "Authenticated managed transport unavailable" (after withdrawing both attempts at the broker),
// or "Session cancelled" when `cancel` is set.
std::shared_ptr<Transport> openSessionTransport(BrokerRequests& broker,
                                                const std::string& sessionId, uint32_t channelMask,
                                                DeliveryFunction delivery,
                                                const std::atomic<bool>& cancel, bool allowLoopback,
                                                uint32_t mode,
                                                DiagnosticQueue* diagnostics = nullptr);

}  // namespace qb

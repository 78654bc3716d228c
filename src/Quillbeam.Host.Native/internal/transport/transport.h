// Transport: one encrypted, reliable connection between host (role 1) and operator (role 2) that
// carries up to three channels of whole messages (at most 8,388,644 bytes each). Transport::connect
// meets the peer through the broker's managed transport endpoints, runs the managed handshake per
// channel, binds the relay allocations over UDP or a WebSocket, waits for the operator's commitment
// and starts the worker threads. Messages are cut into segments, sealed as envelopes, acknowledged
// per envelope, retransmitted when lost, and reassembled on the other side.
//
// Carriers (carrier.h): the broker's relay over UDP (modes 4 and, as fallback or race partner,
// 0/7/9/11) and over a WebSocket (mode 1, and mode 4 when the UDP probe fails). The direct
// carriers are not built yet: modes 2, 3, 6, 8 and 10 fail with NativeConnectivityFailure "Direct
// transport unavailable", so modes 7, 9 and 11 fall back to the relay and mode 0's race is won by
// the relay.
//
// Ownership and threads: the session holds the transport through a shared pointer; the
// transport's own threads (retransmission, network changes) and its carrier's receiving thread
// borrow it and are joined by its destructor, which also closes it. close() only asks the threads
// to end.
//
// Locks, in the only order they are taken: a channel's send lock (one message per channel at a
// time), the state lock stateMutex_ (channel records' delivery state, failure, with the single
// condition variable stateChanged_), the send lock sendMutex_ (envelope sealing and the carrier's
// transmit), then the carrier's own locks. The carrier's receiving thread alone opens envelopes
// and touches the replay windows and assemblies; it never holds the state lock while sending or
// delivering.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/envelope.h"
#include "channel/managed_handshake.h"
#include "channel/relay_frame.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/secret.h"
#include "transport/carrier.h"
#include "transport/delivery_gate.h"
#include "transport/segment.h"

namespace qb {

class BrokerClient;
class DiagnosticQueue;
class ConnectionPhaseTracker;
class RelayWebSocketCarrier;

class Transport final : private CarrierEvents {
    struct Passkey {};

public:
    static constexpr size_t kMaxMessageBytes = 8388644;
    static constexpr uint32_t kRelayEnvelopeLimit = 1182;
    static constexpr uint64_t kReachabilityMs = 20000;

    // Connects in `mode` (0 to 11) as `role` (1 or 2) for the channels of `channelMask` (bit 0:
    // channel 1, bit 1: channel 2, bits 2 to 4: channel 3). `delivery` receives every message
    // (channel, message, owed sequence); messages that arrive before connect returns are held and
    // delivered in order just before it returns. Blocks the caller; `cancel` ends every wait.
    // `diagnostics` (may be null) receives the "connection_phase" and "transport_failure" events.
    static std::shared_ptr<Transport> connect(BrokerClient& broker, const std::string& sessionId,
                                              uint32_t channelMask, DeliveryFunction delivery,
                                              const std::atomic<bool>& cancel, bool allowLoopback,
                                              uint8_t role, uint32_t mode,
                                              DiagnosticQueue* diagnostics = nullptr);

    // A started transport over a carrier that is already connected, with the keys of each channel
    // of the mask (`keys`, index channel - 1). No broker is involved and no network changes are
    // watched; every delivery goes straight to `delivery`.
    static std::shared_ptr<Transport> start(std::string label, uint32_t channelMask, uint8_t role,
                                            std::unique_ptr<Carrier> carrier,
                                            std::array<std::optional<ChannelKeys>, 3> keys,
                                            DeliveryFunction delivery,
                                            DiagnosticQueue* diagnostics = nullptr);

    Transport(Passkey, std::string label, uint32_t channelMask, uint8_t role, uint32_t mode,
              bool allowLoopback, DiagnosticQueue* diagnostics);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends one message (1 to 8,388,644 bytes) and returns once the peer acknowledged every
    // fragment. Role 1 sends on channels 1 and 3, role 2 on channels 1 to 3. One message per
    // channel at a time; other channels may send concurrently.
    void send(ByteView message, uint8_t channel);
    // Sends the acknowledgement owed for a delivered channel-3 message.
    void confirmDelivery(uint64_t sequence);
    // Closes channel 2 or 3, or channel 1 in role 1 (which ends the peer's transport).
    void closeChannel(uint8_t channel);
    // Fails with NativeConnectivityFailure "Peer no longer reachable" once the transport is closing
    // (or with the failure that ended it) or nothing arrived for 20 s; otherwise keeps the relay
    // binding fresh and sends a keep-alive segment on every open channel.
    void keepAlive();
    // False once closing or after more than 19,999 ms without traffic from the peer.
    bool usable() const;
    // The GET path through which the session keeps checking the operator's commitment.
    std::string commitStatusPath() const;
    // Starts closing: wakes every waiter and closes the WebSocket; the threads end by themselves.
    void close();
    // The failure that ended the transport's receiving or retransmission thread, if any.
    std::exception_ptr failure() const;

    uint8_t role() const { return role_; }
    uint32_t mode() const { return mode_; }
    bool direct() const { return direct_; }
    // True on datagram carriers (UDP).
    bool datagram() const { return carrier_ && carrier_->datagram(); }
    bool overWebSocket() const { return carrier_ && carrier_->overWebSocket(); }
    uint32_t envelopeLimit() const { return envelopeLimit_.load(); }

    // --- Test hooks ------------------------------------------------------------------------------

    // Closes the current WebSocket as a lost connection would (the receiving thread reconnects).
    void dropWebSocketForTest();
    // Milliseconds since the peer was last heard from. The receiving thread may store a newer
    // time between the two reads, which counts as none.
    uint64_t silenceMs() const {
        const uint64_t last = lastReceiveMs_.load();
        const uint64_t now = monotonicMillis();
        return now > last ? now - last : 0;
    }
    // Moves the time of the last received traffic `ms` into the past.
    void ageLastReceiveForTest(uint64_t ms) { lastReceiveMs_ -= ms; }
    void setAssemblyLifetimeForTest(uint64_t ms) { assemblyLifetimeMs_ = ms; }

private:
    // One tracked envelope, keyed in `unacked` by the sequence it was first sent under. A
    // retransmission whose sequence has fallen far behind the channel's current one is sealed
    // again under a fresh sequence (an alias), so that it cannot drop out of the peer's replay
    // window; an acknowledgement of any of its sequences completes it.
    struct Unacked {
        Bytes envelope;
        SecretBytes segment;  // the plaintext, for sealing again
        uint64_t sentUs = 0;
        uint32_t retransmissions = 0;
        std::optional<uint64_t> expiryUs;
        bool isClose = false;
        std::vector<uint64_t> aliases;
    };

    // A message being reassembled.
    struct Assembly {
        uint16_t count = 0;
        uint16_t received = 0;
        // When the last new fragment arrived. An assembly without progress for 15 s is dropped:
        // its sender gave up on it (an expired screen frame). Counting from its first fragment
        // instead would drop a slow but live message whose fragments were already acknowledged.
        uint64_t lastProgressMs = 0;
        uint64_t owedEnvelope = 0;
        size_t bytes = 0;
        std::vector<SecretBytes> fragments;
    };

    struct Channel {
        explicit Channel(uint8_t number) : number(number) {}
        const uint8_t number;
        std::mutex sendMutex;          // one message at a time
        uint64_t messageSequence = 0;  // sendMutex

        std::unique_ptr<EnvelopeState> envelope;  // halves: send lock / receiving thread

        // Delivery state, state lock.
        std::map<uint64_t, Unacked> unacked;
        std::map<uint64_t, uint64_t> aliasOf;  // a later sequence of an entry -> its key
        double srttMs = 180;
        double rttvarMs = 45;
        double cwnd = 32;
        uint64_t lastLossUs = 0;
        std::set<uint64_t> owedAcks;
        std::set<uint64_t> givenAcks;  // owed acknowledgements already given (bounded)
        std::map<uint64_t, uint64_t> deliveredOwed;  // channel 3: message -> owed sequence
        std::atomic<bool> closed{false};             // written under the state lock
        // Set when closing the channel starts (before its close is acknowledged): no further
        // message fragment goes out and a send in progress ends. Written under the state lock.
        std::atomic<bool> sendsStopped{false};

        // Receiving thread.
        ReplayWindow envelopeWindow;
        ReplayWindow completedMessages;
        std::map<uint64_t, Assembly> assemblies;
        size_t assemblyBytes = 0;
    };

    // --- setup (transport.cpp) ---
    // Builds one transport and runs its setup; its gate stays closed. Closes it on failure.
    static std::shared_ptr<Transport> setUp(BrokerClient& broker, const std::string& sessionId,
                                            uint32_t channelMask, DeliveryFunction delivery,
                                            const std::atomic<bool>& cancel, bool allowLoopback,
                                            uint8_t role, uint32_t mode,
                                            DiagnosticQueue* diagnostics);
    static std::shared_ptr<Transport> race(BrokerClient& broker, const std::string& sessionId,
                                           uint32_t channelMask, DeliveryFunction delivery,
                                           const std::atomic<bool>& cancel, bool allowLoopback,
                                           uint8_t role, DiagnosticQueue* diagnostics);
    void runSetup(BrokerClient& broker, const std::atomic<bool>& cancel,
                  ConnectionPhaseTracker& phases);
    void relaySetup(BrokerClient& broker, const std::atomic<bool>& cancel, const Exchange& exchange,
                    ConnectionPhaseTracker& phases);
    void waitForCommitment(BrokerClient& broker, const std::atomic<bool>& cancel);
    // Adds the channel records of the mask with their envelope states (index channel - 1).
    void addChannels(std::array<std::unique_ptr<EnvelopeState>, 3> envelopes);
    // Takes `carrier` and starts its receiving thread.
    void attachCarrier(std::unique_ptr<Carrier> carrier);
    void startThread(std::thread& slot, void (Transport::*body)());
    void joinThreads();
    void fail(std::exception_ptr failure);
    void rethrowFailure() const;

    // --- delivery (delivery.cpp) ---
    Channel* channelRecord(uint8_t channel) const;
    uint64_t sendSegment(Channel& channel, const Segment& segment, bool tracked,
                         std::optional<uint64_t> lifetimeMs);
    void sendAck(Channel& channel, uint64_t envelopeSequence);
    void sendMessageDatagram(Channel& channel, ByteView message, uint64_t sequence);
    void sendMessageStream(Channel& channel, ByteView message, uint64_t sequence);
    // The end of a message send that was stopped: the failure that ended the transport, "Transport
    // closed", or NativeChannelClosed (state lock held).
    [[noreturn]] void throwSendStopped() const;
    void processEnvelope(Channel& channel, ByteView envelope);
    void processFragment(Channel& channel, const Segment& segment, uint64_t envelopeSequence,
                         bool withheld);
    void processAck(Channel& channel, uint64_t envelopeSequence);
    void deliver(uint8_t channel, ByteView message, uint64_t owed);
    void retransmissionLoop();
    // Marks a channel closed (state lock held) and tells the carrier.
    void markChannelClosed(Channel& channel);
    void transmit(Channel& channel, ByteView envelope, bool isClose);  // send lock held

    // --- carrier events (the carrier's receiving thread) ---
    void envelopeArrived(uint8_t channel, ByteView envelope) override;
    void carrierFailed(std::exception_ptr failure) override;

    // --- network changes (network_changes.cpp) ---
    void startNetworkChanges();
    void networkChangeLoop();

    // Identity of the connection.
    const std::string label_;
    const uint32_t channelMask_;
    const uint8_t role_;
    const uint32_t mode_;
    const bool direct_ = false;
    const bool allowLoopback_;
    DiagnosticQueue* const diagnostics_;
    DeliveryFunction delivery_;  // the gate's hold-or-forward; set before the receiving thread
    std::unique_ptr<NativeDeliveryGate> gate_;

    std::atomic<uint32_t> envelopeLimit_{kRelayEnvelopeLimit};
    std::array<std::unique_ptr<Channel>, 3> channels_;  // fixed once the receiving thread runs
    bool allowPrivateLanTest_ = false;
    std::string extraTrustFile_;

    // Life.
    std::atomic<bool> started_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> committed_{false};
    std::atomic<uint64_t> lastReceiveMs_{0};
    std::atomic<uint64_t> assemblyLifetimeMs_{15000};  // idle time before an assembly is dropped
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::mutex sendMutex_;
    std::exception_ptr failure_;  // state lock

    // Threads.
    std::thread retransmitThread_;
    std::thread networkThread_;
    int netlinkFd_ = -1;

    // The carrier, fixed once its receiving thread runs; the relay WebSocket carrier's own
    // pointer, for the test hook. Last, so that its receiving thread ends first.
    RelayWebSocketCarrier* webSocketCarrier_ = nullptr;
    std::unique_ptr<Carrier> carrier_;
};

// The session's way to connect (role 1): checks the broker record's authentication policy, refuses
// the legacy mode 5, checks the broker's managed transport configuration for mode 0, and turns
// every failure other than a ManagedAuthenticationError into ManagedAuthenticationError
// "Authenticated managed transport unavailable" (after withdrawing both attempts at the broker),
// or "Session cancelled" when `cancel` is set.
std::shared_ptr<Transport> openSessionTransport(BrokerClient& broker, const std::string& sessionId,
                                                uint32_t channelMask, DeliveryFunction delivery,
                                                const std::atomic<bool>& cancel, bool allowLoopback,
                                                uint32_t mode,
                                                DiagnosticQueue* diagnostics = nullptr);

}  // namespace qb

// Delivery: the reliable delivery of whole messages over a carrier, for the channels of one
// transport. Messages are cut into fragments, sealed as envelopes, tracked until acknowledged and
// retransmitted when lost (with a round-trip estimate, and on datagram carriers a congestion
// window and pacing); arriving envelopes are opened, acknowledged (channel 3: once the session
// confirms) and reassembled into messages within per-channel limits. It also keeps the life of
// the connection: the closing flag, the failure that ended it, and the time the peer was last
// heard from.
//
// Threads: send() by one thread per channel at a time, other calls from any thread; the carrier's
// receiving thread reports arriving envelopes (CarrierEvents); the retransmission thread runs
// from start() until close() and is joined by join() or the destructor.
//
// Locks, in the only order they are taken: a channel's send lock (one message per channel at a
// time), the state lock stateMutex_ (channel records' delivery state and the failure, with the
// single condition variable stateChanged_), the send lock sendMutex_ (envelope sealing and the
// carrier's transmit). The receiving thread alone opens envelopes and touches the replay windows
// and assemblies; it never holds the state lock while sending or delivering.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/envelope.h"
#include "channel/relay_frame.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/secret.h"
#include "transport/carrier.h"
#include "transport/delivery_gate.h"
#include "transport/segment.h"

namespace qb {

class DiagnosticQueue;

class Delivery final : public CarrierEvents {
public:
    static constexpr size_t kMaxMessageBytes = 8388644;
    static constexpr uint32_t kRelayEnvelopeLimit = 1182;
    static constexpr uint64_t kReachabilityMs = 20000;

    // `clock` times acknowledgements, retransmissions, pacing, assemblies and silence.
    explicit Delivery(uint8_t role, Clock& clock = systemClock());
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // --- Setup, before start() -------------------------------------------------------------------

    // Adds channel `number` (1 to 3) with its envelope keys and sequences.
    void addChannel(uint8_t number, std::unique_ptr<EnvelopeState> envelope);
    // Where messages go (see DeliveryFunction); set before the carrier starts.
    void setDelivery(DeliveryFunction delivery) { delivery_ = std::move(delivery); }
    // Borrows the carrier (which outlives the retransmission thread and every call that sends)
    // before it starts; close() closes it too.
    void attach(Carrier& carrier) { carrier_ = &carrier; }
    // Counts the peer as heard from now (the silence measure starts here).
    void heardNow() { lastReceiveMs_ = clock_.nowMillis(); }
    // Starts the retransmission thread.
    void start();
    // Starts the path probe thread (direct UDP): 2 s after the start it tries envelopes of 1340
    // and then 1452 bytes on the first channel and raises the envelope limit to each size the
    // peer acknowledges, stopping at the first that it does not.
    void startPathProbing();
    // Joins the retransmission and path probe threads (after close()).
    void join();

    // --- The transport's operations (see Transport)
    // ------------------------------------------------

    // False when fragments of the message were given up at the end of their lifetime.
    bool send(ByteView message, uint8_t channel);
    void confirmDelivery(uint64_t sequence);
    void closeChannel(uint8_t channel);
    void stopSends(uint8_t channel);
    void keepAlive();
    bool usable() const { return !closing_.load() && silenceMs() < kReachabilityMs; }
    bool datagram() const { return carrier_ != nullptr && carrier_->datagram(); }
    uint32_t envelopeLimit() const { return envelopeLimit_.load(); }
    // The largest envelope the carrier takes (1182 on the relay, 1232 on direct UDP, 1452 on direct
    // TCP); senders read it once per message.
    void setEnvelopeLimit(uint32_t limit) { envelopeLimit_ = limit; }
    // Sends one tracked path probe of exactly `size` bytes (1340 or 1452) on the first channel and
    // waits up to its 1400 ms lifetime: true when the peer acknowledged it, and the envelope
    // limit is then `size`. The probe's entry is gone afterwards either way.
    bool probePath(uint32_t size);
    // The ordered UDP bridge: no screen message expires, every message's completing fragment is
    // acknowledged only once the message is whole, and an assembly that stalls or falls out of
    // the replay window ends the transport instead of being dropped. Set before the first message.
    void setOrdered(bool ordered) { ordered_ = ordered; }
    bool ordered() const { return ordered_.load(); }
    // Where the ordered bridge reports its milestones (may be null); set before the carrier
    // starts.
    void setDiagnostics(DiagnosticQueue* diagnostics) { diagnostics_ = diagnostics; }

    // Starts closing: wakes every waiter and closes the carrier.
    void close();
    bool closing() const { return closing_.load(); }
    // Records the first failure and closes.
    void fail(std::exception_ptr failure);
    std::exception_ptr failure() const;
    void rethrowFailure() const;

    // True while some channel has an envelope the peer has not acknowledged yet. Any thread.
    bool awaitingAcknowledgement() const;

    // What the delivery moved so far and how each channel paces itself, for benches and the
    // diagnostic line. Any thread.
    struct Metrics {
        uint64_t envelopesSent = 0;  // everything handed to the carrier, acknowledgements included
        uint64_t bytesSent = 0;
        uint64_t envelopesReceived = 0;  // everything the carrier handed up
        uint64_t bytesReceived = 0;
        uint64_t timeoutRetransmissions = 0;
        uint64_t fastRetransmissions = 0;  // on evidence from later acknowledgements
        // The newest unacknowledged envelope sent again after a quiet spell without
        // acknowledgements (a lost tail has no later acknowledgement to prove it lost).
        uint64_t tailProbes = 0;
        struct PerChannel {
            uint8_t number = 0;
            size_t unacknowledged = 0;
            // Datagram carriers: the congestion window; stream carriers: the bound on
            // unacknowledged envelopes.
            double window = 0;
            double srttMs = 0;  // the round-trip estimate
            double rttvarMs = 0;
        };
        std::vector<PerChannel> channels;
    };
    Metrics metrics() const;
    // The metrics as one line: "sent 120 env 130000 B; received ...; retransmitted 3 (timeout 1,
    // fast 2); ch1 window 32.0 unacked 0 srtt 0.42 ms rttvar 0.10 ms; ...".
    static std::string describe(const Metrics& metrics);
    // Milliseconds since the peer was last heard from. The receiving thread may store a newer
    // time between the two reads, which counts as none.
    uint64_t silenceMs() const {
        const uint64_t last = lastReceiveMs_.load();
        const uint64_t now = clock_.nowMillis();
        return now > last ? now - last : 0;
    }

    // --- CarrierEvents (the carrier's receiving thread) ------------------------------------------

    void envelopeArrived(uint8_t channel, ByteView envelope) override;
    bool unverifiedEnvelopeArrived(uint8_t channel, ByteView envelope) override;
    void carrierFailed(std::exception_ptr failure) override;

private:
    struct Channel;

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
        bool isProbe = false;
        // The channel's transmission count when this entry last went out, and the
        // acknowledgements since of envelopes that went out after it: evidence that it was lost
        // (fast retransmission).
        uint64_t sentOrder = 0;
        uint32_t laterAcks = 0;
        std::vector<uint64_t> aliases;
    };
    // An envelope to send again once the state lock is released.
    struct Resend {
        Channel* channel;
        Bytes envelope;
        bool isClose;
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
        uint64_t transmissions = 0;  // tracked envelopes sent, first times and again
        // The last acknowledgement or first sending of a tracked envelope, and whether the tail
        // was probed since (once per quiet spell).
        uint64_t lastProgressUs = 0;
        bool tailProbed = false;
        uint64_t lastLossUs = 0;
        std::set<uint64_t> owedAcks;
        uint64_t abandoned = 0;          // tracked entries given up at the end of their lifetime
        uint64_t probeAcknowledged = 0;  // the key of the last path probe acknowledged
        std::set<uint64_t> givenAcks;    // owed acknowledgements already given (bounded)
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
        // Reused room, wiped after each use: the opened segment, the fragments of finished
        // assemblies (at most kMaxPooledFragments, each wiped and empty) and the whole message.
        SecretBytes opened;
        std::vector<SecretBytes> fragmentPool;
        SecretBytes whole;
    };

    Channel* channelRecord(uint8_t channel) const;
    uint64_t sendSegment(Channel& channel, const Segment& segment, bool tracked,
                         std::optional<uint64_t> lifetimeMs);
    // Fragment `index` of `count` of a message cut into pieces of `fragmentSize` bytes, tracked.
    void sendFragment(Channel& channel, ByteView message, uint64_t sequence, size_t index,
                      size_t count, size_t fragmentSize, std::optional<uint64_t> lifetimeMs);
    void sendAck(Channel& channel, uint64_t envelopeSequence);
    // False when fragments were given up at the end of their lifetime.
    bool sendMessageDatagram(Channel& channel, ByteView message, uint64_t sequence);
    void sendMessageStream(Channel& channel, ByteView message, uint64_t sequence);
    // The end of a message send that was stopped: the failure that ended the transport, "Transport
    // closed", or NativeChannelClosed (state lock held).
    [[noreturn]] void throwSendStopped() const;
    // Opens and processes one envelope; true when its sequence was fresh. An `unverified` envelope
    // that does not open is dropped (false) instead of failing the transport.
    bool processEnvelope(Channel& channel, ByteView envelope, bool unverified = false);
    void processFragment(Channel& channel, const Segment& segment, uint64_t envelopeSequence,
                         bool withheld);
    void processAck(Channel& channel, uint64_t envelopeSequence);
    // Counts a retransmission of `entry` now (state lock held): its timing, a datagram path's
    // envelope limit and the congestion window's reduction.
    void noteRetransmission(Channel& channel, uint64_t key, uint64_t nowUs, bool fast);
    // The envelope to send again for the entry under `key`, sealed again under a fresh sequence
    // when the first one has fallen far behind (state and send locks held).
    Resend resendOf(Channel& channel, uint64_t key);
    void transmitResends(const std::vector<Resend>& resends);  // send lock held
    // Records an owed acknowledgement as given (state lock held), so that a repeat of its
    // fragment is acknowledged again.
    void rememberGiven(Channel& channel, uint64_t envelopeSequence);
    // Marks a channel closed (state lock held) and tells the carrier.
    void markChannelClosed(Channel& channel);
    void transmit(Channel& channel, ByteView envelope, bool isClose);  // send lock held
    // The ordered bridge's milestones, each reported once per channel as "transport_failure"
    // with code 16 + 4 * kind + channel and the envelope sequence.
    enum class Milestone : uint32_t {
        FirstFragmentSent = 0,
        FirstFragmentReceived = 1,
        FirstCompletionAckSent = 2,
        FirstAckReceived = 3,
        FirstRetransmission = 4,
        DeliveryGivenUp = 5,
    };
    void reportMilestone(const Channel& channel, Milestone kind, uint64_t sequence);
    void retransmissionLoop();
    // When `channel`'s tail probe falls due (state lock held): two round-trip estimates after its
    // last progress, unless probed already, or nothing is unacknowledged (0).
    uint64_t tailProbeDueUs(const Channel& channel) const;
    void pathProbeLoop();
    // The first channel that exists, or null.
    Channel* firstChannel() const;

    const uint8_t role_;
    Clock& clock_;
    DeliveryFunction delivery_;   // set before the carrier starts
    Carrier* carrier_ = nullptr;  // set before the carrier starts
    std::atomic<uint32_t> envelopeLimit_{kRelayEnvelopeLimit};
    std::atomic<bool> ordered_{false};
    DiagnosticQueue* diagnostics_ = nullptr;
    std::atomic<uint32_t> milestonesReported_{0};  // bit 3 * kind + channel - 1
    std::array<std::unique_ptr<Channel>, 3> channels_;  // fixed once the carrier starts

    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> lastReceiveMs_{0};
    // Metrics counters (relaxed: each is read on its own).
    std::atomic<uint64_t> envelopesSent_{0};
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<uint64_t> envelopesReceived_{0};
    std::atomic<uint64_t> bytesReceived_{0};
    std::atomic<uint64_t> timeoutRetransmissions_{0};
    std::atomic<uint64_t> fastRetransmissions_{0};
    std::atomic<uint64_t> tailProbes_{0};
    static constexpr uint64_t kAssemblyLifetimeMs = 15000;  // idle time before it is dropped
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::condition_variable
        tick_;  // with the state lock: wakes the retransmission thread (work, end)
    std::mutex sendMutex_;
    Bytes sendRoom_;  // send lock: the envelope being sent, its room reused
    std::exception_ptr failure_;  // state lock
    std::thread retransmitThread_;
    std::thread probeThread_;
};

}  // namespace qb

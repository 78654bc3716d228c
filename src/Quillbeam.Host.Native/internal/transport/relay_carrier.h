// The carriers through the broker's relay: relay frames ("QBR1") over UDP, after a STUN probe of
// the relay's datagram endpoints and the binding of every channel, or over a WebSocket, with
// binding, reconnection and rebinding. Both carry each channel's envelopes inside frames of that
// channel's relay allocation.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/relay_frame.h"
#include "core/bytes.h"
#include "transport/carrier.h"
#include "transport/native_udp.h"

namespace qb {

class DiagnosticQueue;
class NativeWebSocket;

// The relay allocations of a transport's channels, and the check of every frame that arrives.
// Thread-compatible in two halves: frame() belongs to the sending side (one at a time), accept()
// to the receiving side.
class RelayChannels {
public:
    explicit RelayChannels(uint8_t role) : role_(role) {}

    // Gives `channel` (1 to 3) its allocation: a 16-byte id and a 32-byte key.
    void add(uint8_t channel, ByteView allocationId, ByteView authenticationKey);
    // The channels with an allocation, in order.
    std::vector<uint8_t> numbers() const;
    // A frame of `kind` under `channel`'s allocation (which must exist).
    Bytes frame(uint8_t channel, uint8_t kind, ByteView payload);
    // The same into `out` (room for 1232 bytes): the frame's size.
    size_t frame(uint8_t channel, uint8_t kind, ByteView payload, std::span<uint8_t> out);

    struct Arrived {
        uint8_t channel = 0;
        uint8_t kind = 0;   // kRelayKindData or kRelayKindBindAck
        ByteView envelope;  // data frames: the envelope, a view into the frame
    };
    // Checks a received frame against the allocations: nothing for a relay sequence seen before
    // (or for a frame that fails the relay checks when `dropMalformed`: over UDP anyone may send
    // to the socket); otherwise the relay checks' failures for a bad frame, and "Relay channel
    // binding mismatch" for an envelope that names another channel than its frame.
    std::optional<Arrived> accept(ByteView frame, bool dropMalformed = false);

private:
    struct Channel {
        std::unique_ptr<RelayAllocation> send;     // sending side
        std::unique_ptr<RelayAllocation> receive;  // receiving side
        ReplayWindow window;                       // receiving side
    };
    const uint8_t role_;
    std::array<std::unique_ptr<Channel>, 3> channels_;
};

// What the relay carriers need besides the allocations.
struct RelaySettings {
    uint8_t role = 1;
    std::vector<std::string> datagramEndpoints;   // "udp://host:port/"
    std::vector<std::string> webSocketEndpoints;  // "wss://..." or "ws://..."
    bool allowPrivateLanTest = false;
    std::string extraTrustFile;
    DiagnosticQueue* diagnostics = nullptr;  // may be null; receives would-block reports
};

// The common part of both relay carriers: the allocations, the receiving thread and its failure.
class RelayCarrier : public Carrier {
public:
    void start(CarrierEvents& events) override;
    void close() override;
    void channelClosed(uint8_t channel) override { closed_[channel - 1] = true; }

protected:
    RelayCarrier(RelaySettings settings, std::shared_ptr<RelayChannels> channels);
    // Ends the receiving thread; derived destructors call it before their members go.
    void finish();
    // The receiving thread's body: runs until the carrier closes or fails (by throwing).
    virtual void receive() = 0;
    // Hands a checked data frame's envelope up (receiving thread).
    void deliver(const RelayChannels::Arrived& arrived);
    // The channels with an allocation that have not closed.
    std::vector<uint8_t> openChannels() const;

    const RelaySettings settings_;
    const std::shared_ptr<RelayChannels> channels_;
    std::mutex sendMutex_;  // the channels' sending side and the socket's send
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::array<bool, 3> bound_{};  // stateMutex_
    std::exception_ptr failure_;   // stateMutex_: the receiving thread's failure
    std::atomic<bool> closing_{false};
    std::array<std::atomic<bool>, 3> closed_{};

private:
    CarrierEvents* events_ = nullptr;
    std::thread thread_;
};

// Relay frames over UDP.
class RelayUdpCarrier final : public RelayCarrier {
public:
    RelayUdpCarrier(RelaySettings settings, std::shared_ptr<RelayChannels> channels);
    ~RelayUdpCarrier() override;

    // Resolves the relay's datagram endpoints, probes them with STUN and binds every channel at
    // the first one that answers, within 4 s. False when no endpoint could be used, or when
    // `stop` returned true.
    bool probeAndBind(const std::atomic<bool>& cancel);

    bool datagram() const override { return true; }
    void transmit(uint8_t channel, ByteView envelope, bool isClose) override;
    void holdSends(bool on) override;
    // Every 5 s: a bind request per open channel to every relay address, so that the relay (and
    // any NAT before it) keeps the binding.
    void refresh() override;

private:
    void receive() override;
    // Checks and hands up the datagrams of one received batch (receiving thread).
    void deliverBatch(const DatagramBatch& batch, size_t count);
    bool bind(const std::atomic<bool>& cancel, uint64_t budgetEndMs);
    void sendBindRequest(uint8_t channel, const SocketAddress& to);
    // Sends one datagram within its budget (100 ms for a close, 2 s otherwise); send lock held.
    void sendDatagram(const SocketAddress& to, ByteView bytes, bool isClose);
    void noteSource(const SocketAddress& source);

    std::unique_ptr<NativeUdpSocket> udp_;       // fixed once the receiving thread runs
    std::vector<SocketAddress> relayAddresses_;  // fixed once the receiving thread runs
    std::atomic<size_t> relayIndex_{0};          // the current relay address
    uint64_t lastRefreshMs_ = 0;                 // send lock
    DatagramSendRule sendRule_;                  // send lock
    HeldDatagrams held_;                         // send lock
    std::array<uint8_t, kRelayFrameMaxSize> frameRoom_{};  // send lock: the frame being sent
};

// Relay frames over a WebSocket.
class RelayWebSocketCarrier final : public RelayCarrier {
public:
    RelayWebSocketCarrier(RelaySettings settings, std::shared_ptr<RelayChannels> channels);
    ~RelayWebSocketCarrier() override;

    // Connects to the first WebSocket endpoint that answers (each proxy mode in turn).
    void connect(const std::atomic<bool>& cancel);
    // Binds every channel through the running receiving thread, within 4 s per channel.
    void bind(const std::atomic<bool>& cancel);
    // From now on a lost connection is reconnected and rebound instead of failing the carrier.
    void established() override { established_ = true; }
    // Closes the current connection as a lost one would.
    void dropConnectionForTest();

    bool datagram() const override { return false; }
    bool overWebSocket() const override { return true; }
    void transmit(uint8_t channel, ByteView envelope, bool isClose) override;
    void waitForSpace() override;
    void close() override;

private:
    void receive() override;
    std::shared_ptr<NativeWebSocket> open(const std::atomic<bool>* cancel, bool reconnect);
    void sendBindRequest(uint8_t channel);
    void reconnect();
    void rebind(NativeWebSocket& socket, uint64_t deadlineMs);
    std::shared_ptr<NativeWebSocket> socket() const;
    void setSocket(std::shared_ptr<NativeWebSocket> socket);

    std::atomic<bool> established_{false};
    int lastProxyMode_ = 0;           // the connecting thread, then the receiving thread
    mutable std::mutex socketMutex_;  // guards socket_ (an atomically replaced pointer)
    std::shared_ptr<NativeWebSocket> socket_;
};

}  // namespace qb

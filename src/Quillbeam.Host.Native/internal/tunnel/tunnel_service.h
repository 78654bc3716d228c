// One port tunnel over channel 3 of a tunnels-only session: "QBT1" packets (tunnel_packet.h)
// relaying any number of TCP streams between the two ends, with per-stream flow control (credits),
// half-close in each direction, keep-alive pings and timeouts.
//
// The two ends run the same machine in two roles. The accepting end (the host) takes one
// TunnelHello, asks its consent function about the port, answers TunnelReady, and connects every
// StreamOpen to 127.0.0.1 on that port. The opening end (the reference viewer) sends the hello,
// and once ready turns every connection accepted on its listening socket into a new stream.
//
// Threads: receive() runs on the transport's delivery thread and only queues; the worker thread
// does all protocol and socket work (the stream table and every socket are its own); the sender
// thread sends queued packets in order over the link. stop() and the read-only accessors may be
// called from any thread. mutex_ guards both queues, the sender's wake-up (sendable_) and the
// failure; the counters and flags are atomic.
//
// Lifetime: created before the transport (messages may arrive before start()), started once,
// stopped by its owner or by itself (a protocol failure, the peer's timeout, an empty message,
// the link gone), which it reports once through `ended`. The destructor stops and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/wake_signal.h"
#include "tunnel/tunnel_errors.h"
#include "tunnel/tunnel_packet.h"

namespace qb::tunnel {

// Channel 3 of the session transport as the tunnel uses it. Implemented over a Transport by the
// host session and the viewer, and by test doubles.
class TunnelLink {
public:
    virtual ~TunnelLink() = default;
    // False once the transport is closing or nothing has come from the peer for 20 s.
    virtual bool usable() const = 0;
    // Sends one packet on channel 3; returns once the peer has it. Throws when the link fails.
    virtual void send(ByteView packet) = 0;
    // Confirms the handling of a received packet (its delivery token).
    virtual void confirm(uint64_t token) = 0;
};

enum class TunnelRole { kAccepting, kOpening };

// Port and stop flag → allowed. May block (the local user is asked); must return soon once the
// stop flag is set.
using ConsentFunction = std::function<bool(uint16_t port, const std::atomic<bool>& stop)>;

struct TunnelOptions {
    TunnelRole role = TunnelRole::kAccepting;
    // Accepting end: asked once, for the hello's port.
    ConsentFunction consent;
    // Opening end: the port asked for, and a listening TCP socket (taken over and closed by the
    // tunnel) whose accepted connections become streams.
    uint16_t port = 0;
    int listener = -1;
    // Borrowed: what the timeouts, the connect deadline and the pings are measured on.
    Clock* clock = &systemClock();
    // Called once, on a tunnel thread, when the tunnel ends by itself: with its failure, or null
    // when the peer closed the channel or the link went away. Not called after stop().
    std::function<void(std::exception_ptr)> ended;
};

class TunnelService {
public:
    static constexpr size_t kMaxStreams = 32;
    static constexpr size_t kMaxQueuedPackets = 64;
    static constexpr uint32_t kInitialCredits = 8;
    static constexpr size_t kMaxPendingChunks = 9;
    // Local sockets are not read while this many packets wait to be sent.
    static constexpr size_t kReadPauseQueue = 32;
    static constexpr uint64_t kConnectTimeoutMs = 10000;
    static constexpr uint64_t kHelloTimeoutMs = 90000;
    static constexpr uint64_t kPeerTimeoutMs = 20000;
    static constexpr uint64_t kPingIntervalMs = 5000;
    static constexpr int kTurnMs = 5;

    explicit TunnelService(TunnelOptions options);
    ~TunnelService();
    TunnelService(const TunnelService&) = delete;
    TunnelService& operator=(const TunnelService&) = delete;

    // Starts the worker and the sender over `link` (kept for the tunnel's life). Called once.
    void start(std::shared_ptr<TunnelLink> link);
    // Transport thread: one channel-3 message and its delivery token (0: none). An empty message
    // stops the tunnel. kOversizedTunnelPacket and kTunnelInputQueueExceeded end the tunnel and
    // are thrown.
    void receive(ByteView message, uint64_t token);
    // Stops both threads, joins them and closes every socket. Any thread but the tunnel's own.
    void stop();

    bool established() const { return established_.load(); }
    bool ended() const { return ended_.load(); }
    // The failure that ended the tunnel, if any.
    std::exception_ptr failure() const;
    uint16_t port() const { return port_.load(); }
    size_t streams() const { return streamCount_.load(); }
    uint64_t streamsOpened() const { return streamsOpened_.load(); }
    // Bytes written to local sockets, and read from them.
    uint64_t bytesToLocal() const { return bytesToLocal_.load(); }
    uint64_t bytesFromLocal() const { return bytesFromLocal_.load(); }

private:
    struct Incoming {
        Bytes bytes;
        uint64_t token = 0;
    };
    struct Stream {
        int fd = -1;
        // Accepting end: the local connect is in progress. Opening end: StreamOpened is awaited.
        bool connecting = true;
        uint64_t connectDeadlineMs = 0;
        uint32_t credits = kInitialCredits;
        std::deque<Bytes> chunks;  // toward the local socket; an empty chunk is the peer's FIN
        size_t offset = 0;         // into chunks.front()
        bool finReceived = false;
        bool localEof = false;
        bool sendShut = false;
    };

    void work();
    void sendLoop();
    void turn();
    void handle(ByteView bytes);
    void handleHandshake(const TunnelPacket& packet);
    void handleStreamPacket(const TunnelPacket& packet);
    void openLocal(uint32_t id);
    void acceptLocal();
    // False when the stream is gone.
    bool pump(std::map<uint32_t, Stream>::iterator it);
    void waitTurn();
    void queuePacket(TunnelType type, uint32_t stream, ByteView payload = {});
    size_t outgoingSize();
    void closeStream(std::map<uint32_t, Stream>::iterator it, bool tellPeer);
    void closeAll() noexcept;
    void wake() noexcept;
    void fail(std::exception_ptr failure);

    const TunnelOptions options_;
    Clock& clock_;
    std::shared_ptr<TunnelLink> link_;  // set by start(), before the threads run

    std::atomic<bool> stop_{false};
    std::atomic<bool> ownerStopped_{false};
    std::atomic<bool> established_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<size_t> streamCount_{0};
    std::atomic<uint64_t> streamsOpened_{0};
    std::atomic<uint64_t> bytesToLocal_{0};
    std::atomic<uint64_t> bytesFromLocal_{0};
    // A queued packet, a freed send slot or a stop ends the worker's wait.
    std::optional<WakeSignal> wake_;

    mutable std::mutex mutex_;
    std::condition_variable sendable_;
    std::deque<Incoming> incoming_;  // mutex_
    std::deque<Bytes> outgoing_;     // mutex_
    std::exception_ptr failure_;     // mutex_

    // Worker thread only.
    std::map<uint32_t, Stream> streams_;
    uint32_t highestStream_ = 0;
    uint64_t startMs_ = 0;
    uint64_t lastPongMs_ = 0;
    uint64_t lastPingMs_ = 0;
    Bytes readBuffer_;

    std::thread worker_;
    std::thread sender_;
};

// A listening TCP socket on 127.0.0.1:`port` (0: any free port, written to `bound`), for the
// opening end. Throws NativeConnectivityFailure kSocketUnavailable.
int listenOnLoopback(uint16_t port, uint16_t* bound = nullptr);

}  // namespace qb::tunnel

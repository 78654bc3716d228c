// The legacy channel transport: a session approved through the direct LAN listener with a session
// token, and without managed authentication, runs over one confirmed IP channel per session
// channel. The viewer attaches each channel as its own TLS connection to the listener; the host
// collects those connections (selectLegacyChannels) and runs the session over them
// (Transport::openLegacy, which keeps a LegacyChannels). There is no handshake, envelope or segment
// framing: each channel is its own message stream, protected by the TLS of its connection, read by
// one receiving thread per channel.
//
// Channel selection: channel 1 always (mask bit 0 must be set), channel 2 with mask bit 1, channel
// 3 with mask bit 2 or 3. Every selected channel must arrive before the selection's deadline;
// otherwise the selection fails and closes the streams it had already taken.
//
// Channel 3 carries owed sequences 1, 2, 3, ... (one per message, in arrival order); its receiving
// thread reads the next message only once the session has confirmed the previous one
// (confirmDelivery), and gives up after 25 s, which closes the transport.
//
// Both ends run the same channels. The host (role 1) sends the screen and its session messages on
// channel 1 and the data channel on channel 3; the viewer (role 2) sends on channel 1 too, its
// input on channel 2 and its data channel (or tunnel packets) on channel 3.
//
// Threads: up to three receiving threads call the delivery function, so it is entered from up to
// three threads at once (in order within each channel). Senders call a channel's stream directly;
// the stream serialises its own sends. Every other call may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/clock.h"
#include "transport/delivery_gate.h"
#include "transport/message_stream.h"

namespace qb {

// One stream slot per channel, indexed by channel number; slot 0 stays empty.
using LegacyStreams = std::array<std::shared_ptr<NativeMessageStream>, 4>;

// What the session gives one selection.
struct LegacySelection {
    static constexpr uint64_t kBudgetMs = 4000;

    // The session's direct LAN listener, or none. Borrowed for the selection.
    ConfirmedChannelSource* listener = nullptr;
    // The ID under which the viewer attaches the channels.
    std::string sessionId;
    // Monotonic milliseconds (the listener's time base): the selection's start plus kBudgetMs.
    uint64_t deadlineMs = 0;
    // Set whenever the legacy channels are used: a selected channel must be a confirmed IP
    // channel.
    bool confirmedIpRequired = true;
};

// Collects the channels of `channelMask` (the session's capability bits) from the listener, one
// thread per channel. Fails with "Legacy transport requires View" when bit 0 is clear; with the
// first failure of a channel ("Confirmed IP channel unavailable" when one did not arrive in time);
// with "Session selection cancelled" once `cancel` is set. A failed selection has closed every
// stream it had taken.
LegacyStreams selectLegacyChannels(uint32_t channelMask, const std::atomic<bool>& cancel,
                                   const LegacySelection& selection);

// Takes channel `channel` (1 to 3) from the selection's listener. "Invalid protocol data" when
// `stop` is set by the time the listener answers (a stream it gave is closed); "Confirmed IP
// channel unavailable" when none arrived and the selection requires one.
std::shared_ptr<NativeMessageStream> openConfirmedChannel(const LegacySelection& selection,
                                                          uint8_t channel,
                                                          const std::atomic<bool>& stop);

// The running legacy channels of one transport: the streams, a closed flag per channel, the
// receiving threads, and the confirmation of channel 3's owed sequences. Transport forwards its
// operations here when it runs in legacy mode.
class LegacyChannels {
public:
    static constexpr uint64_t kConsumerWaitMs = 25000;
    static constexpr uint64_t kSendBudgetMs = 25000;

    // Takes over the streams of `streams` (the slots end up empty) for `role` (1 host, 2 viewer).
    // `clock` times the wait for a channel-3 confirmation and finishSending's wait.
    LegacyChannels(uint8_t role, LegacyStreams& streams, DeliveryFunction delivery, Clock& clock);
    // Closes and joins the receiving threads.
    ~LegacyChannels();
    LegacyChannels(const LegacyChannels&) = delete;
    LegacyChannels& operator=(const LegacyChannels&) = delete;

    // Starts the receiving threads, channels 1, 2, 3 in order. If one cannot be started, the
    // channels are closed, the started threads joined and the failure passed on.
    void start();

    // True when the stream of channel 1 (else channel 3) runs through a server.
    bool relayed() const;
    // The bits of the channels present (1: channel 1, 2: channel 2, 4: channel 3).
    uint32_t channelMask() const;

    // Sends one whole message (not empty, which the peer would read as the channel's end) on
    // channel 1 or 3, or in role 2 also 2 ("Invalid protocol data" otherwise); returns once the
    // stream has taken it. "Direct channel unavailable" for a channel not selected, "Transport
    // closed" (NativeConnectivityFailure) once closing, "Direct channel revoked" once the channel
    // is closed.
    void send(ByteView message, uint8_t channel);
    // Sends nothing more on `channel` (a channel send() takes, with its failures) and waits, up to
    // `timeoutMs` on the clock, until the peer has closed the channel in turn: its session has
    // then handled every message sent on it before. "Direct channel close unconfirmed" when the
    // peer does not close it in time, "Transport closed" when the transport closes meanwhile and
    // "Direct channel revoked" when closeChannel closes the channel.
    void finishSending(uint8_t channel, uint64_t timeoutMs);
    // Raises the confirmed sequence to `sequence` (never lowers it) and wakes channel 3.
    void confirmDelivery(uint64_t sequence);
    // Closes one channel locally: its receiving thread ends without announcing the end. Channel 2
    // or 3, or in role 1 also 1 ("Invalid protocol data" otherwise).
    void closeChannel(uint8_t channel);
    // Ends every send on `channel`, in progress or to come (NativeChannelClosed); the channel
    // stays open.
    void stopSends(uint8_t channel);
    void keepAlive() const;
    bool usable() const;
    void close();
    // The failure that closed the transport from a receiving thread, if any.
    std::exception_ptr failure() const;
    // Joins the receiving threads (after close(); a thread joining itself is let go).
    void join();

private:
    struct State;

    // The stream of a channel this end may send on now, or the failure of send().
    NativeMessageStream& sendable(uint8_t channel) const;

    std::shared_ptr<State> state_;  // shared with the receiving threads
    std::array<std::thread, 4> threads_;
};

}  // namespace qb

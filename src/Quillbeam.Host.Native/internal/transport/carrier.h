// Carrier: the path a transport's sealed envelopes travel between its two ends. The transport
// above it seals, tracks, acknowledges and reassembles; a carrier only moves envelopes, tagged
// with their channel, and hands arriving ones up.
//
// Two kinds: a datagram carrier (UDP) may lose, duplicate and reorder, and the sender keeps a
// congestion window, paces and estimates the round trip; a stream carrier (a WebSocket, a TCP
// connection) keeps order and the sender keeps up to 256 fragments unacknowledged.
//
// Threads: transmit() is called under the transport's send lock, from any thread; waitForSpace()
// and refresh() without any transport lock. A carrier runs its own receiving thread from start()
// on; it calls CarrierEvents from that thread only and never while holding a lock of its own that
// transmit() takes.
#pragma once

#include <cstdint>
#include <exception>

#include "core/bytes.h"

namespace qb {

// What a carrier reports to the transport above it.
class CarrierEvents {
public:
    // An envelope for `channel` arrived. Failures are handled by the transport (they end it).
    virtual void envelopeArrived(uint8_t channel, ByteView envelope) = 0;
    // An envelope from a source that anyone may send from (a direct UDP socket): dropped when it
    // does not open under the channel's key or names no channel. True when it opened and its
    // sequence was fresh (the source may then be taken as the peer's address).
    virtual bool unverifiedEnvelopeArrived(uint8_t channel, ByteView envelope) {
        envelopeArrived(channel, envelope);
        return true;
    }
    // The carrier can no longer move envelopes: its receiving thread ends with `failure`.
    virtual void carrierFailed(std::exception_ptr failure) = 0;

protected:
    ~CarrierEvents() = default;
};

class Carrier {
public:
    virtual ~Carrier() = default;

    // True on datagram carriers (window, pacing and round-trip estimate), false on stream carriers
    // (a window of unacknowledged fragments, no pacing).
    virtual bool datagram() const = 0;
    // True when the envelopes travel over a WebSocket (reported to the peer's user).
    virtual bool overWebSocket() const { return false; }
    // Sends one sealed envelope of `channel` (a channel close when `isClose`). Called under the
    // transport's send lock; waits at most briefly. A failure to send may be absorbed (the
    // transport's retransmission repairs the loss) or thrown.
    virtual void transmit(uint8_t channel, ByteView envelope, bool isClose) = 0;
    // Bulk senders call this before each fragment, holding no lock: waits while the carrier's
    // send queue is full.
    virtual void waitForSpace() {}
    // A bulk sender, holding no transport lock: while on, the calling thread's envelopes may be
    // held and leave together (in as few system calls as the carrier can) when it turns this
    // off, when the held room is full, or before another thread's send. The sender turns it off
    // before every wait; turning it off sends what is held and may fail as transmit() would.
    virtual void holdSends(bool /*on*/) {}
    // Keeps the carrier's path fresh for the open channels; called by the transport's keep-alive.
    virtual void refresh() {}
    // `channel` has closed: its path need not be kept any more.
    virtual void channelClosed(uint8_t /*channel*/) {}
    // The transport's setup is done: from now on the carrier repairs a lost path where it can
    // (a stream reconnects) instead of failing.
    virtual void established() {}
    // Starts the receiving thread, which reports to `events` until close().
    virtual void start(CarrierEvents& events) = 0;
    // Wakes every wait of the carrier and ends its receiving thread soon. Any thread; idempotent.
    virtual void close() = 0;
};

}  // namespace qb

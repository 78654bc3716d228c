// NativeMessageStream: a reliable, ordered stream of whole messages between host and viewer, each
// protected by its own connection (the direct LAN listener's attached TLS channels are the one
// implementation). ConfirmedChannelSource hands such streams over to the legacy channel transport:
// the direct LAN listener is the source, a test may supply its own.
//
// Threads: one thread may send while another receives; sends are serialised by the stream itself.
// close() may be called from any thread at any time and ends a blocked send or receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace qb {

class NativeMessageStream {
public:
    virtual ~NativeMessageStream() = default;
    // Idempotent; a send or receive blocked in another thread returns with a failure.
    virtual void close() = 0;
    // Sends one whole message. `stop` set or `deadlineMs` (monotonic milliseconds, 0: none)
    // passed ends the wait with a failure.
    virtual void send(ByteView message, const std::atomic<bool>& stop, uint64_t deadlineMs) = 0;
    // Tells the peer that no more messages come from this end: once it has read the messages sent
    // before, its receive ends with NativeChannelClosed. Receiving here goes on; a later send
    // fails. `stop` and `deadlineMs` as for send.
    virtual void finishSending(const std::atomic<bool>& stop, uint64_t deadlineMs) = 0;
    // One whole message; NativeChannelClosed when the peer closed the stream or finished sending.
    virtual Bytes receive(const std::atomic<bool>& stop, uint64_t deadlineMs) = 0;
    // True when the stream runs through a server; a direct stream answers false.
    virtual bool relayed() const = 0;
    virtual std::string peerAddress() const = 0;
    virtual std::string localAddress() const = 0;
};

class ConfirmedChannelSource {
public:
    virtual ~ConfirmedChannelSource() = default;
    // The stream the viewer attached for `channel` (1 to 3) of session `sessionId`, waiting until
    // one is attached, `deadlineMs` (monotonic milliseconds) passes with no connection in progress,
    // or `stop` is set; nothing in the last two cases and at once for an unknown session or a slot
    // given up or closed. A channel outside 1 to 3 is "Invalid protocol data".
    virtual std::shared_ptr<NativeMessageStream> takeChannel(const std::string& sessionId,
                                                             uint8_t channel,
                                                             const std::atomic<bool>& stop,
                                                             uint64_t deadlineMs) = 0;
};

}  // namespace qb

// The framing above a NativeTlsStream: NativeDirectMessageStream carries a session channel's whole
// messages (a frame is the byte 1, the payload length as 4 bytes big-endian, at most 8,388,608,
// then the payload), and the direct handshake carries one length-prefixed JSON message each way
// (4 bytes big-endian length of 1 to 4,096, then the UTF-8 text).
//
// Threading: NativeDirectMessageStream follows NativeMessageStream: one sender and one receiver at
// a time (each serialised by its own mutex), close() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/secret.h"
#include "direct/tls_stream.h"
#include "transport/message_stream.h"

namespace qb {

inline constexpr const char* kDirectFrameTooLarge = "Direct frame too large";
inline constexpr const char* kInvalidDirectFrame = "Invalid direct frame";
inline constexpr const char* kDirectHandshakeTooLarge = "Direct handshake too large";
inline constexpr const char* kInvalidDirectHandshakeLength = "Invalid direct handshake length";

inline constexpr size_t kMaxDirectFrame = 8388608;
inline constexpr size_t kMaxDirectHandshake = 4096;

class NativeDirectMessageStream final : public NativeMessageStream {
public:
    explicit NativeDirectMessageStream(std::unique_ptr<NativeTlsStream> tls);
    ~NativeDirectMessageStream() override;

    void close() override;
    // "Direct frame too large" for a payload above 8,388,608 bytes (nothing is sent).
    void send(ByteView message, const std::atomic<bool>& stop, uint64_t deadlineMs) override;
    // The TLS close notification: the peer's receive ends once it has read what came before.
    void finishSending(const std::atomic<bool>& stop, uint64_t deadlineMs) override;
    // "Invalid direct frame" for a first byte other than 1 or a length above 8,388,608. Any
    // failure closes the stream before it is reported.
    Bytes receive(const std::atomic<bool>& stop, uint64_t deadlineMs) override;
    bool relayed() const override { return false; }
    std::string peerAddress() const override { return tls_->peerAddress(); }
    std::string localAddress() const override { return tls_->localAddress(); }

private:
    std::unique_ptr<NativeTlsStream> tls_;
    std::mutex sendMutex_;
    std::mutex receiveMutex_;
};

// One handshake message: "Direct handshake too large" for text above 4,096 bytes, and for an empty
// one "Invalid direct handshake length".
void sendHandshakeMessage(NativeTlsStream& tls, std::string_view json,
                          const std::atomic<bool>& stop, uint64_t deadlineMs);
// "Invalid direct handshake length" for a length outside 1 to 4,096. The text is wiped when the
// returned holder goes away.
SecretString receiveHandshakeMessage(NativeTlsStream& tls, const std::atomic<bool>& stop,
                                     uint64_t deadlineMs);

// The 5-byte frame header's checks, for the receiver and the fuzzer: the payload length, or
// "Invalid direct frame".
uint32_t parseDirectFrameHeader(ByteView header);
// The 4-byte handshake length prefix's checks, or "Invalid direct handshake length".
uint32_t parseHandshakeLength(ByteView prefix);

}  // namespace qb

// NativeWebSocket: the relay's WebSocket client (ws and wss) for binary messages, with the three
// proxy modes (0: the environment's proxy, 1: the same answering one 407 with the credentials of
// the proxy URL, 2: no proxy), the server address policy, pinned service trust, the private-LAN
// test permission and further trust anchors from a PEM file.
//
// Each connected socket owns one I/O thread that reads ahead into a bounded queue and writes queued
// messages in order, so that the transport's receiving thread and its senders never touch the TLS
// state at the same time. Messages queued while a write is in flight go out together in the next
// write (coalescing_stream.h); the receiving thread takes arrived messages in batches. Status numbers follow the WinHTTP set (12002 timeout, 12030 connection
// lost, 6 no socket).
//
// Threading: connect() blocks its caller and runs the handshake on the calling thread, abandoning
// it when the cancel flag is set or the deadline passes. After that receive() is called by one
// thread, send() and close() by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace qb {

struct WebSocketOptions {
    std::string url;    // "wss://" or "ws://"
    int proxyMode = 0;  // 0, 1 or 2
    const std::atomic<bool>* cancel = nullptr;
    uint64_t deadlineMs = 0;   // monotonic milliseconds
    std::string extraHeaders;  // complete header lines, at most 16384 characters
    bool allowPrivateLanTest = false;
    std::string extraTrustFile;  // PEM anchors added to the system's (not for pinned hosts)
};

class NativeWebSocket {
public:
    static constexpr int kBinaryMessage = 0;
    static constexpr int kTextMessage = 2;
    static constexpr int kCloseFrame = 4;
    static constexpr int32_t kStatusNoSocket = 6;

    // Connects and upgrades. Failures: "WebSocket connection cancelled", the address policy's
    // texts, "Configured service requires WSS", "Private WSS uses the system network stack",
    // NativeConnectivityFailure "Private WebSocket connection interrupted" / "WebSocket handshake
    // interrupted" / "WebSocket server unavailable", "Private WebSocket authentication or protocol
    // failed", "WebSocket handshake send failed", "WebSocket handshake receive failed",
    // "WebSocket upgrade rejected", "WebSocket lease headers failed", "Invalid protocol data".
    static std::shared_ptr<NativeWebSocket> connect(const WebSocketOptions& options);

    ~NativeWebSocket();
    NativeWebSocket(const NativeWebSocket&) = delete;
    NativeWebSocket& operator=(const NativeWebSocket&) = delete;

    // The next whole message within `timeoutMs`: status 0 with its type (kBinaryMessage,
    // kTextMessage, or kCloseFrame once when the server closed); 12002 when none arrived in time;
    // 12030 (or the failure's number) once the socket is closed or failed. A message above the
    // relay frame size (1232 bytes) fails the socket, and receive then throws "Invalid protocol
    // data" (the messages before it are still handed out).
    int32_t receive(Bytes& message, int& bufferType, uint64_t timeoutMs);
    // Queues one binary message (at most the relay frame size: "Invalid protocol data" above it);
    // 0, or the failure's number once the socket has failed or closed.
    // Sent by the receiving thread while messages it took are still to be handed out (the
    // acknowledgements of a batch), it waits and leaves with the next send of that thread that is
    // not held, its next receive() or a waitForSpace(): one write for the batch.
    // Never waits for the queue to drain: callers that produce bulk data call waitForSpace first,
    // outside their own locks, so that a thread holding those locks (acknowledgements from the
    // reading thread) is never held up behind a full queue.
    int32_t send(ByteView message);
    // Waits until at most 1 MiB is queued, the socket fails or closes, or `timeoutMs` pass.
    void waitForSpace(uint64_t timeoutMs);
    // Closes the connection; pending and later calls fail. Idempotent.
    void close();

private:
    struct Impl;
    explicit NativeWebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qb

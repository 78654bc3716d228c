// TLS over one TCP socket for the direct LAN paths: the listener's short-lived self-signed
// certificate, and NativeTlsStream, which runs TLS 1.2 or 1.3 (OpenSSL) over a non-blocking socket
// as the listener's server side or as a client that checks its peer by hand (it records the
// certificate's SHA-256; nothing else is trusted or refused).
//
// Threading: one thread may send while another receives. Sends are serialised by sendMutex_,
// receives by receiveMutex_; every call into the TLS engine holds engineMutex_ (lock order: receive,
// then send, then engine; a receiver never waits for sendMutex_ once the stream is open). close() may be called from any thread; a blocked send or receive then
// fails within one 25 ms wait step. The socket itself is closed only by the destructor, so a
// descriptor is never reused under a thread still waiting on it.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/secret.h"
#include "crypto/crypto.h"
#include "transport/direct_path.h"

namespace qb {

inline constexpr const char* kTlsInvalidTrustBinding = "Invalid TLS trust binding";
inline constexpr const char* kTlsCredentialsUnavailable = "TLS credentials unavailable: ";
inline constexpr const char* kTlsHandshakeRejected = "TLS handshake rejected";
inline constexpr const char* kTlsHandshakeTimedOut = "TLS handshake cancelled or timed out";
inline constexpr const char* kTlsReceiveTimedOut = "TLS receive cancelled or timed out";
inline constexpr const char* kTlsRecordBufferExceeded = "TLS record buffer exceeded";
inline constexpr const char* kTlsEncryptionFailed = "TLS encryption failed";
inline constexpr const char* kTlsDecryptionFailed = "TLS decryption failed or stream ended";
inline constexpr const char* kTlsSendTimedOut = "TLS send cancelled or timed out";

inline constexpr const char* kDirectCertificateSubject = "Quillbeam Direct Session";
inline constexpr int64_t kDirectCertificateBackdateSeconds = 5 * 60;
inline constexpr int64_t kDirectCertificateLifetimeSeconds = 24 * 60 * 60;

// The listener's certificate: a new ECDSA P-256 key held only in memory, and a self-signed X.509
// certificate (subject and issuer "CN=Quillbeam Direct Session", ECDSA with SHA-256, valid from 5
// minutes before creation to 24 hours after, critical basic constraints "not a CA" and critical
// key usage "digital signature"). The private key is cleared when the object goes away.
//
// Threading: immutable after create(); shared by the listener's connection threads.
class DirectCertificate {
public:
    // Failures: "TLS listener key creation failed", "TLS subject encoding failed",
    // "TLS extension encode failed", "TLS certificate creation failed",
    // "TLS key cannot be reopened", "TLS certificate self signature failed".
    static std::shared_ptr<const DirectCertificate> create();
    ~DirectCertificate();
    DirectCertificate(const DirectCertificate&) = delete;
    DirectCertificate& operator=(const DirectCertificate&) = delete;

    // The DER encoding of the certificate.
    const Bytes& der() const { return der_; }
    // SHA-256 of der(), 64 upper-case hexadecimal digits.
    const std::string& fingerprint() const { return fingerprint_; }
    // The server context that presents this certificate (TLS 1.2 and 1.3 only).
    SSL_CTX* serverContext() const { return context_; }

private:
    DirectCertificate() = default;

    EvpPkeyPtr key_;
    X509* certificate_ = nullptr;
    SSL_CTX* context_ = nullptr;
    Bytes der_;
    std::string fingerprint_;
};

class NativeTlsStream {
public:
    // Size limits of the stream.
    static constexpr size_t kMaxRecordBuffer = 1048576;  // raw TLS bytes received, not yet used
    static constexpr size_t kMaxHandshakeToken = 1048576;
    static constexpr size_t kReceiveChunk = 16384;
    static constexpr size_t kMaxPlaintextPiece = 16384;  // one TLS record
    static constexpr uint64_t kWaitStepMs = 25;

    // Server side: adopts the accepted socket (made non-blocking here) and runs the handshake with
    // `certificate` until `deadlineMs` (monotonic milliseconds). Fails with "TLS handshake
    // cancelled or timed out" when the deadline passes or `stop` is set, "TLS handshake rejected"
    // when the peer does not complete a valid handshake.
    static std::unique_ptr<NativeTlsStream> accept(SocketFd socket,
                                                   const DirectCertificate& certificate,
                                                   const std::atomic<bool>& stop,
                                                   uint64_t deadlineMs);
    // Client side: adopts the connected socket and runs the handshake without checking the peer's
    // certificate; its SHA-256 is then peerFingerprint(). A non-empty `trustBinding` is refused
    // with "Invalid TLS trust binding" before anything else: this client never validates a name.
    static std::unique_ptr<NativeTlsStream> connect(SocketFd socket, const std::string& trustBinding,
                                                    const std::atomic<bool>& stop,
                                                    uint64_t deadlineMs);

    ~NativeTlsStream();
    NativeTlsStream(const NativeTlsStream&) = delete;
    NativeTlsStream& operator=(const NativeTlsStream&) = delete;

    // Sends every byte before `deadlineMs` (0: none). "TLS encryption failed" when the engine
    // refuses, "TLS send cancelled or timed out", NativeChannelClosed when the peer went away.
    void sendAll(ByteView plaintext, const std::atomic<bool>& stop, uint64_t deadlineMs);
    // Exactly `out.size()` plaintext bytes. NativeChannelClosed on the peer's close (a close
    // notification, end of stream or a socket failure), "TLS receive cancelled or timed out",
    // "TLS record buffer exceeded", "TLS decryption failed or stream ended".
    void receiveExact(std::span<uint8_t> out, const std::atomic<bool>& stop, uint64_t deadlineMs);

    // Ends the sending direction: the TLS close notification, then the socket's write side. The
    // peer's receive ends with NativeChannelClosed once it has read everything sent before; this
    // end can still receive. A later sendAll fails ("TLS encryption failed").
    void finishSending(const std::atomic<bool>& stop, uint64_t deadlineMs);
    // Sets the closed flag (once) and shuts the socket down in both directions.
    void close() noexcept;
    bool closed() const { return closed_.load(); }

    // Client side: SHA-256 of the peer's certificate (64 upper-case hex digits); empty on a server.
    const std::string& peerFingerprint() const { return peerFingerprint_; }
    // "a.b.c.d:port" of either end; empty when unknown.
    std::string peerAddress() const;
    std::string localAddress() const;
    // Plaintext bytes delivered by receiveExact so far.
    uint64_t delivered() const { return delivered_.load(); }

private:
    explicit NativeTlsStream(SocketFd socket);
    void handshake(const std::atomic<bool>& stop, uint64_t deadlineMs);
    // Moves what the engine wrote to the socket; the caller holds sendMutex_.
    void flushEngineOutput(const std::atomic<bool>& stop, uint64_t deadlineMs,
                           const char* timeoutText);
    void sendRaw(ByteView bytes, const std::atomic<bool>& stop, uint64_t deadlineMs,
                 const char* timeoutText);
    // Reads one chunk of raw TLS bytes into the engine.
    void receiveRaw(const std::atomic<bool>& stop, uint64_t deadlineMs, const char* timeoutText);

    SocketFd socket_;
    std::atomic<bool> closed_{false};
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;   // raw bytes received, owned by ssl_
    BIO* output_ = nullptr;  // raw bytes to send, owned by ssl_
    SecretBytes plaintext_;  // decrypted, not yet handed out (receiveMutex_)
    size_t plaintextOffset_ = 0;
    std::atomic<uint64_t> delivered_{0};
    std::string peerFingerprint_;
    std::mutex sendMutex_;
    std::mutex receiveMutex_;
    std::mutex engineMutex_;
};

}  // namespace qb

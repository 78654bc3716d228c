/*
 * Builds the listener's in-memory self-signed certificate and server context, and runs TLS over a
 * non-blocking TCP socket by feeding OpenSSL through two memory BIOs rather than the socket
 * itself. receiveRaw moves bytes from recv into the input BIO; flushEngineOutput drains whatever
 * the engine wrote to the output BIO and hands it to sendRaw. accept and connect create the SSL
 * object and run handshake, which must finish before sendAll, receiveExact or finishSending use
 * the stream. Every wait loop polls for at most kWaitStepMs and then rechecks stop, the closed
 * flag and the deadline. Decrypted bytes beyond what a caller asked for stay in plaintext_ for the
 * next receiveExact.
 */
#include "direct/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"

namespace qb {

namespace {

// Clears the OpenSSL error queue so a later failure on this thread does not pick up a stale code;
// the exception carries only the fixed text.
[[noreturn]] void fail(const char* text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Takes the oldest queued OpenSSL error code and appends it in decimal to the credentials prefix,
// then clears the rest of the queue; with an empty queue the suffix is "0".
[[noreturn]] void failCredentials() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = kTlsCredentialsUnavailable;
    text += std::to_string(code);
    throw std::runtime_error(text);
}

// A deadline of 0 means no deadline, so this never reports it passed; otherwise it is passed once
// the monotonic clock reaches it.
bool passed(uint64_t deadlineMs) {
    return deadlineMs != 0 && monotonicMillis() >= deadlineMs;
}

// Waits up to one step for `events` on the socket; true when the socket is ready.
bool waitStep(int fd, short events, uint64_t deadlineMs) {
    // The wait is the smaller of one step and the time left: with 10 ms left it polls 10 ms, and
    // with the deadline already reached it polls 0 ms and returns at once.
    uint64_t wait = NativeTlsStream::kWaitStepMs;
    if (deadlineMs != 0) {
        const uint64_t now = monotonicMillis();
        wait = deadlineMs > now ? std::min(wait, deadlineMs - now) : 0;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait));
    // A timeout and a poll error both give false; callers loop and recheck stop, closed and the
    // deadline, so false only means "try again".
    return ready > 0;
}

// "a.b.c.d:port" of one end of a socket (`query` is getpeername or getsockname); empty when
// unknown or not IPv4.
std::string endText(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    // sockaddr_storage is large enough for any address family, so an IPv6 end is read without
    // overflow and then answered with an empty string.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.ss_family != AF_INET) {
        return {};
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    std::string text = host;
    text += ":";
    text += std::to_string(ntohs(in.sin_port));
    return text;
}

// Both sides are limited to TLS 1.2 through 1.3; a context that cannot be created or limited is
// freed before failCredentials reports the OpenSSL code. The caller owns the returned reference.
SSL_CTX* newContext(bool server) {
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr)
        failCredentials();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(context);
        failCredentials();
    }
    // No renegotiation (the peer's identity can never change inside a stream), no resumption.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // The server also issues no TLS 1.3 session tickets, matching the disabled session cache.
    if (server)
        SSL_CTX_set_num_tickets(context, 0);
    // The client checks its peer by hand: the certificate's hash is recorded, nothing else.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return context;
}

// The "critical," prefix in `value` marks the extension critical; subject and issuer are both the
// certificate itself because it signs itself. The local extension is freed whether or not it was
// added.
bool addCriticalExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

}  // namespace

// --- DirectCertificate --------------------------------------------------------------------

std::shared_ptr<const DirectCertificate> DirectCertificate::create() {
    // The constructor is private, so the object is built with new rather than make_shared.
    std::shared_ptr<DirectCertificate> made(new DirectCertificate());
    made->key_.reset(EVP_EC_gen("P-256"));
    if (!made->key_)
        fail("TLS listener key creation failed");

    // Stored in the object before any check, so if a later step throws, the destructor of `made`
    // frees the certificate and any context already created.
    made->certificate_ = X509_new();
    X509* certificate = made->certificate_;
    if (certificate == nullptr || X509_set_version(certificate, X509_VERSION_3) != 1)
        fail("TLS certificate creation failed");
    // Clearing the top bit keeps the DER integer positive; setting the low bit makes the first
    // byte nonzero, so the serial keeps all 16 bytes and is never zero (0xFF becomes 0x7F, 0x00
    // becomes 0x01).
    Bytes serial = randomBytes(16);
    serial[0] &= 0x7F;  // a positive serial number
    serial[0] |= 0x01;
    BIGNUM* serialNumber = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    const bool serialSet =
        serialNumber != nullptr &&
        BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(serialNumber);
    if (!serialSet)
        fail("TLS certificate creation failed");

    X509_NAME* subject = X509_get_subject_name(certificate);
    // The issuer is set to the same name as the subject, which makes the certificate self-issued.
    if (X509_NAME_add_entry_by_txt(
            subject, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(kDirectCertificateSubject), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate, subject) != 1) {
        fail("TLS subject encoding failed");
    }
    time_t now = ::time(nullptr);
    // Both bounds are derived from the same `now`: notBefore is now minus 300 s and notAfter is
    // now plus 86400 s.
    if (X509_time_adj_ex(X509_getm_notBefore(certificate), 0,
                         -kDirectCertificateBackdateSeconds, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kDirectCertificateLifetimeSeconds,
                         &now) == nullptr) {
        fail("TLS certificate creation failed");
    }
    if (X509_set_pubkey(certificate, made->key_.get()) != 1)
        fail("TLS certificate creation failed");
    if (!addCriticalExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") ||
        !addCriticalExtension(certificate, NID_key_usage, "critical,digitalSignature")) {
        fail("TLS extension encode failed");
    }
    // Signs with the certificate's own key. The two checks that follow confirm that the key
    // matches the embedded public key and that the signature verifies before the certificate is
    // used.
    if (X509_sign(certificate, made->key_.get(), EVP_sha256()) <= 0)
        fail("TLS certificate creation failed");
    if (X509_check_private_key(certificate, made->key_.get()) != 1)
        fail("TLS key cannot be reopened");
    if (X509_verify(certificate, made->key_.get()) != 1)
        fail("TLS certificate self signature failed");

    // The first call with a null output only measures the encoding; the second writes into der_
    // and advances `out`.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        fail("TLS certificate creation failed");
    made->der_.resize(static_cast<size_t>(size));
    unsigned char* out = made->der_.data();
    i2d_X509(certificate, &out);
    // This is the same computation connect performs on the certificate it receives, so a client's
    // peerFingerprint equals this value for the same certificate.
    made->fingerprint_ = hexUpper(sha256(made->der_));

    made->context_ = newContext(/*server=*/true);
    if (SSL_CTX_use_certificate(made->context_, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(made->context_, made->key_.get()) != 1) {
        failCredentials();
    }
    return made;
}

// Each pointer is null-checked because create can throw before it is set.
DirectCertificate::~DirectCertificate() {
    if (context_ != nullptr)
        SSL_CTX_free(context_);
    if (certificate_ != nullptr)
        X509_free(certificate_);
    // key_ clears its private scalar when freed.
}

// --- NativeTlsStream ----------------------------------------------------------------------

NativeTlsStream::NativeTlsStream(SocketFd socket)
    : socket_(std::move(socket)) {
    // Puts the socket in non-blocking mode; send and recv also pass MSG_DONTWAIT. The TCP_NODELAY
    // result below is not checked.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throwInvalidProtocolData();
    const int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// close() runs first so that threads still polling see the socket shut down. SSL_free runs next,
// then the buffered plaintext is wiped; socket_ closes the descriptor only after this body.
NativeTlsStream::~NativeTlsStream() {
    close();
    if (ssl_ != nullptr)
        SSL_free(ssl_);  // frees both memory BIOs and clears the traffic keys
    wipeVector(plaintext_);
}

std::unique_ptr<NativeTlsStream> NativeTlsStream::accept(SocketFd socket,
                                                         const DirectCertificate& certificate,
                                                         const std::atomic<bool>& stop,
                                                         uint64_t deadlineMs) {
    std::unique_ptr<NativeTlsStream> stream(new NativeTlsStream(std::move(socket)));
    // All streams accepted with one certificate share its server context; if handshake throws, the
    // unique_ptr frees ssl_ through the destructor.
    stream->ssl_ = SSL_new(certificate.serverContext());
    if (stream->ssl_ == nullptr)
        failCredentials();
    SSL_set_accept_state(stream->ssl_);
    stream->handshake(stop, deadlineMs);
    return stream;
}

std::unique_ptr<NativeTlsStream> NativeTlsStream::connect(SocketFd socket,
                                                          const std::string& trustBinding,
                                                          const std::atomic<bool>& stop,
                                                          uint64_t deadlineMs) {
    // Refused before any TLS work, so a name is never silently ignored.
    if (!trustBinding.empty())
        throw std::runtime_error(kTlsInvalidTrustBinding);
    std::unique_ptr<NativeTlsStream> stream(new NativeTlsStream(std::move(socket)));
    SSL_CTX* context = newContext(/*server=*/false);
    stream->ssl_ = SSL_new(context);
    SSL_CTX_free(context);  // the SSL object keeps its own reference
    if (stream->ssl_ == nullptr)
        failCredentials();
    SSL_set_connect_state(stream->ssl_);
    stream->handshake(stop, deadlineMs);

    // Taken only after a completed handshake; the get1 call returns a reference that must be
    // released, which happens right after encoding.
    X509* peer = SSL_get1_peer_certificate(stream->ssl_);
    if (peer == nullptr)
        fail(kTlsHandshakeRejected);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    const int size = i2d_X509(peer, &der);
    X509_free(peer);
    if (size <= 0)
        fail(kTlsHandshakeRejected);
    stream->peerFingerprint_ = hexUpper(sha256(ByteView(der, static_cast<size_t>(size))));
    OPENSSL_free(der);
    return stream;
}

void NativeTlsStream::handshake(const std::atomic<bool>& stop, uint64_t deadlineMs) {
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    // Both BIOs are released and reset when either allocation fails, so no pointer outlives a
    // failed setup.
    if (input_ == nullptr || output_ == nullptr) {
        BIO_free(input_);
        BIO_free(output_);
        input_ = output_ = nullptr;
        failCredentials();
    }
    // Reading an empty input BIO means "more bytes needed", not end of stream.
    BIO_set_mem_eof_return(input_, -1);
    // From here on ssl_ owns both BIOs; input_ and output_ are borrowed pointers, and SSL_free in
    // the destructor releases them.
    SSL_set_bio(ssl_, input_, output_);

    // receiveMutex_ is held for the whole handshake. Each pass steps the engine, sends whatever it
    // produced, and then either stops on success or reads one more chunk. This follows the lock
    // order receive, send, engine.
    std::lock_guard receiveLock(receiveMutex_);
    for (;;) {
        if (stop.load() || closed() || passed(deadlineMs))
            throw std::runtime_error(kTlsHandshakeTimedOut);
        int result = 0;
        int error = SSL_ERROR_NONE;
        {
            std::lock_guard engineLock(engineMutex_);
            result = SSL_do_handshake(ssl_);
            if (result != 1)
                error = SSL_get_error(ssl_, result);
        }
        {
            std::lock_guard sendLock(sendMutex_);
            // More than kMaxHandshakeToken (1 MiB) of pending handshake output is rejected before
            // anything is sent.
            if (BIO_ctrl_pending(output_) > kMaxHandshakeToken)
                fail(kTlsHandshakeRejected);
            // The flush also runs on the pass that completes the handshake, so the final flight
            // leaves before the loop ends.
            flushEngineOutput(stop, deadlineMs, kTlsHandshakeTimedOut);
        }
        if (result == 1)
            break;
        // Any engine error other than needing more input rejects the handshake.
        if (error != SSL_ERROR_WANT_READ)
            fail(kTlsHandshakeRejected);
        try {
            // A peer that closes mid-handshake is reported as a rejection rather than a closed
            // channel; timeouts and stop still surface as "cancelled or timed out".
            receiveRaw(stop, deadlineMs, kTlsHandshakeTimedOut);
        } catch (const NativeChannelClosed&) {
            fail(kTlsHandshakeRejected);
        }
    }
    // The negotiated stream must protect what it carries.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    // Checked after the loop: a missing cipher, a version below 1.2, or a cipher without a known
    // algorithm fails the stream.
    if (cipher == nullptr || SSL_version(ssl_) < TLS1_2_VERSION ||
        SSL_CIPHER_get_cipher_nid(cipher) == NID_undef) {
        throwInvalidProtocolData();
    }
}

// SSL_shutdown queues the close notification in the output BIO under the engine lock. It is
// flushed while sendMutex_ is still held, and the socket's write side is shut down afterwards.
void NativeTlsStream::finishSending(const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::lock_guard sendLock(sendMutex_);
    {
        std::lock_guard engineLock(engineMutex_);
        // 0: the notification is written and the peer's is not in yet, which is all this end
        // waits for; 1: both are done. Anything else leaves the peer without the notification.
        if (SSL_shutdown(ssl_) < 0)
            fail(kTlsEncryptionFailed);
    }
    flushEngineOutput(stop, deadlineMs, kTlsSendTimedOut);
    // A shutdown failure after a local close() is ignored; any other failure is treated as the
    // peer having gone.
    if (::shutdown(socket_.get(), SHUT_WR) != 0 && !closed())
        throw NativeChannelClosed();
}

// exchange makes only the first call shut the socket down. The descriptor stays open so that
// threads blocked in poll wake up, and they then see closed().
void NativeTlsStream::close() noexcept {
    if (!closed_.exchange(true) && socket_)
        ::shutdown(socket_.get(), SHUT_RDWR);
}

void NativeTlsStream::flushEngineOutput(const std::atomic<bool>& stop, uint64_t deadlineMs,
                                        const char* timeoutText) {
    // The pending bytes are copied out under engineMutex_, which is released before the socket
    // send. A receiver can use the engine while this thread waits for POLLOUT.
    SecretBytes pending;
    {
        std::lock_guard engineLock(engineMutex_);
        const size_t size = BIO_ctrl_pending(output_);
        if (size == 0)
            return;
        pending.resize(size);
        if (BIO_read(output_, pending.data(), static_cast<int>(size)) != static_cast<int>(size))
            fail(kTlsEncryptionFailed);
    }
    sendRaw(pending, stop, deadlineMs, timeoutText);
}

// Partial sends advance `sent`. EAGAIN, EWOULDBLOCK and EINTR wait one step and retry; a zero
// return or any other error means the peer is gone. MSG_NOSIGNAL prevents SIGPIPE on a closed
// socket.
void NativeTlsStream::sendRaw(ByteView bytes, const std::atomic<bool>& stop, uint64_t deadlineMs,
                              const char* timeoutText) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (stop.load() || closed() || passed(deadlineMs))
            throw std::runtime_error(timeoutText);
        const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitStep(socket_.get(), POLLOUT, deadlineMs);
            continue;
        }
        throw NativeChannelClosed();
    }
}

// Returns after storing exactly one successful recv of up to kReceiveChunk bytes. A poll that
// times out or a spurious wakeup loops back to the stop and deadline checks.
void NativeTlsStream::receiveRaw(const std::atomic<bool>& stop, uint64_t deadlineMs,
                                 const char* timeoutText) {
    uint8_t chunk[kReceiveChunk];
    for (;;) {
        if (stop.load() || closed() || passed(deadlineMs))
            throw std::runtime_error(timeoutText);
        if (!waitStep(socket_.get(), POLLIN, deadlineMs))
            continue;
        const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // recv returning 0 is the peer's end of stream; after a local close() the same result is
        // reported with the caller's timeout text.
        if (n <= 0) {
            // A local close() shuts the socket down too; report it as the cancellation it is.
            if (closed())
                throw std::runtime_error(timeoutText);
            throw NativeChannelClosed();
        }
        std::lock_guard engineLock(engineMutex_);
        const bool stored = BIO_write(input_, chunk, static_cast<int>(n)) == static_cast<int>(n);
        // The stack copy is wiped once the bytes are in the BIO, whether or not the write
        // succeeded.
        wipeBytes(chunk, static_cast<size_t>(n));
        if (!stored)
            fail(kTlsDecryptionFailed);
        // Caps unconsumed raw TLS bytes at kMaxRecordBuffer (1 MiB).
        if (BIO_ctrl_pending(input_) > kMaxRecordBuffer)
            fail(kTlsRecordBufferExceeded);
        return;
    }
}

// Writes at most one record's worth per SSL_write and flushes after each piece, so the output BIO
// never accumulates a whole large message. For example, 40000 bytes go out as 16384, 16384 and
// 7232; empty input sends nothing.
void NativeTlsStream::sendAll(ByteView plaintext, const std::atomic<bool>& stop,
                              uint64_t deadlineMs) {
    std::lock_guard sendLock(sendMutex_);
    size_t offset = 0;
    do {
        const size_t piece = std::min(kMaxPlaintextPiece, plaintext.size() - offset);
        if (piece == 0)
            break;
        {
            std::lock_guard engineLock(engineMutex_);
            if (SSL_write(ssl_, plaintext.data() + offset, static_cast<int>(piece)) !=
                static_cast<int>(piece)) {
                fail(kTlsEncryptionFailed);
            }
        }
        offset += piece;
        flushEngineOutput(stop, deadlineMs, kTlsSendTimedOut);
    } while (offset < plaintext.size());
}

void NativeTlsStream::receiveExact(std::span<uint8_t> out, const std::atomic<bool>& stop,
                                   uint64_t deadlineMs) {
    std::lock_guard receiveLock(receiveMutex_);
    size_t filled = 0;
    while (filled < out.size()) {
        // Buffered plaintext is served first. With 4 bytes buffered and 10 requested, 4 are
        // copied, the buffer is wiped and reset, and the loop then decrypts more.
        const size_t buffered = plaintext_.size() - plaintextOffset_;
        if (buffered > 0) {
            const size_t take = std::min(buffered, out.size() - filled);
            std::copy_n(plaintext_.begin() + static_cast<ptrdiff_t>(plaintextOffset_), take,
                        out.begin() + static_cast<ptrdiff_t>(filled));
            plaintextOffset_ += take;
            filled += take;
            if (plaintextOffset_ == plaintext_.size()) {
                wipeVector(plaintext_);
                plaintextOffset_ = 0;
            }
            continue;
        }
        // kMaxPlaintextPiece equals the largest TLS plaintext record, so one SSL_read never needs
        // more room.
        uint8_t record[kMaxPlaintextPiece];
        int result = 0;
        int error = SSL_ERROR_NONE;
        bool answer = false;
        {
            std::lock_guard engineLock(engineMutex_);
            result = SSL_read(ssl_, record, sizeof record);
            if (result <= 0)
                error = SSL_get_error(ssl_, result);
            // Checked under the engine lock, in the same step as the read that may have produced
            // the answer.
            answer = BIO_ctrl_pending(output_) > 0;
        }
        if (answer) {
            // The engine answered something of the peer's (a key update, an alert); it goes out
            // in order with the data senders write. A sender busy right now drains it with its
            // own output: waiting for that sender could wait for the peer to read, while the
            // peer waits for this receiver.
            std::unique_lock sendLock(sendMutex_, std::try_to_lock);
            if (sendLock.owns_lock())
                flushEngineOutput(stop, deadlineMs, kTlsReceiveTimedOut);
        }
        if (result > 0) {
            // The whole record is appended, and any surplus beyond `out` stays for the next call.
            plaintext_.insert(plaintext_.end(), record, record + result);
            wipeBytes(record, static_cast<size_t>(result));
            continue;
        }
        // The peer's close notification ends the channel; any engine error other than needing more
        // input is a decryption failure.
        if (error == SSL_ERROR_ZERO_RETURN)
            throw NativeChannelClosed();
        if (error != SSL_ERROR_WANT_READ)
            fail(kTlsDecryptionFailed);
        // Feeds one more chunk of raw bytes to the engine, then retries the read.
        receiveRaw(stop, deadlineMs, kTlsReceiveTimedOut);
    }
    // Counted only when the call completes; a call that throws adds nothing, even if it had
    // already copied bytes into `out`.
    delivered_ += out.size();
}

// Both ends are read live from the socket on each call, not stored.
std::string NativeTlsStream::peerAddress() const {
    return endText(socket_.get(), ::getpeername);
}

std::string NativeTlsStream::localAddress() const {
    return endText(socket_.get(), ::getsockname);
}

}  // namespace qb

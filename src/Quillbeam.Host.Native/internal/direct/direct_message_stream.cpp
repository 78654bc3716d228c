/*
 * Turns the TLS byte stream into whole, length-checked messages. send writes a 5-byte header and
 * then the payload. receive reads exactly 5 bytes, checks them with parseDirectFrameHeader, then
 * reads exactly that many payload bytes. The handshake helpers use a bare 4-byte length prefix and
 * take a NativeTlsStream reference rather than owning it. Each of send and receive holds its own
 * mutex across its header and payload, so two frames never interleave.
 */
#include "direct/direct_message_stream.h"

#include <stdexcept>

namespace qb {

uint32_t parseDirectFrameHeader(ByteView header) {
    // The size check runs first, so header[0] is never read from a short view. For example, the
    // bytes 01 00 00 01 00 give a length of 256.
    if (header.size() != 5 || header[0] != 1)
        throw std::runtime_error(kInvalidDirectFrame);
    const uint32_t length = loadBe32(header.data() + 1);
    if (length > kMaxDirectFrame)
        throw std::runtime_error(kInvalidDirectFrame);
    return length;
}

uint32_t parseHandshakeLength(ByteView prefix) {
    if (prefix.size() != 4)
        throw std::runtime_error(kInvalidDirectHandshakeLength);
    const uint32_t length = loadBe32(prefix.data());
    // Unlike a frame length, zero is refused here, so a handshake always carries some text.
    if (length < 1 || length > kMaxDirectHandshake)
        throw std::runtime_error(kInvalidDirectHandshakeLength);
    return length;
}

NativeDirectMessageStream::NativeDirectMessageStream(std::unique_ptr<NativeTlsStream> tls)
    : tls_(std::move(tls)) {}

NativeDirectMessageStream::~NativeDirectMessageStream() {
    close();
}

void NativeDirectMessageStream::close() {
    tls_->close();
}

void NativeDirectMessageStream::send(ByteView message, const std::atomic<bool>& stop,
                                     uint64_t deadlineMs) {
    if (message.size() > kMaxDirectFrame)
        throw std::runtime_error(kDirectFrameTooLarge);
    // Only the first element gets 1. The other four start at zero and are overwritten with the
    // length below.
    uint8_t header[5] = {1};
    storeBe32(header + 1, static_cast<uint32_t>(message.size()));
    // The lock is taken after the size check, so an oversized message fails without waiting.
    // Holding it over both sendAll calls keeps each header next to its payload.
    std::lock_guard lock(sendMutex_);
    tls_->sendAll(header, stop, deadlineMs);
    tls_->sendAll(message, stop, deadlineMs);
}

void NativeDirectMessageStream::finishSending(const std::atomic<bool>& stop,
                                              uint64_t deadlineMs) {
    std::lock_guard lock(sendMutex_);
    tls_->finishSending(stop, deadlineMs);
}

Bytes NativeDirectMessageStream::receive(const std::atomic<bool>& stop, uint64_t deadlineMs) {
    std::lock_guard lock(receiveMutex_);
    try {
        uint8_t header[5];
        tls_->receiveExact(header, stop, deadlineMs);
        // The buffer is sized from the checked header, so a peer-chosen length allocates at most
        // 8,388,608 bytes. A length of 0 passes the check.
        Bytes payload(parseDirectFrameHeader(header));
        tls_->receiveExact(payload, stop, deadlineMs);
        return payload;
    } catch (...) {
        // Closing here means a half-read frame can never shift the next header read.
        tls_->close();
        throw;
    }
}

void sendHandshakeMessage(NativeTlsStream& tls, std::string_view json,
                          const std::atomic<bool>& stop, uint64_t deadlineMs) {
    if (json.size() > kMaxDirectHandshake)
        throw std::runtime_error(kDirectHandshakeTooLarge);
    if (json.empty())
        throw std::runtime_error(kInvalidDirectHandshakeLength);
    // The prefix and the text go into one buffer, so a single sendAll writes both. For example, 10
    // bytes of JSON give 14 bytes starting 00 00 00 0A.
    SecretBytes message(4 + json.size());
    storeBe32(message.data(), static_cast<uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), message.begin() + 4);
    tls.sendAll(message, stop, deadlineMs);
}

SecretString receiveHandshakeMessage(NativeTlsStream& tls, const std::atomic<bool>& stop,
                                     uint64_t deadlineMs) {
    uint8_t prefix[4];
    tls.receiveExact(prefix, stop, deadlineMs);
    std::string text(parseHandshakeLength(prefix), '\0');
    // The string is still all zeros when it moves into the holder, so the peer's bytes are written
    // only into the holder's buffer.
    SecretString holder(std::move(text));
    tls.receiveExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(holder.get().data()),
                                        holder.get().size()),
                     stop, deadlineMs);
    return holder;
}

}  // namespace qb

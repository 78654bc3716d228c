// The relay WebSocket client against a minimal server on loopback that upgrades one connection
// and sends the binary messages it was given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel/relay_frame.h"
#include "core/clock.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "failure_message.h"
#include "transport/native_websocket.h"

namespace qb {
namespace {

using qb::testing::failureOf;

// Accepts one connection, answers its upgrade, sends `messages` as unmasked binary frames and
// then reads what the client sends until it goes away (replies() has its messages).
class OneConnectionServer {
public:
    // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port;
    // getsockname then reads that port back into the same struct, which is why `length` is passed
    // by address.
    explicit OneConnectionServer(std::vector<Bytes> messages) : messages_(std::move(messages)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Any failed step of socket, bind, listen or getsockname ends construction with an
        // exception before the serving thread exists.
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("test server unavailable");
        }
        // port_ is set before the thread starts, so url() can be called as soon as the constructor
        // returns.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // join() waits for serve(), which ends once the client closes its connection or a 10 s poll
    // finds nothing to read.
    ~OneConnectionServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The client's binary messages once `count` have arrived (or what came within 10 s).
    std::vector<Bytes> replies(size_t count) {
        std::unique_lock lock(mutex_);
        // With the predicate, the wait ends as soon as `count` replies are present; after 10 s it
        // returns whatever arrived, so a short list fails the comparison instead of hanging the
        // test.
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= count; });
        return replies_;
    }

private:
    // A false result means the 10 s timeout passed or poll failed; both end the loop that called
    // it.
    static bool waitReadable(int fd) {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 10000) > 0;
    }

    // Partial sends are resumed from `sent`. MSG_NOSIGNAL makes a send to a peer that went away
    // return an error instead of raising SIGPIPE, and the remaining bytes are then dropped.
    static void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    // 0x82 is FIN plus the binary opcode. Server frames carry no mask bit. For example, 1232 bytes
    // gives 0x7E, 0x04, 0xD0, and 100000 gives 0x7F and eight big-endian bytes.
    static std::string frame(const Bytes& message) {
        std::string out(1, '\x82');
        const uint64_t size = message.size();
        if (size < 126) {
            out += static_cast<char>(size);
        } else if (size <= 0xFFFF) {
            out += '\x7E';
            out += static_cast<char>(size >> 8);
            out += static_cast<char>(size & 0xFF);
        } else {
            out += '\x7F';
            for (int shift = 56; shift >= 0; shift -= 8)
                out += static_cast<char>((size >> shift) & 0xFF);
        }
        out.append(message.begin(), message.end());
        return out;
    }

    void serve() {
        if (!waitReadable(listener_))
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string request;
        char buffer[4096];
        // Reading stops at the blank line that ends the upgrade request; the client sends no
        // frames before the 101 answer.
        while (request.find("\r\n\r\n") == std::string::npos && waitReadable(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string name = "Sec-WebSocket-Key: ";
        const size_t at = request.find(name);
        if (at != std::string::npos) {
            const size_t start = at + name.size();
            // The key runs up to its line's CRLF. The accept value is base64(SHA-1(key + the RFC
            // 6455 GUID)), which the client checks before it takes the upgrade.
            const std::string key = request.substr(start, request.find("\r\n", start) - start) +
                                    "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            Bytes digest(SHA_DIGEST_LENGTH);
            SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
            std::string reply =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                base64Encode(digest) + "\r\n\r\n";
            // The 101 answer and every message go out in one write, so the messages arrive back to
            // back and the client can take them as one batch.
            for (const Bytes& message : messages_)
                reply += frame(message);
            sendAll(fd, reply);
            // Until the client closes (it answers the oversized message by failing).
            Bytes pending;
            ssize_t n = 0;
            while (waitReadable(fd) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                pending.insert(pending.end(), buffer, buffer + n);
                takeClientFrames(pending);
            }
        }
        ::close(fd);
    }

    // Moves every whole masked client frame (payload under 126 bytes, or 16-bit length) from
    // the front of `pending` to replies_.
    void takeClientFrames(Bytes& pending) {
        size_t at = 0;
        // Six bytes is the smallest masked client frame: a 2-byte header and a 4-byte mask. A
        // 21-byte payload makes a 27-byte frame; a 16-bit length adds 2 header bytes. Opcodes are
        // not checked, so every complete frame lands in replies_.
        while (pending.size() - at >= 6) {
            const size_t length = pending[at + 1] & 0x7F;
            const size_t header = (length == 126 ? 4 : 2) + 4;
            if (pending.size() - at < header)
                break;
            const size_t size =
                length == 126 ? (size_t{pending[at + 2]} << 8 | pending[at + 3]) : length;
            if (pending.size() - at < header + size)
                break;
            // The mask is the 4 bytes just before the payload; byte i is XORed with mask[i % 4].
            const uint8_t* mask = pending.data() + at + header - 4;
            Bytes payload(size);
            for (size_t i = 0; i < size; ++i)
                payload[i] = pending[at + header + i] ^ mask[i % 4];
            {
                std::lock_guard lock(mutex_);
                replies_.push_back(std::move(payload));
            }
            arrived_.notify_all();
            at += header + size;
        }
        // Only whole frames are removed; an incomplete tail stays for the next recv.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    // messages_ is only read by the serving thread after construction, so it needs no lock.
    std::vector<Bytes> replies_;  // mutex_
    std::vector<Bytes> messages_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(NativeWebSocketTest, MessageAboveTheRelayFrameSizeIsInvalidProtocolData) {
    // kRelayFrameMaxSize + 1 uses the 16-bit length form and 100000 the 64-bit form, so both
    // header paths reach the size check.
    for (const size_t oversized : {kRelayFrameMaxSize + 1, size_t{100000}}) {
        SCOPED_TRACE(oversized);
        OneConnectionServer server({Bytes(kRelayFrameMaxSize, 7), Bytes(oversized, 8)});
        WebSocketOptions options;
        options.url = server.url();
        // Mode 2 bypasses any proxy, so the loopback connection is made directly.
        options.proxyMode = 2;
        options.deadlineMs = monotonicMillis() + 10000;
        const std::shared_ptr<NativeWebSocket> socket = NativeWebSocket::connect(options);
        Bytes message;
        int type = -1;
        ASSERT_EQ(socket->receive(message, type, 10000), 0);
        EXPECT_EQ(type, NativeWebSocket::kBinaryMessage);
        EXPECT_EQ(message, Bytes(kRelayFrameMaxSize, 7));
        // The message at the limit is handed out first, and only the following receive throws.
        EXPECT_EQ(failureOf([&] { socket->receive(message, type, 10000); }), kInvalidProtocolData);
        socket->close();
    }
}

// The receiving thread answers each message of a batch it took; the answers to all but the last
// wait for that one and go together, so every answer arrives, in order, without a further
// receive() or send from anyone.
TEST(NativeWebSocketTest, AnswersToABatchLeaveWithItsLastAnswer) {
    std::vector<Bytes> messages;
    // Sizes run from 20 to 59, and each answer adds one byte, at most 60. That keeps every frame
    // in the one-byte length form that takeClientFrames parses.
    for (uint8_t i = 0; i < 40; ++i)
        messages.push_back(Bytes(20 + i, i));
    OneConnectionServer server(messages);
    WebSocketOptions options;
    options.url = server.url();
    options.proxyMode = 2;
    options.deadlineMs = monotonicMillis() + 10000;
    const std::shared_ptr<NativeWebSocket> socket = NativeWebSocket::connect(options);
    std::vector<Bytes> expected;
    for (size_t i = 0; i < messages.size(); ++i) {
        Bytes message;
        int type = -1;
        ASSERT_EQ(socket->receive(message, type, 10000), 0);
        ASSERT_EQ(message, messages[i]);
        message.push_back(0xEE);
        // Each send comes from the receiving thread while later messages of the batch may still be
        // waiting, so it can be held until the last answer of that batch.
        ASSERT_EQ(socket->send(message), 0);
        expected.push_back(std::move(message));
    }
    // All 40 answers must arrive within the 10 s wait, in order, although no receive or send
    // follows the final one.
    EXPECT_EQ(server.replies(expected.size()), expected);
    socket->close();
}

}  // namespace
}  // namespace qb

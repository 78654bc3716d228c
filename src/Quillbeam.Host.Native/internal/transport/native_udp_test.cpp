// Batched datagram sends on loopback: every queued datagram arrives whole and in order, and a
// send that stops part-way says how far it got.
#include "transport/native_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <vector>

#include "crypto/crypto.h"

namespace qb {
namespace {

SocketAddress loopbackOf(const NativeUdpSocket& socket) {
    SocketAddress address = socket.localAddress();
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The next `count` datagrams that reach `socket`, waiting up to 2 s for each batch.
std::vector<Bytes> receiveAll(NativeUdpSocket& socket, size_t count) {
    std::vector<Bytes> received;
    DatagramBatch batch;
    while (received.size() < count) {
        const size_t n = socket.receiveBatch(batch, 2000);
        if (n == 0)
            break;
        for (size_t i = 0; i < n; ++i) {
            const ByteView datagram = batch.datagram(i);
            received.emplace_back(datagram.begin(), datagram.end());
        }
    }
    return received;
}

TEST(DatagramSendBatch, EveryDatagramArrivesInOrderOrTheSendSaysWhereItStopped) {
    NativeUdpSocket receiver(AF_INET);
    NativeUdpSocket sender(AF_INET);
    const SocketAddress to = loopbackOf(receiver);
    // A destination of another family fails its datagram (and only it).
    SocketAddress unusable;
    unusable.storage.ss_family = AF_INET6;
    unusable.length = sizeof(sockaddr_in6);

    struct Case {
        const char* name;
        size_t count;
        std::optional<size_t> failingAt;
    };
    for (const Case& c : {Case{"a full batch", DatagramSendBatch::kCapacity, std::nullopt},
                          Case{"one", 1, std::nullopt}, Case{"fails first", 5, 0},
                          Case{"fails in the middle", 40, 17},
                          Case{"fails last", DatagramSendBatch::kCapacity, 63}}) {
        SCOPED_TRACE(c.name);
        DatagramSendBatch batch;
        std::vector<Bytes> sent;
        for (size_t i = 0; i < c.count; ++i) {
            const Bytes datagram = randomBytes(1 + (i * 211) % DatagramSendBatch::kSlotBytes);
            batch.add(c.failingAt == i ? unusable : to, datagram);
            sent.push_back(datagram);
        }
        const int error = sender.sendBatch(batch);
        const size_t expectedSent = c.failingAt.value_or(c.count);
        EXPECT_EQ(batch.sent(), expectedSent);
        if (c.failingAt) {
            EXPECT_NE(error, 0);
            sent.resize(expectedSent);
        } else {
            EXPECT_EQ(error, 0);
        }
        EXPECT_EQ(receiveAll(receiver, sent.size()), sent);
        // Once cleared, the batch takes new datagrams in the same room.
        batch.clear();
        EXPECT_EQ(batch.size(), 0u);
        EXPECT_EQ(batch.sent(), 0u);
    }
}

}  // namespace
}  // namespace qb

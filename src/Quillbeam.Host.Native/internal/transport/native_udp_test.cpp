// Batched datagram sends on loopback: every queued datagram arrives whole and in order (also when
// runs of equal datagrams go as one segmented send, and when the kernel refuses segmentation),
// a send that stops part-way says how far it got, and a bulk sender's held sends keep the order
// of the sends on the wire.
#include "transport/native_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "transport/direct_carrier.h"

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

// Runs of full-sized frames to one destination (what a bulk sender queues) go as segmented
// sends, and the receiving socket takes them as coalesced runs that it splits again; every
// datagram must still arrive on its own, with its own bytes, in order, and a run broken by a
// shorter datagram, another destination or a failing one must not shift a byte from one datagram
// into the next.
TEST(DatagramSendBatch, SegmentedRunsArriveAsTheirOwnDatagrams) {
    NativeUdpSocket receiver(AF_INET);
    NativeUdpSocket other(AF_INET);
    receiver.receiveCoalesced();
    other.receiveCoalesced();
    const SocketAddress to = loopbackOf(receiver);
    const SocketAddress elsewhere = loopbackOf(other);
    SocketAddress unusable;
    unusable.storage.ss_family = AF_INET6;
    unusable.length = sizeof(sockaddr_in6);

    // Each datagram: its size and where it goes (0 `to`, 1 `elsewhere`, 2 unusable).
    struct Datagram {
        size_t size;
        int destination;
    };
    struct Case {
        const char* name;
        std::vector<Datagram> datagrams;
        size_t expectedSent;
    };
    std::vector<Datagram> full(DatagramSendBatch::kCapacity, Datagram{1232, 0});
    std::vector<Datagram> shortLast = full;
    shortLast.back().size = 100;
    std::vector<Datagram> shortInside(10, Datagram{1232, 0});
    shortInside[4].size = 700;  // ends a run; the next run starts with the following datagram
    std::vector<Datagram> longerInside(10, Datagram{600, 0});
    longerInside[6].size = 1232;  // cannot join a run of shorter datagrams
    std::vector<Datagram> switching(12, Datagram{1232, 0});
    for (size_t i = 3; i < 7; ++i)
        switching[i].destination = 1;
    std::vector<Datagram> failing(20, Datagram{1232, 0});
    for (size_t i = 8; i < 20; ++i)
        failing[i].destination = 2;
    for (const Case& c : {Case{"a full batch of full frames", full, full.size()},
                          Case{"a shorter last frame", shortLast, shortLast.size()},
                          Case{"a shorter frame inside", shortInside, shortInside.size()},
                          Case{"a longer frame inside", longerInside, longerInside.size()},
                          Case{"another destination inside", switching, switching.size()},
                          Case{"an unusable destination from the ninth", failing, 8}}) {
        SCOPED_TRACE(c.name);
        DatagramSendBatch batch;
        std::vector<Bytes> sentTo;
        std::vector<Bytes> sentElsewhere;
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            const Datagram& d = c.datagrams[i];
            const Bytes datagram = randomBytes(d.size);
            batch.add(d.destination == 0 ? to : d.destination == 1 ? elsewhere : unusable,
                      datagram);
            if (i < c.expectedSent)
                (d.destination == 0 ? sentTo : sentElsewhere).push_back(datagram);
        }
        NativeUdpSocket sender(AF_INET);
        const int error = sender.sendBatch(batch);
        EXPECT_EQ(batch.sent(), c.expectedSent);
        EXPECT_EQ(error != 0, c.expectedSent < c.datagrams.size());
        EXPECT_EQ(receiveAll(receiver, sentTo.size()), sentTo);
        EXPECT_EQ(receiveAll(other, sentElsewhere.size()), sentElsewhere);
        // A bad destination is not the kernel refusing segmentation.
        EXPECT_TRUE(sender.segmenting());
    }
}

// A socket whose segmented sends the kernel refuses (here: one without UDP checksums, which
// segmentation needs) sends the same datagrams one by one, and stays with that.
TEST(DatagramSendBatch, RefusedSegmentationFallsBackToSingleDatagrams) {
    NativeUdpSocket receiver(AF_INET);
    NativeUdpSocket sender(AF_INET);
    const int on = 1;
    ASSERT_EQ(::setsockopt(sender.descriptorForTest(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on),
              0);
    const SocketAddress to = loopbackOf(receiver);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        DatagramSendBatch batch;
        std::vector<Bytes> sent;
        for (size_t i = 0; i < 20; ++i) {
            sent.push_back(randomBytes(i == 19 ? 300 : 1232));
            batch.add(to, sent.back());
        }
        EXPECT_EQ(sender.sendBatch(batch), 0);
        EXPECT_EQ(batch.sent(), sent.size());
        EXPECT_FALSE(sender.segmenting());
        EXPECT_EQ(receiveAll(receiver, sent.size()), sent);
    }
}

// A bulk sender's held envelopes leave when it stops holding or when the room is full, and a
// send from another thread (a retransmission, a keep-alive) first sends what is held, so the
// wire keeps the order of the sends. A second thread cannot hold while the first does.
TEST(HeldSends, LeaveInTheOrderOfTheSends) {
    NativeUdpSocket receiver(AF_INET);
    DirectUdpCarrier carrier(std::make_unique<NativeUdpSocket>(AF_INET), loopbackOf(receiver), {},
                             nullptr);
    std::vector<Bytes> sent;
    const auto envelope = [&] {
        sent.push_back(randomBytes(100 + sent.size()));
        return sent.back();
    };
    const auto nothingArrives = [&] {
        DatagramBatch batch;
        return receiver.receiveBatch(batch, 100) == 0;
    };
    const auto onOtherThread = [](auto work) { std::thread(work).join(); };

    carrier.holdSends(true);
    for (int i = 0; i < 3; ++i)
        carrier.transmit(3, envelope(), false);
    EXPECT_TRUE(nothingArrives());
    onOtherThread([&] {
        carrier.holdSends(true);  // held by the first thread: this one sends at once
        carrier.transmit(1, envelope(), false);
        carrier.holdSends(false);
    });
    EXPECT_EQ(receiveAll(receiver, 4), sent);

    sent.clear();
    for (size_t i = 0; i < DatagramSendBatch::kCapacity + 2; ++i)
        carrier.transmit(3, envelope(), false);
    // A full room went out; the two after it are still held.
    EXPECT_EQ(receiveAll(receiver, DatagramSendBatch::kCapacity),
              std::vector<Bytes>(sent.begin(), sent.begin() + DatagramSendBatch::kCapacity));
    EXPECT_TRUE(nothingArrives());
    carrier.holdSends(false);
    EXPECT_EQ(receiveAll(receiver, 2),
              std::vector<Bytes>(sent.end() - 2, sent.end()));

    // Not holding: every send goes at once.
    sent.clear();
    carrier.transmit(3, envelope(), false);
    EXPECT_EQ(receiveAll(receiver, 1), sent);
}

}  // namespace
}  // namespace qb

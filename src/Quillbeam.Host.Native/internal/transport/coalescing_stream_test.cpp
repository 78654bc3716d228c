// The relay connections' frame writer: frames encoded together, read back by Beast as the broker
// and the host read them, however the reads split the bytes; and the write layer that gathers
// the connection's batches and Beast's own control frames into shared writes.
#include "transport/coalescing_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "channel/relay_frame.h"
#include "crypto/crypto.h"

namespace qb {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

template <class Client, class Server>
void handshake(net::io_context& io, Client& client, Server& server) {
    error_code accepted = net::error::would_block;
    error_code upgraded = net::error::would_block;
    server.async_accept([&](error_code error) { accepted = error; });
    client.async_handshake("relay.test", "/relay", [&](error_code error) { upgraded = error; });
    io.run();
    io.restart();
    ASSERT_FALSE(accepted) << accepted.message();
    ASSERT_FALSE(upgraded) << upgraded.message();
}

Bytes framesOf(const std::vector<Bytes>& payloads, bool masked) {
    Bytes wire;
    for (const Bytes& payload : payloads) {
        std::array<uint8_t, 4> mask{};
        randomBytes(mask);
        appendWebSocketFrame(wire, payload, masked ? mask.data() : nullptr);
    }
    return wire;
}

// One message, read as the host's and the broker's I/O threads read (asynchronously).
template <class Socket>
error_code readOne(net::io_context& io, Socket& socket, beast::flat_buffer& buffer) {
    error_code result = net::error::would_block;
    socket.async_read(buffer, [&](error_code error, size_t) { result = error; });
    io.run();
    io.restart();
    return result;
}

Bytes bytesOf(const beast::flat_buffer& buffer) {
    const auto* begin = static_cast<const uint8_t*>(buffer.data().data());
    return Bytes(begin, begin + buffer.size());
}

TEST(CoalescedFrames, BeastReadsThemWhereverTheReadsSplit) {
    std::vector<Bytes> payloads;
    for (const size_t size : {1, 2, 125, 126, 127, 1000, 3, static_cast<int>(kRelayFrameMaxSize)})
        payloads.push_back(randomBytes(size));
    // Masked frames go from the host (a client) to the broker, plain ones the other way; the
    // reader reads straight from the stream below or through the read buffer of a
    // CoalescingStream (as the host and the broker do), which must hand every byte up once, in
    // order, and pass on the end of the stream once it has handed out what came before it.
    for (const bool masked : {true, false}) {
        for (const bool buffered : {false, true}) {
            for (const size_t readSize : {1, 2, 3, 5, 64, 1500, 1 << 20}) {
                SCOPED_TRACE(std::string(masked ? "client frames" : "server frames") +
                             (buffered ? " through the read buffer" : "") + ", reads of " +
                             std::to_string(readSize));
                net::io_context io;
                beast::test::stream writerSide(io);
                websocket::stream<beast::test::stream&> writer(writerSide);
                websocket::stream<CoalescingStream<beast::test::stream>> reader(io);
                beast::test::stream& readerSide = reader.next_layer().next_layer();
                writerSide.connect(readerSide);
                websocket::stream<beast::test::stream&> plainReader(readerSide);
                const auto check = [&](auto& socket) {
                    if (masked)
                        handshake(io, writer, socket);
                    else
                        handshake(io, socket, writer);
                    const size_t readsBefore = readerSide.nread();
                    net::write(writerSide, net::buffer(framesOf(payloads, masked)));
                    writerSide.close();
                    readerSide.read_size(readSize);
                    for (const Bytes& payload : payloads) {
                        beast::flat_buffer buffer;
                        const error_code error = readOne(io, socket, buffer);
                        ASSERT_FALSE(error) << error.message();
                        EXPECT_TRUE(socket.got_binary());
                        EXPECT_EQ(bytesOf(buffer), payload);
                    }
                    const size_t reads = readerSide.nread() - readsBefore;
                    beast::flat_buffer rest;
                    EXPECT_TRUE(readOne(io, socket, rest));
                    // Large reads below: one for all the frames where the stream allows it.
                    if (buffered && readSize == (1 << 20)) {
                        EXPECT_EQ(reads, 1u);
                    }
                };
                if (buffered)
                    check(reader);
                else
                    check(plainReader);
            }
        }
    }
}

TEST(CoalescingStream, KeepsTheOrderOfBatchesAndBeastsOwnFramesAndCompletesEachWrite) {
    net::io_context io;
    websocket::stream<CoalescingStream<beast::test::stream>> client(io);
    beast::test::stream serverSide(io);
    client.next_layer().next_layer().connect(serverSide);
    websocket::stream<beast::test::stream&> server(serverSide);
    handshake(io, client, server);

    // Batch 0 starts a write; Beast's ping and batches 1 to 5 are written while it is in flight.
    std::vector<std::vector<Bytes>> batches;
    int completed = 0;
    int pinged = 0;
    for (size_t round = 0; round < 6; ++round) {
        std::vector<Bytes> payloads;
        for (size_t i = 0; i <= round % 3; ++i)
            payloads.push_back(randomBytes(1 + (round * 397 + i * 131) % kRelayFrameMaxSize));
        client.next_layer().write(framesOf(payloads, true), [&](const error_code& error) {
            EXPECT_FALSE(error) << error.message();
            ++completed;
        });
        batches.push_back(std::move(payloads));
        if (round == 0) {
            client.async_ping("p", [&](error_code error) {
                EXPECT_FALSE(error) << error.message();
                ++pinged;
            });
        }
    }
    io.run();
    io.restart();
    EXPECT_EQ(completed, 6);
    EXPECT_EQ(pinged, 1);

    // Every message in order; the ping is read along with the first message after batch 0.
    std::vector<std::string> seen;
    server.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
            seen.emplace_back("ping");
    });
    std::vector<std::string> expected;
    for (size_t round = 0; round < batches.size(); ++round) {
        for (const Bytes& payload : batches[round]) {
            beast::flat_buffer buffer;
            server.read(buffer);
            EXPECT_EQ(bytesOf(buffer), payload);
            seen.emplace_back("message");
            expected.emplace_back("message");
        }
        if (round == 0)
            expected.emplace_back("ping");
    }
    EXPECT_EQ(seen, expected);

    // Once the stream below fails, the write in flight fails, so does the one waiting behind
    // it, and every later one at once.
    client.next_layer().next_layer().close();
    std::vector<error_code> failures;
    const auto writeOne = [&] {
        client.next_layer().write(framesOf({randomBytes(10)}, true),
                                  [&](const error_code& error) { failures.push_back(error); });
    };
    writeOne();
    writeOne();
    io.run();
    io.restart();
    writeOne();
    io.run();
    ASSERT_EQ(failures.size(), 3u);
    for (const error_code& failure : failures)
        EXPECT_TRUE(failure);
}

}  // namespace
}  // namespace qb

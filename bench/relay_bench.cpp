// Relay forwarding throughput on loopback: one sender side pushes 1,232-byte data frames (the
// largest relay frame) through the relay to one receiving side, over UDP and over WebSocket, for a
// fixed time. The relay runs in process with its real carriers (the UDP relay thread, the Beast
// WebSocket server); the rendezvous is made through BrokerState directly.
//
// The sender keeps a bounded number of frames in flight (sent minus received), because an unpaced
// UDP sender on loopback loses datagrams in the kernel; the figure is the rate the receiver saw.
//
// usage: relay_bench [seconds per carrier, default 3]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_state.h"
#include "channel/relay_frame.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "relay_udp.h"
#include "transport/coalescing_stream.h"
#include "web_server.h"

namespace {

using namespace qb;
using namespace qb::broker;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// The largest payload the relay takes. report() therefore counts every frame at kRelayFrameMaxSize
// bytes.
constexpr size_t kPayload = kRelayMaxPayload;  // frames of exactly 1232 bytes
// Frames the sender may have outstanding (sent but not yet counted by the reader) before it holds
// back. The check comes before a batch is sent, so up to kWindow + kBatch = 544 can be
// outstanding. At 1232 bytes each that is about 670 KB, well inside the socket buffers.
constexpr int64_t kWindow = 512;
// Frames per sendmmsg or recvmmsg call, and per WebSocket write. It also sizes the reader's buffer
// arrays.
constexpr int kBatch = 32;
// A full window waits by sleeping, not spinning: the machine has two cores for three busy threads.
constexpr auto kBackOff = std::chrono::microseconds(50);

// One party's relay credentials. The allocation is built from the broker's open reply, and the
// role byte is stamped into every frame the party sends.
struct Side {
    std::unique_ptr<RelayAllocation> allocation;
    uint8_t role = 0;
};

// Calls BrokerState::handle directly, with no socket in between. Any status other than 200 throws
// with the path and reply body. Nothing catches it, so a failed rendezvous ends the program.
Json call(BrokerState& state, const std::string& path, const std::string& body,
          const std::string& leaseId = "", const std::string& leaseToken = "",
          const std::string& viewerToken = "") {
    HttpCall request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    // Lease credentials are attached only when a lease id is given, which marks a host-side call.
    if (!leaseId.empty()) {
        request.leaseId = leaseId;
        request.leaseToken = leaseToken;
    }
    if (!viewerToken.empty())
        request.viewerToken = viewerToken;
    // An empty body turns the call into a GET, as the host lookup below needs.
    if (body.empty())
        request.method = "GET";
    HttpReply reply = state.handle(request);
    if (reply.status != 200)
        throw std::runtime_error(path + ": " + reply.body);
    return parseJson(reply.body);
}

// A session with channel 1 opened by both sides; returns (sender = host, receiver = viewer).
std::pair<Side, Side> setUp(BrokerState& state) {
    // The fingerprint is the SHA-256 of the same bytes sent as the key, so the two lease fields
    // agree.
    const Bytes spki = randomBytes(100);
    const Json lease = call(state, "/api/host-leases",
                            JsonWriter()
                                .str("publicKeyFingerprint", hexUpper(sha256(spki)))
                                .str("temporaryHostPublicKeySpki", base64Encode(spki))
                                .done());
    const std::string leaseId = text(member(lease, "leaseId"), 64);
    const std::string leaseToken = text(member(lease, "leaseToken"), 64);
    const std::string locator = text(member(lease, "hostLocator"), 64);
    const Json info = call(state, "/api/viewer/hosts/" + locator, "");
    // The proof repeats the fingerprint and challenge that the lookup returned. The remaining
    // fields are random bytes of 256, 12, 16 and 64 bytes.
    const std::string proof =
        JsonWriter()
            .str("hostKeyFingerprint", text(member(info, "publicKeyFingerprint"), 64))
            .str("challengeId", text(member(info, "challengeId"), 64))
            .str("challengeNonce", text(member(info, "challengeNonce"), 64))
            .str("encryptedKey", base64Encode(randomBytes(256)))
            .str("nonce", base64Encode(randomBytes(12)))
            .str("authenticationTag", base64Encode(randomBytes(16)))
            .str("ciphertext", base64Encode(randomBytes(64)))
            .done();
    const Json created = call(state, "/api/viewer/requests",
                              JsonWriter()
                                  .str("hostLocator", locator)
                                  .num("requestedCapabilities", 1)
                                  .raw("unattendedAuthentication", proof)
                                  .done());
    const std::string requestId = text(member(created, "requestId"), 64);
    const std::string viewerToken = text(member(created, "viewerToken"), 64);
    // The host approves with its lease credentials. It grants capability 1, the same one the
    // viewer requested.
    const Json decided = call(state, "/api/host-requests/" + requestId + "/decision",
                              "{\"approve\":true,\"approvedCapabilities\":1}", leaseId, leaseToken);
    const std::string base = "/api/sessions/" + text(member(decided, "sessionId"), 64);
    // Both sides send this same body: channel 1, one freshly generated ECDH public key, and
    // authVersion 2.
    const std::string open = "{\"channel\":1,\"keyExchangePublicKey\":\"" +
                             base64Encode(ecdhGenerate().publicSpki) + "\",\"authVersion\":2}";
    // Turns an open reply into a Side, with the decoded allocation id and authentication key and
    // the assigned role.
    auto adopt = [](const Json& reply) {
        Side side;
        side.allocation = std::make_unique<RelayAllocation>(
            base64Decode(text(member(reply, "allocationId"), 64), 16),
            base64Decode(text(member(reply, "authenticationKey"), 64), 32));
        side.role = static_cast<uint8_t>(integer(member(reply, "role")));
        return side;
    };
    // The host side opens first with its lease. The viewer then opens with its viewer token, and
    // the viewer becomes the receiver.
    Side sender = adopt(call(state, base + "/managed-relay/open", open, leaseId, leaseToken));
    Side receiver = adopt(call(state, base + "/managed-relay/open", open, "", "", viewerToken));
    return {std::move(sender), std::move(receiver)};
}

// A data-kind frame on channel 1 carrying the side's role. Both benches build a new frame for
// every send.
Bytes dataFrame(Side& side, const Bytes& payload) {
    return buildRelayFrame(*side.allocation, kRelayKindData, 1, side.role, payload);
}

// The rate is frames received divided by the sending time. For example, 100,000 frames in 2 s
// gives 50,000 frames/s, and 50,000 × 1232 / 1e6 = 61.6 MB/s.
void report(const char* carrier, uint64_t frames, uint64_t sent, double seconds) {
    const double rate = static_cast<double>(frames) / seconds;
    std::printf("%-9s %10.0f frames/s %8.1f MB/s  (%llu frames received of %llu sent in %.2f s)\n",
                carrier, rate, rate * kRelayFrameMaxSize / 1e6,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(sent),
                seconds);
}

// Opens a UDP socket bound to loopback on port 0, so the kernel picks the port. It asks for 4 MiB
// (4 << 20 = 4,194,304 bytes) in each direction, enough to hold a full window of frames.
int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no UDP socket");
    }
    // A 200 ms receive timeout means a missing bind ack fails the recv instead of hanging. It also
    // lets the reader recheck stop when nothing arrives.
    timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void benchUdp(Side& sender, Side& receiver, uint16_t relayPort, double seconds) {
    const int senderFd = udpSocket();
    const int receiverFd = udpSocket();
    const UdpAddress relay = socketAddressOf("127.0.0.1", relayPort);
    auto sendOne = [&](int fd, const Bytes& frame) {
        ::sendto(fd, frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&relay.storage), relay.length);
    };
    std::array<uint8_t, 2048> scratch{};
    // Each socket sends an empty bind request and waits for one reply. If nothing comes within the
    // timeout, the benchmark throws.
    for (auto [fd, side] : {std::pair{senderFd, &sender}, std::pair{receiverFd, &receiver}}) {
        sendOne(fd, buildRelayFrame(*side->allocation, kRelayKindBindRequest, 1, side->role, {}));
        if (::recv(fd, scratch.data(), scratch.size(), 0) <= 0)
            throw std::runtime_error("no bind ack");
    }

    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    // The reader counts datagrams, not their contents. MSG_WAITFORONE blocks for the first
    // datagram, then takes whatever else is queued, up to kBatch.
    std::thread reader([&] {
        std::vector<std::array<uint8_t, 2048>> buffers(kBatch);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        while (!stop) {
            // The headers are rebuilt before every call because recvmmsg writes into them.
            for (int i = 0; i < kBatch; ++i) {
                vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr = msghdr{};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int count =
                ::recvmmsg(receiverFd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (count > 0)
                received += static_cast<uint64_t>(count);
        }
    });

    const Bytes payload(kPayload, 0x5A);
    uint64_t sent = 0;
    std::vector<Bytes> frames(kBatch);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // forgiven is subtracted so that datagrams lost in the kernel do not keep the window shut for
    // good.
    uint64_t forgiven = 0;  // datagrams taken as lost, so that a loss cannot stall the window
    auto inFlight = [&] { return static_cast<int64_t>(sent - received.load() - forgiven); };
    while (Clock::now() < end) {
        // With the window full, the sender sleeps in 50 µs steps for up to 2 ms. If the window is
        // still full after that, everything outstanding is written off. For example, with sent
        // 10,000 and received 9,400, forgiven becomes 600, inFlight drops to 0, and sending
        // resumes. Late arrivals of those frames then push inFlight below zero.
        if (inFlight() > kWindow) {
            const auto stalled = Clock::now();
            while (inFlight() > kWindow && Clock::now() - stalled < std::chrono::milliseconds(2)) {
                std::this_thread::sleep_for(kBackOff);
            }
            if (inFlight() > kWindow)
                forgiven = sent - received.load();
            continue;
        }
        for (int i = 0; i < kBatch; ++i) {
            frames[i] = dataFrame(sender, payload);
            vectors[i] = iovec{frames[i].data(), frames[i].size()};
            messages[i].msg_hdr = msghdr{};
            // Every message is addressed to the relay's UDP port.
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&relay.storage);
            messages[i].msg_hdr.msg_namelen = relay.length;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may send fewer than kBatch frames. Only the count it reports is added to sent,
        // and a failed call adds nothing.
        const int result = ::sendmmsg(senderFd, messages.data(), kBatch, 0);
        if (result > 0)
            sent += static_cast<uint64_t>(result);
    }
    // Elapsed time is taken before the grace period, so the rate covers only the time spent
    // sending.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The 100 ms grace lets frames still queued in the relay reach the reader before the count is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t total = received.load();
    // stop is set after the count is read. The reader notices it within one receive timeout.
    stop = true;
    reader.join();
    ::close(senderFd);
    ::close(receiverFd);
    report("udp", total, sent, elapsed);
}

// Beast handles connect, handshake and the bind ack synchronously on an io_context that is never
// run. After that, both clients use the raw TCP sockets directly.
void benchWebSocket(Side& sender, Side& receiver, uint16_t httpPort, double seconds) {
    using Socket = websocket::stream<beast::tcp_stream>;
    net::io_context io;
    const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), httpPort);
    auto connect = [&](Side& side) {
        auto socket = std::make_unique<Socket>(io);
        beast::get_lowest_layer(*socket).connect(endpoint);
        // Turning off Nagle sends each 32-frame write at once instead of holding it back for
        // coalescing.
        beast::get_lowest_layer(*socket).socket().set_option(net::ip::tcp::no_delay(true));
        socket->handshake("127.0.0.1", WebServer::kRelayPath);
        socket->binary(true);
        const Bytes bind =
            buildRelayFrame(*side.allocation, kRelayKindBindRequest, 1, side.role, {});
        socket->write(net::buffer(bind));
        beast::flat_buffer ack;
        socket->read(ack);
        return socket;
    };
    auto senderSocket = connect(sender);
    auto receiverSocket = connect(receiver);

    // The clients cost as little as the relay allows, so that the figure is the broker's
    // forwarding: the sender writes kBatch masked frames per system call, the receiver reads
    // whatever has arrived and counts the frames in it (the relay's frames are unmasked, final,
    // binary and at most 1232 bytes: a 2- or 4-byte header).
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    // Parses the relay's frame headers by hand. The low 7 bits of byte 1 give the length, and 126
    // means a 16-bit length follows in bytes 2 and 3. For example, a 1232-byte frame arrives as 82
    // 7E 04 D0 followed by the payload, 1236 bytes in all.
    std::thread reader([&] {
        auto& socket = beast::get_lowest_layer(*receiverSocket).socket();
        std::vector<uint8_t> buffer(1 << 16);
        size_t have = 0;
        while (!stop) {
            beast::error_code error;
            have +=
                socket.read_some(net::buffer(buffer.data() + have, buffer.size() - have), error);
            // A read error ends the reader. This includes the one caused by the shutdown after
            // draining.
            if (error)
                break;
            size_t at = 0;
            uint64_t frames = 0;
            while (have - at >= 2) {
                const size_t length = buffer[at + 1] & 0x7F;
                const size_t header = length == 126 ? 4 : 2;
                if (have - at < header)
                    break;
                const size_t payload =
                    length == 126 ? (size_t{buffer[at + 2]} << 8 | buffer[at + 3]) : length;
                if (have - at < header + payload)
                    break;
                at += header + payload;
                ++frames;
            }
            // A partial frame at the end of the buffer is moved to the front, to be completed by
            // the next read.
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            received += frames;
        }
    });
    const Bytes payload(kPayload, 0x5A);
    uint64_t sent = 0;
    Bytes batch;
    std::array<uint8_t, 4> mask{};
    auto& senderRaw = beast::get_lowest_layer(*senderSocket).socket();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // There is no write-off here: TCP does not drop frames, so the window only waits.
        if (static_cast<int64_t>(sent - received.load()) > kWindow) {
            std::this_thread::sleep_for(kBackOff);
            continue;
        }
        batch.clear();
        for (int i = 0; i < kBatch; ++i) {
            // Every client frame gets a new random mask, since a client must mask what it sends to
            // a WebSocket server.
            randomBytes(mask);
            appendWebSocketFrame(batch, dataFrame(sender, payload), mask.data());
        }
        // net::write blocks until the whole batch is written, so all kBatch frames count as sent.
        net::write(senderRaw, net::buffer(batch));
        sent += kBatch;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Waits up to 2 s, checking every 5 ms, for the receiver to catch up on what was sent.
    const auto drainEnd = Clock::now() + std::chrono::seconds(2);
    while (received.load() < sent && Clock::now() < drainEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const uint64_t total = received.load();
    stop = true;
    beast::error_code ignored;
    // The shutdown wakes a read_some that is blocked in the reader thread.
    beast::get_lowest_layer(*receiverSocket)
        .socket()
        .shutdown(net::socket_base::shutdown_both, ignored);
    reader.join();
    report("websocket", total, sent, elapsed);
}

}  // namespace

// Runs the broker in process. The UDP relay and the web server each bind to port 0 and return the
// port they picked. The work guard keeps io.run from returning before the server has queued work.
// Each carrier gets its own session from setUp. Teardown stops the web server and io thread first,
// then the relay.
int main(int argc, char** argv) {
    // An argument that is not a number makes std::stod throw.
    const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
    BrokerState state(Timing{}, Limits{}, false);
    net::io_context io;
    auto work = net::make_work_guard(io);
    RelayDispatcher dispatcher(io);
    UdpRelay relay(state, dispatcher);
    const uint16_t relayPort = relay.bind("127.0.0.1", 0);
    WebServer web(io, state, dispatcher, nullptr);
    const uint16_t httpPort = web.listen("127.0.0.1", 0, false);
    relay.start();
    std::thread ioThread([&] { io.run(); });

    std::printf("relay forwarding of %zu-byte frames, one direction, loopback, %.1f s each\n",
                kRelayFrameMaxSize, seconds);
    // A separate session per carrier means the UDP allocations are never bound over WebSocket.
    auto [udpSender, udpReceiver] = setUp(state);
    benchUdp(udpSender, udpReceiver, relayPort, seconds);
    auto [wsSender, wsReceiver] = setUp(state);
    benchWebSocket(wsSender, wsReceiver, httpPort, seconds);

    web.stop();
    work.reset();
    io.stop();
    ioThread.join();
    relay.stop();
    return 0;
}

// Port tunnel throughput and stream set-up on loopback, beside the transport it runs on, in the
// same run and over the same connection: a host-role and an operator-role Transport for a
// tunnels-only session through a real qb-broker (started as a child process), first moving 64 MiB
// one way on channel 3 as the transport's own figure (8 MiB messages, and 32 KiB messages, the
// tunnel's packet size), then the host's and the viewer's tunnel services over the same transports:
//  - one stream fetching 100 MiB (QB_TUNNEL_BENCH_MIB) from a server on the host's loopback;
//  - the median time from a new local connection at the viewer to the first byte of the
//    service's greeting (StreamOpen, the host's connect, StreamOpened, the greeting's data).
// Over the relay by UDP and the direct TCP and UDP paths (loopback candidates).
//
// usage: tunnel_bench      (QB_BENCH_ONLY="relay UDP" runs one case)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_client/broker_client.h"
#include "channel/managed_handshake.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "tcp_test_peers.h"
#include "transport/transport.h"
#include "tunnel/tunnel_service.h"
#include "viewer_api.h"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

// Decimal megabytes (1e6 bytes) are used for the printed rates, so this binary unit only sizes
// payloads: 64 MiB is 67,108,864 bytes.
constexpr size_t kMiB = 1024 * 1024;
// Each raw run sends at least this many bytes: eight messages of 8 MiB, or many more of the tunnel
// packet size.
constexpr size_t kRawBytes = 64 * kMiB;
// With 100 sorted connect times the reported median is the element at index 50.
constexpr int kConnects = 100;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- The broker and the transports (as transport_bench) ------------------------------------------

class BrokerChild {
public:
    // Forks and execs the broker with its stdout on a pipe, then blocks until the broker writes
    // its first line (or closes stdout) and parses that line as JSON holding the URLs and
    // certificate. If exec fails the child exits with 127 and the read ends at end of file.
    BrokerChild() {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const char* argv[] = {QB_BROKER_PATH,    "--listen", "127.0.0.1:0",
                                  "--test-controls", "--quiet",  nullptr};
            ::execv(QB_BROKER_PATH, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // Reading one byte at a time stops exactly at the first newline, so no later broker output
        // is consumed.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        start_ = parseJson(line);
    }
    // SIGTERM and then waitpid, so the child is reaped before the object is gone.
    ~BrokerChild() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(bool secure) const {
        return text(member(start_, secure ? "httpsUrl" : "httpUrl"), 256);
    }
    std::string certificatePem() const { return text(member(start_, "certificatePem"), 16384); }

private:
    pid_t pid_ = -1;
    Json start_;
};

// Members are destroyed in reverse order, so both transports go before the broker clients that
// their connects were given.
struct Pair {
    std::unique_ptr<BrokerClient> hostBroker;
    std::unique_ptr<BrokerClient> operatorBroker;
    std::shared_ptr<Transport> host;
    std::shared_ptr<Transport> operator_;
    // Bytes the operator side has taken in while no tunnel is attached.
    std::atomic<uint64_t> received{0};
    // Once set, channel-3 messages go to the tunnels instead of being counted.
    std::atomic<tunnel::TunnelService*> hostTunnel{nullptr};
    std::atomic<tunnel::TunnelService*> operatorTunnel{nullptr};
};

// Builds one session: the host takes a lease, a viewer request for capabilities 16 is approved
// with 16, the operator broker acts on the viewer token, both brokers get managed-auth contexts,
// and then both transports connect at once.
std::unique_ptr<Pair> connectPair(const BrokerChild& broker, const Identity& identity,
                                  const std::string& caFile, bool secure, uint32_t mode) {
    auto pair = std::make_unique<Pair>();
    const std::string base = broker.url(secure);
    // Each role has its own broker client, and both trust the broker's certificate from caFile.
    pair->hostBroker = std::make_unique<BrokerClient>(base, false);
    pair->operatorBroker = std::make_unique<BrokerClient>(base, false);
    pair->hostBroker->setExtraTrustAnchors(caFile);
    pair->operatorBroker->setExtraTrustAnchors(caFile);
    BrokerClient& host = *pair->hostBroker;
    const Json lease =
        host.request("/api/host-leases", "{\"publicKeyFingerprint\":\"" + identity.fingerprint() +
                                             "\",\"clientRateKey\":\"\"}");
    host.setLease(text(member(lease, "leaseId"), 256), text(member(lease, "leaseToken"), 256));
    // A lease lives 90 s and nothing here renews it; a lossy stream run takes longer, and the
    // broker ends the session (and its relay allocations) with the lease.
    BrokerClient(broker.url(false), false)
        .request("/api/test/leases/" + text(member(lease, "leaseId"), 256),
                 std::string("{\"expiresInMs\":3600000}"));
    // This viewer client lives only for the request; the operator side continues on operatorBroker
    // with the returned viewer token.
    BrokerClient viewer(base, false);
    viewer.setExtraTrustAnchors(caFile);
    const Json request =
        viewer.request("/api/viewer/requests",
                       "{\"hostLocator\":" + quoteJson(text(member(lease, "hostLocator"), 64)) +
                           ",\"requestedCapabilities\":16}");
    const Json decision =
        host.request("/api/host-requests/" + text(member(request, "requestId"), 256) + "/decision",
                     std::string("{\"approve\":true,\"approvedCapabilities\":16}"));
    const std::string sessionId = text(member(decision, "sessionId"), 256);
    viewer::actAsOperator(*pair->operatorBroker, text(member(request, "viewerToken"), 512));

    // The host context carries the identity key, a signer and an uppercase-hex SHA-256 of the
    // operator's exchange key; the operator context carries that exchange and the host's
    // fingerprint.
    const auto operatorExchange = Exchange::generate();
    auto hostContext = std::make_shared<ManagedAuthContext>();
    hostContext->hostIdentityPublicKey = identity.publicKeySpki();
    hostContext->operatorKeyCommitment = hexUpper(sha256(operatorExchange->publicKeySpki));
    // The signer holds identity by reference, so the identity must outlive this pair; main keeps
    // one for every case.
    hostContext->signer = [&identity](ByteView data) { return identity.sign(data); };
    auto operatorContext = std::make_shared<ManagedAuthContext>();
    operatorContext->exchange = operatorExchange;
    operatorContext->hostIdentityFingerprint = identity.fingerprint();
    host.managedAuth = hostContext;
    pair->operatorBroker->managedAuth = operatorContext;

    // Static, so the flag handed to both connects outlives them; nothing ever sets it.
    static const std::atomic<bool> never{false};
    // Modes 1 and 4 get false; of the cases main runs, only relay UDP (mode 4) does.
    const bool loopback = mode != 1 && mode != 4;
    Pair* raw = pair.get();
    // The operator connects on another thread while the host connects here, so both sides are in
    // the session together; the by-reference captures last because get() is reached before
    // returning, and if the host connect throws, the future's destructor still waits for this
    // task.
    auto operatorSide = std::async(std::launch::async, [&] {
        return Transport::connect(
            *raw->operatorBroker, sessionId, 16,
            [raw](uint8_t, ByteView message, uint64_t owed) {
                if (tunnel::TunnelService* t = raw->operatorTunnel.load()) {
                    t->receive(message, owed);
                    return;
                }
                raw->received += message.size();
                if (owed != 0)
                    raw->operator_->confirmDelivery(owed);
            },
            never, loopback, 2, mode);
    });
    // With no tunnel attached, messages reaching the host are dropped and not confirmed.
    pair->host = Transport::connect(
        host, sessionId, 16,
        [raw](uint8_t, ByteView message, uint64_t owed) {
            if (tunnel::TunnelService* t = raw->hostTunnel.load())
                t->receive(message, owed);
        },
        never, loopback, 1, mode);
    // Waits for the operator's connect and rethrows anything it threw.
    pair->operator_ = operatorSide.get();
    return pair;
}

// Carries tunnel packets on channel 3, the same channel the raw figure uses and that the Pair
// callbacks route to the tunnels.
class TransportLink final : public tunnel::TunnelLink {
public:
    explicit TransportLink(std::shared_ptr<Transport> transport)
        : transport_(std::move(transport)) {}
    bool usable() const override { return transport_->usable(); }
    void send(ByteView packet) override { transport_->send(packet, 3); }
    void confirm(uint64_t token) override { transport_->confirmDelivery(token); }

private:
    std::shared_ptr<Transport> transport_;
};

// Times only the host's send loop. Example: 67,108,864 bytes in 0.5 s gives 134.2 MB/s.
double rawThroughput(Pair& pair, size_t messageBytes) {
    const Bytes message(messageBytes, 0x33);
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kRawBytes; sent += messageBytes)
        pair.host->send(message, 3);
    return static_cast<double>(kRawBytes) / secondsSince(start) / 1e6;
}

struct TunnelFigures {
    double megabytesPerSecond = 0;
    double medianConnectMs = 0;
};

// The test server serves the whole body to a request while greet is false, then switches to
// writing one byte and reading until the peer closes, used for the connect timings.
TunnelFigures throughTunnel(Pair& pair, size_t fetchBytes) {
    const std::vector<uint8_t> body(fetchBytes, 0x61);
    std::atomic<bool> greet{false};
    testing::TcpTestServer server([&](int fd) {
        if (greet.load()) {
            testing::writeAll(fd, std::string("!"));
            testing::readAllText(fd);
            return;
        }
        testing::readHead(fd);
        testing::writeAll(fd, body.data(), body.size());
    });

    // The host grants consent for every port; the viewer opens streams to the server's port from a
    // listener on an ephemeral loopback port written into localPort.
    tunnel::TunnelOptions hostOptions;
    hostOptions.consent = [](uint16_t, const std::atomic<bool>&) { return true; };
    tunnel::TunnelService host(std::move(hostOptions));
    uint16_t localPort = 0;
    tunnel::TunnelOptions viewerOptions;
    viewerOptions.role = tunnel::TunnelRole::kOpening;
    viewerOptions.port = server.port();
    viewerOptions.listener = tunnel::listenOnLoopback(0, &localPort);
    tunnel::TunnelService viewer(std::move(viewerOptions));
    // The tunnels are attached before start, so the first tunnel packets on channel 3 already
    // reach them.
    pair.hostTunnel.store(&host);
    pair.operatorTunnel.store(&viewer);
    host.start(std::make_shared<TransportLink>(pair.host));
    viewer.start(std::make_shared<TransportLink>(pair.operator_));
    // Polls every millisecond with no time limit.
    while (!viewer.established())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TunnelFigures figures;
    const auto start = Clock::now();
    // The figure covers connecting, the request and the whole body until the server closes.
    const int fd = testing::connectLoopback(localPort);
    testing::writeAll(fd, std::string("GET / HTTP/1.0\r\n\r\n"));
    size_t got = 0;
    testing::readToEnd(fd, [&](const uint8_t*, size_t n) { got += n; });
    const double seconds = secondsSince(start);
    ::close(fd);
    // A short body throws, and main prints this case as failed.
    if (got != fetchBytes)
        throw std::runtime_error("short fetch: " + std::to_string(got) + " bytes");
    // Example: 104,857,600 bytes in 2.0 s gives 52.4 MB/s.
    figures.megabytesPerSecond = static_cast<double>(got) / seconds / 1e6;

    greet.store(true);
    std::vector<double> times;
    // Each time runs from the connect call to the first greeting byte through the tunnel.
    for (int i = 0; i < kConnects; ++i) {
        const auto t = Clock::now();
        const int c = testing::connectLoopback(localPort);
        char byte = 0;
        if (c < 0 || ::recv(c, &byte, 1, 0) != 1)
            throw std::runtime_error("no greeting");
        times.push_back(secondsSince(t) * 1000);
        ::close(c);
    }
    std::sort(times.begin(), times.end());
    figures.medianConnectMs = times[times.size() / 2];
    // The services stop and are detached before they go out of scope, so later messages are
    // counted or dropped again.
    viewer.stop();
    host.stop();
    pair.hostTunnel.store(nullptr);
    pair.operatorTunnel.store(nullptr);
    return figures;
}

}  // namespace

int main() {
    ::setenv("QUILLBEAM_DIRECT_INTERFACES", "lo", 1);
    // Read as decimal MiB, 100 when unset; "10" gives 10,485,760 bytes, and a value strtoull can't
    // parse gives 0.
    const char* mib = std::getenv("QB_TUNNEL_BENCH_MIB");
    const size_t fetchBytes = (mib ? std::strtoull(mib, nullptr, 10) : 100) * kMiB;
    // One broker serves every case and is stopped when main returns.
    BrokerChild broker;
    // mkstemp only reserves a unique name; the file is then rewritten with the broker's
    // certificate for both roles' trust anchors.
    char caPath[] = "/tmp/qb-bench-ca-XXXXXX";
    ::close(::mkstemp(caPath));
    std::ofstream(caPath) << broker.certificatePem();
    const Identity identity;
    struct Case {
        const char* name;
        bool secure;
        uint32_t mode;
    };
    // Must equal a case name exactly, such as "direct TCP".
    const char* only = std::getenv("QB_BENCH_ONLY");
    std::printf("%-12s %14s %15s %16s %9s %14s\n", "path", "raw 8 MiB msgs", "raw 32 KiB msgs",
                "tunnel 1 stream", "of raw", "new stream");
    // Only relay UDP is secure and so uses the broker's https URL.
    for (const Case& c :
         {Case{"relay UDP", true, 4}, Case{"direct TCP", false, 2}, Case{"direct UDP", false, 3}}) {
        if (only != nullptr && std::string(c.name) != only)
            continue;
        try {
            auto pair = connectPair(broker, identity, caPath, c.secure, c.mode);
            // The "of raw" column compares against this 8 MiB figure: 50 MB/s over 200 MB/s prints
            // 25%.
            const double raw = rawThroughput(*pair, 8 * kMiB);
            const double rawSmall = rawThroughput(*pair, tunnel::kMaxTunnelPacket);
            const TunnelFigures figures = throughTunnel(*pair, fetchBytes);
            std::printf("%-12s %9.1f MB/s %10.1f MB/s %11.1f MB/s %8.0f%% %11.2f ms\n", c.name, raw,
                        rawSmall, figures.megabytesPerSecond,
                        100.0 * figures.megabytesPerSecond / raw, figures.medianConnectMs);
        } catch (const std::exception& failure) {
            // A failing case prints its error and the loop goes on; its pair is destroyed during
            // unwinding.
            std::printf("%-12s failed: %s\n", c.name, failure.what());
        }
    }
    std::remove(caPath);
    return 0;
}

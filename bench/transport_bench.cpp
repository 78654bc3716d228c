// Transport throughput and latency on loopback, beside their floors:
//  - per envelope: AES-256-GCM of a 1,116-byte fragment with a reused key context (the floor),
//    sealing and opening a whole envelope, building a relay frame (HMAC);
//  - a host-role and an operator-role Transport through a real qb-broker (started as a child
//    process): one-way throughput of 64 MiB on channel 3 (eight 8 MiB messages) and the median
//    time of a 1 KiB send on channel 1 (one round trip: the send returns with the peer's
//    acknowledgement), over the relay by UDP, ws and wss, without loss and with 2% relay drop;
//  - over the broker's emulated wide-area link (20 ms each way, 50 Mbit/s, 0 or 1 % loss): 16 MiB
//    on channel 3 with 1 KiB sends on channel 1 timed while it runs;
//  - the legacy channels of the password-less direct mode beside them: a real direct listener on
//    loopback, discovered and attached over TLS, each side a legacy transport; the same 64 MiB on
//    channel 3, and the 1 KiB round trip as an echo on channel 1 (those channels acknowledge
//    nothing);
//  - the ceiling: the same 64 MiB over a bare TLS 1.3 connection on loopback (64 KiB writes).
//
// usage: transport_bench [rounds of the micro benchmarks, default 200000]
// QB_BENCH_ONLY="direct TCP,legacy channels" runs only the named cases (comma-separated).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_client/broker_client.h"
#include "channel/envelope.h"
#include "channel/managed_handshake.h"
#include "channel/relay_frame.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "direct/direct_client.h"
#include "direct/direct_listener.h"
#include "transport/legacy_channels.h"
#include "transport/segment.h"
#include "transport/transport.h"
#include "viewer_api.h"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kTransferBytes = 64 * kMiB;
constexpr size_t kMessageBytes = 8 * kMiB;
constexpr size_t kWideAreaBytes = 16 * kMiB;
constexpr int kRoundTrips = 200;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Micro benchmarks -------------------------------------------------------------------------

template <class F>
double nanosPerCall(size_t rounds, F&& f) {
    for (size_t i = 0; i < rounds / 10; ++i)
        f();
    const auto start = Clock::now();
    for (size_t i = 0; i < rounds; ++i)
        f();
    return secondsSince(start) * 1e9 / static_cast<double>(rounds);
}

void microBenchmarks(size_t rounds) {
    const Bytes key(32, 0x42);
    const Bytes fragment(1116, 0x5A);
    Segment s;
    s.type = SegmentType::Fragment;
    s.channel = 3;
    s.sequence = 1;
    s.count = 1;
    s.payload = fragment;
    const SecretBytes segment = buildSegment(s);

    AesGcmKey aes(key);
    Bytes out(fragment.size());
    uint8_t nonce[12] = {'Q', 'B', 'E', '2'};
    uint8_t tag[16];
    const uint8_t aad[64] = {};
    const double floor = nanosPerCall(rounds, [&] {
        aes.apply(true, ByteView(nonce, 12), fragment, ByteView(aad, sizeof aad), tag, out);
    });

    EnvelopeState sender(key, key, false, "bench-session-0123456789");
    const double seal = nanosPerCall(rounds, [&] { sealEnvelope(sender, 3, segment); });

    EnvelopeState receiver(key, key, false, "bench-session-0123456789");
    EnvelopeState source(key, key, false, "bench-session-0123456789");
    std::vector<Bytes> envelopes;
    envelopes.reserve(rounds + rounds / 10);
    for (size_t i = 0; i < rounds + rounds / 10; ++i)
        envelopes.push_back(sealEnvelope(source, 3, segment));
    size_t next = 0;
    const double open = nanosPerCall(rounds, [&] { openEnvelope(receiver, 3, envelopes[next++]); });

    RelayAllocation allocation(Bytes(16, 1), Bytes(32, 2));
    const Bytes envelope = envelopes.front();
    const double frame = nanosPerCall(rounds, [&] {
        if (allocation.relaySequence() > 0xFFFFFFFF)
            std::abort();
        buildRelayFrame(allocation, kRelayKindData, 3, 1, envelope);
    });
    const auto row = [](const char* what, double ns) {
        std::printf("  %-44s %8.2f us  %8.1f MB/s\n", what, ns / 1000, 1116 / ns * 1000);
    };
    std::printf("Per fragment of 1,116 bytes (%zu rounds):\n", rounds);
    row("AES-256-GCM, reused key context (floor)", floor);
    row("sealEnvelope (segment, AAD, AES-GCM)", seal);
    row("openEnvelope (checks, AES-GCM, tag)", open);
    row("buildRelayFrame (copy, HMAC-SHA-256)", frame);
}

// --- The broker ---------------------------------------------------------------------------------

class BrokerChild {
public:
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
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        start_ = parseJson(line);
    }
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

struct Pair {
    ~Pair() {
        // The receiving threads use what follows: they end first.
        if (host)
            host->close();
        if (operator_)
            operator_->close();
        operator_.reset();
        host.reset();
    }

    // The legacy channels' direct listener (it closes the channels when it stops).
    std::shared_ptr<NativeDirectHostListener> listener;
    std::unique_ptr<BrokerClient> hostBroker;
    std::unique_ptr<BrokerClient> operatorBroker;
    std::shared_ptr<Transport> host;
    std::shared_ptr<Transport> operator_;
    std::atomic<uint64_t> received{0};
    // Legacy channels: the operator echoes channel 1 (through this pointer to operator_, which its
    // receiving threads read while the owner thread may reset operator_), and the host counts the
    // echoes.
    std::atomic<Transport*> operatorEnd{nullptr};
    bool echoes = false;
    std::mutex echoMutex;
    std::condition_variable echoed;
    uint64_t echoCount = 0;  // echoMutex
    // From the approval to the first 1 KiB message on channel 1 acknowledged by the operator.
    double approvalToFirstMessageMs = 0;
    // Each side's connection phases: "phase:outcome@end" with the end in ms from the approval.
    std::string hostPhases;
    std::string operatorPhases;

    // Sends 1 KiB on channel 1 and returns once the peer has it: with its acknowledgement, or on
    // the legacy channels once the echo is back.
    void roundTrip(const Bytes& small) {
        uint64_t count = 0;
        {
            std::lock_guard lock(echoMutex);
            count = echoCount + 1;
        }
        host->send(small, 1);
        if (!echoes)
            return;
        std::unique_lock lock(echoMutex);
        if (!echoed.wait_for(lock, std::chrono::seconds(30), [&] { return echoCount >= count; }))
            throw std::runtime_error("no echo on channel 1");
    }
};

// The "connection_phase" events of `events` as "phase:outcome@end" (ms after `approvedUnixMs`).
std::string phaseTimeline(DiagnosticQueue& events, int64_t approvedUnixMs) {
    std::string out;
    char line[1024];
    uint32_t required = 0;
    while (events.nextLine(line, sizeof line, &required) && std::string_view(line) != "null") {
        const Json event = parseJson(line);
        if (text(member(event, "event"), 64) != "connection_phase")
            continue;
        const Json& fields = member(event, "fields");
        const int64_t end = integer(member(fields, "observed_unix_ms")) - approvedUnixMs;
        out += ' ';
        out += text(member(fields, "phase"), 64);
        out += ':';
        out += text(member(fields, "outcome"), 64);
        out += '@';
        out += std::to_string(end);
    }
    return out;
}

std::unique_ptr<Pair> connectPair(const BrokerChild& broker, const Identity& identity,
                                  const std::string& caFile, bool secure, uint32_t mode,
                                  uint32_t operatorMode) {
    auto pair = std::make_unique<Pair>();
    const std::string base = broker.url(secure);
    pair->hostBroker = std::make_unique<BrokerClient>(base, false);
    pair->operatorBroker = std::make_unique<BrokerClient>(base, false);
    pair->hostBroker->setExtraTrustAnchors(caFile);
    pair->operatorBroker->setExtraTrustAnchors(caFile);
    BrokerClient& host = *pair->hostBroker;
    // The broker holds one live lease per fingerprint, and each pair keeps its lease: every pair
    // registers under a fingerprint of its own (the session's handshake is signed with `identity`
    // all the same).
    const Json lease = host.request("/api/host-leases", "{\"publicKeyFingerprint\":\"" +
                                                            hexUpper(sha256(randomBytes(32))) +
                                                            "\",\"clientRateKey\":\"\"}");
    host.setLease(text(member(lease, "leaseId"), 256), text(member(lease, "leaseToken"), 256));
    // A lease lives 90 s and nothing here renews it; a lossy stream run takes longer, and the
    // broker ends the session (and its relay allocations) with the lease.
    BrokerClient(broker.url(false), false)
        .request("/api/test/leases/" + text(member(lease, "leaseId"), 256),
                 std::string("{\"expiresInMs\":3600000}"));
    BrokerClient viewer(base, false);
    viewer.setExtraTrustAnchors(caFile);
    const Json request =
        viewer.request("/api/viewer/requests",
                       "{\"hostLocator\":" + quoteJson(text(member(lease, "hostLocator"), 64)) +
                           ",\"requestedCapabilities\":15}");
    const Json decision =
        host.request("/api/host-requests/" + text(member(request, "requestId"), 256) + "/decision",
                     std::string("{\"approve\":true,\"approvedCapabilities\":15}"));
    const std::string sessionId = text(member(decision, "sessionId"), 256);
    viewer::actAsOperator(*pair->operatorBroker, text(member(request, "viewerToken"), 512));

    const auto operatorExchange = Exchange::generate();
    auto hostContext = std::make_shared<ManagedAuthContext>();
    hostContext->hostIdentityPublicKey = identity.publicKeySpki();
    hostContext->operatorKeyCommitment = hexUpper(sha256(operatorExchange->publicKeySpki));
    hostContext->signer = [&identity](ByteView data) { return identity.sign(data); };
    auto operatorContext = std::make_shared<ManagedAuthContext>();
    operatorContext->exchange = operatorExchange;
    operatorContext->hostIdentityFingerprint = identity.fingerprint();
    host.managedAuth = hostContext;
    pair->operatorBroker->managedAuth = operatorContext;

    static const std::atomic<bool> never{false};
    // The direct modes offer loopback candidates (and only those: see main).
    const bool loopback = mode != 1 && mode != 4;
    DiagnosticQueue hostEvents;
    DiagnosticQueue operatorEvents;
    const int64_t approvedUnixMs = unixMillisNow();
    const auto approved = Clock::now();
    Pair* raw = pair.get();
    auto operatorSide = std::async(std::launch::async, [&] {
        return Transport::connect(
            *raw->operatorBroker, sessionId, 15,
            [raw](uint8_t, ByteView message, uint64_t owed) {
                raw->received += message.size();
                if (owed != 0)
                    raw->operator_->confirmDelivery(owed);
            },
            never, loopback, 2, operatorMode, &operatorEvents);
    });
    pair->host = Transport::connect(
        host, sessionId, 15, [](uint8_t, ByteView, uint64_t) {}, never, loopback, 1, mode,
        &hostEvents);
    pair->operator_ = operatorSide.get();
    pair->roundTrip(Bytes(1024, 0x55));
    pair->approvalToFirstMessageMs = secondsSince(approved) * 1000;
    pair->hostPhases = phaseTimeline(hostEvents, approvedUnixMs);
    pair->operatorPhases = phaseTimeline(operatorEvents, approvedUnixMs);
    return pair;
}

// The legacy channels of the password-less direct mode, as the runtime and the viewer run them: a
// direct listener on 127.0.0.1, the viewer's discovery over TLS (the proof checked once), the
// session registered with its token for channels 1 and 3, the viewer attaching both (bound to the
// discovered certificate) while the host selects them, then a legacy transport on each side.
// approvalToFirstMessageMs runs from the discovery to the first echo on channel 1.
std::unique_ptr<Pair> connectLegacyPair() {
    static const std::atomic<bool> never{false};
    auto pair = std::make_unique<Pair>();
    pair->echoes = true;
    DirectListenerConfig config;
    config.port = 0;
    config.loopbackOnly = true;
    config.computerName = "BENCH";
    pair->listener = std::make_shared<NativeDirectHostListener>(std::move(config));
    NativeDirectHostListener& listener = *pair->listener;
    listener.setHostLocator("123-456-789");
    const auto started = Clock::now();
    const DiscoveredHost found =
        discoverDirectHost("127.0.0.1", listener.port(), never, monotonicMillis() + 8000);
    if (found.certificateFingerprint != listener.certificateFingerprint() ||
        !listener.consumeProof(found.record.proof))
        throw std::runtime_error("discovery answered wrongly");
    const std::string sessionId = "bench-legacy-session";
    const std::string token = hexUpper(randomBytes(32));
    const uint32_t capabilities = 1 | 8;  // the screen and the data channel: channels 1 and 3
    listener.registerSession(sessionId, token, capabilities);

    LegacySelection selection;
    selection.listener = &listener;
    selection.sessionId = sessionId;
    selection.deadlineMs = monotonicMillis() + LegacySelection::kBudgetMs;
    auto selecting = std::async(std::launch::async, [&] {
        return selectLegacyChannels(capabilities, never, selection);
    });
    LegacyStreams viewerStreams;
    for (const uint8_t channel : {1, 3}) {
        viewerStreams[channel] =
            attachDirectChannel("127.0.0.1", listener.port(), sessionId, token, channel,
                                found.certificateFingerprint, never, monotonicMillis() + 8000);
    }
    LegacyStreams hostStreams = selecting.get();
    Pair* raw = pair.get();
    pair->host = Transport::openLegacy(
        sessionId, 1, hostStreams, [raw](uint8_t channel, ByteView message, uint64_t) {
            if (channel != 1 || message.empty())
                return;
            std::lock_guard lock(raw->echoMutex);
            ++raw->echoCount;
            raw->echoed.notify_all();
        });
    pair->operator_ = Transport::openLegacy(
        sessionId, 2, viewerStreams, [raw](uint8_t channel, ByteView message, uint64_t owed) {
            if (message.empty())
                return;
            raw->received += message.size();
            Transport* end = raw->operatorEnd.load();
            if (channel == 1)
                end->send(message, 1);
            if (owed != 0)
                end->confirmDelivery(owed);
        });
    pair->operatorEnd = pair->operator_.get();
    pair->roundTrip(Bytes(1024, 0x55));
    pair->approvalToFirstMessageMs = secondsSince(started) * 1000;
    return pair;
}

void setRelayDrop(const BrokerChild& broker, int percent) {
    BrokerClient control(broker.url(false), false);
    control.request("/api/test/relay-faults",
                    "{\"carrier\":\"all\",\"dropPercent\":" + std::to_string(percent) + "}");
}

// The emulated wide-area link of every relayed frame in both directions (empty: none).
void setRelayLink(const BrokerChild& broker, const std::string& shape) {
    BrokerClient control(broker.url(false), false);
    control.request("/api/test/relay-link", shape.empty() ? std::string("{}") : shape);
}

struct Figures {
    double megabytesPerSecond = 0;
    double medianRoundTripMs = 0;
    // 1 KiB sends on channel 1 every 250 ms while the transfer runs (wide-area cases).
    double busyMedianMs = 0;
    double busyMaxMs = 0;
};

Figures measure(Pair& pair, size_t messageBytes, size_t transferBytes = kTransferBytes,
                bool probeWhileBusy = false) {
    const Bytes message(messageBytes, 0x33);
    std::atomic<bool> transferring{true};
    std::vector<double> busyTimes;
    std::thread prober;
    if (probeWhileBusy) {
        prober = std::thread([&] {
            const Bytes small(1024, 0x45);
            while (transferring.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const auto t = Clock::now();
                pair.roundTrip(small);
                busyTimes.push_back(secondsSince(t) * 1000);
            }
        });
    }
    const uint64_t before = pair.received.load();
    const auto start = Clock::now();
    try {
        for (size_t sent = 0; sent < transferBytes; sent += messageBytes)
            pair.host->send(message, 3);
        // A legacy send ends once the stream took the message: the clock stops when the operator
        // has all of it.
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (pair.received.load() - before < transferBytes) {
            if (Clock::now() >= giveUp)
                throw std::runtime_error("the operator did not receive everything");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } catch (...) {
        transferring = false;
        if (prober.joinable())
            prober.join();
        throw;
    }
    const double seconds = secondsSince(start);
    transferring = false;
    if (prober.joinable())
        prober.join();
    Figures figures;
    figures.megabytesPerSecond = static_cast<double>(transferBytes) / seconds / 1e6;
    if (!busyTimes.empty()) {
        std::sort(busyTimes.begin(), busyTimes.end());
        figures.busyMedianMs = busyTimes[busyTimes.size() / 2];
        figures.busyMaxMs = busyTimes.back();
    }
    const Bytes small(1024, 0x44);
    std::vector<double> times;
    const int roundTrips = transferBytes == kTransferBytes ? kRoundTrips : kRoundTrips / 10;
    for (int i = 0; i < roundTrips; ++i) {
        const auto t = Clock::now();
        pair.roundTrip(small);
        times.push_back(secondsSince(t) * 1000);
    }
    std::sort(times.begin(), times.end());
    figures.medianRoundTripMs = times[times.size() / 2];
    return figures;
}

// Each side's delivery metrics since the pair connected: envelopes and bytes, retransmissions,
// and per channel the window and round-trip estimate.
void printMetrics(const Pair& pair) {
    std::printf("    host metrics: %s\n    operator metrics: %s\n", pair.host->metricsLine().c_str(),
                pair.operator_->metricsLine().c_str());
}

// --- The TLS ceiling ----------------------------------------------------------------------------

double tlsCeiling() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, certificate);
        SSL_CTX_use_PrivateKey(context, key);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        std::vector<uint8_t> buffer(65536);
        size_t total = 0;
        while (total < kTransferBytes) {
            const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        const uint8_t done = 1;
        SSL_write(ssl, &done, 1);
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    const std::vector<uint8_t> chunk(65536, 0x55);
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kTransferBytes; sent += chunk.size())
        SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
    uint8_t done = 0;
    SSL_read(ssl, &done, 1);
    const double seconds = secondsSince(start);
    server.join();
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    ::close(listener);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return static_cast<double>(kTransferBytes) / seconds / 1e6;
}

// QB_BENCH_ONLY: the comma-separated names of the cases to run; unset: all.
bool selected(const char* name) {
    const char* only = std::getenv("QB_BENCH_ONLY");
    if (only == nullptr)
        return true;
    const std::string list = std::string(",") + only + ",";
    std::string wanted = ",";
    wanted += name;
    wanted += ",";
    return list.find(wanted) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    // Direct candidates from the loopback adapter only.
    ::setenv("QUILLBEAM_DIRECT_INTERFACES", "lo", 1);
    const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    microBenchmarks(rounds);

    BrokerChild broker;
    char caPath[] = "/tmp/qb-bench-ca-XXXXXX";
    ::close(::mkstemp(caPath));
    std::ofstream(caPath) << broker.certificatePem();
    const Identity identity;

    std::printf(
        "\nOne host-to-operator transfer of 64 MiB on channel 3 (eight 8 MiB messages), and\n"
        "the median of %d sends of 1 KiB on channel 1 (each returns with the peer's ack):\n",
        kRoundTrips);
    struct Case {
        const char* name;
        bool secure;
        uint32_t mode;
        int dropPercent;
        uint32_t operatorMode = mode;
    };
    for (const Case& c : {Case{"relay UDP", true, 4, 0}, Case{"relay UDP, 2% dropped", true, 4, 2},
                          Case{"relay ws", false, 1, 0}, Case{"relay ws, 2% dropped", false, 1, 2},
                          Case{"relay wss", true, 1, 0}, Case{"relay wss, 2% dropped", true, 1, 2},
                          Case{"direct UDP", false, 3, 0}, Case{"direct TCP", false, 2, 0},
                          Case{"race, direct UDP peer", false, 0, 0, 3}}) {
        if (!selected(c.name))
            continue;
        try {
            setRelayDrop(broker, 0);
            auto pair = connectPair(broker, identity, caPath, c.secure, c.mode, c.operatorMode);
            setRelayDrop(broker, c.dropPercent);
            // Lossy runs also move the 64 MiB as 1 MiB messages: a stream carrier recovers a
            // dropped frame only by timeout, one batch of 64 fragments at a time, and a receiver
            // drops an assembly older than 15 s.
            for (const size_t size : c.dropPercent == 0
                                         ? std::vector<size_t>{kMessageBytes}
                                         : std::vector<size_t>{kMessageBytes, kMiB}) {
                try {
                    const Figures figures = measure(*pair, size);
                    std::printf(
                        "  %-24s %2zu MiB msgs %8.1f MB/s   round trip %6.3f ms   "
                        "approval to first message %6.1f ms\n",
                        c.name, size / kMiB, figures.megabytesPerSecond, figures.medianRoundTripMs,
                        pair->approvalToFirstMessageMs);
                    std::printf("    host phases:%s\n    operator phases:%s\n",
                                pair->hostPhases.c_str(), pair->operatorPhases.c_str());
                    printMetrics(*pair);
                } catch (const std::exception& failure) {
                    std::printf("  %-24s %2zu MiB msgs failed: %s\n", c.name, size / kMiB,
                                failure.what());
                    pair = connectPair(broker, identity, caPath, c.secure, c.mode, c.operatorMode);
                }
            }
        } catch (const std::exception& failure) {
            std::printf("  %-24s failed: %s\n", c.name, failure.what());
        }
    }
    setRelayDrop(broker, 0);
    if (selected("legacy channels")) {
        try {
            auto pair = connectLegacyPair();
            const Figures figures = measure(*pair, kMessageBytes);
            std::printf(
                "  %-24s %2zu MiB msgs %8.1f MB/s   round trip %6.3f ms   "
                "discovery to first message %6.1f ms\n",
                "legacy channels", kMessageBytes / kMiB, figures.megabytesPerSecond,
                figures.medianRoundTripMs, pair->approvalToFirstMessageMs);
        } catch (const std::exception& failure) {
            std::printf("  %-24s failed: %s\n", "legacy channels", failure.what());
        }
    }

    // The wide-area link: 20 ms each way (40 ms round trip), a 50 Mbit/s cap, with and without
    // 1 % random loss in each direction, on every relayed frame.
    std::printf(
        "\nWide-area relay (20 ms one way, 50 Mbit/s cap, queue 100 ms): %zu MiB on channel 3\n"
        "as 8 MiB messages, the median of %d idle 1 KiB round trips, and 1 KiB sends on channel 1\n"
        "every 250 ms during the transfer (median / longest, send to acknowledgement):\n",
        kWideAreaBytes / kMiB, kRoundTrips / 10);
    struct WideCase {
        const char* name;
        bool secure;
        uint32_t mode;
        int lossPermille;
    };
    for (const WideCase& c :
         {WideCase{"wide UDP", true, 4, 0}, WideCase{"wide UDP, 1% loss", true, 4, 10},
          WideCase{"wide ws", false, 1, 0}, WideCase{"wide ws, 1% loss", false, 1, 10},
          WideCase{"wide wss", true, 1, 0}, WideCase{"wide wss, 1% loss", true, 1, 10}}) {
        if (!selected(c.name))
            continue;
        try {
            setRelayLink(broker, "");
            auto pair = connectPair(broker, identity, caPath, c.secure, c.mode, c.mode);
            setRelayLink(broker,
                         "{\"delayMs\":20,\"rateBytesPerSecond\":6250000,\"lossPermille\":" +
                             std::to_string(c.lossPermille) + "}");
            const Figures figures = measure(*pair, kMessageBytes, kWideAreaBytes, true);
            std::printf(
                "  %-24s %8.2f MB/s   round trip %6.1f ms   channel 1 while busy %6.1f / %6.1f "
                "ms\n",
                c.name, figures.megabytesPerSecond, figures.medianRoundTripMs, figures.busyMedianMs,
                figures.busyMaxMs);
            printMetrics(*pair);
        } catch (const std::exception& failure) {
            std::printf("  %-24s failed: %s\n", c.name, failure.what());
        }
    }
    setRelayLink(broker, "");
    if (selected("bare TLS"))
        std::printf("  %-24s %8.1f MB/s\n", "bare TLS 1.3 over TCP", tlsCeiling());
    std::remove(caPath);
    return 0;
}

// Port tunnels over the broker's relay: the host driven through its C control interface with a
// tunnels-only session, the reference viewer's tunnel forwarding local connections to a server on
// the host's loopback, and a raw viewer breaking the tunnel's rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "e2e_support.h"
#include "quillbeam/host.h"
#include "screen/xvfb_fixture.h"
#include "tcp_test_peers.h"
#include "temp_folder.h"
#include "tunnel/tunnel_errors.h"
#include "tunnel/tunnel_packet.h"
#include "viewer_session.h"
#include "viewer_tunnel.h"

// posix_spawnp passes the current environment on, so xdotool sees the DISPLAY that the consent
// fixture sets.
extern char** environ;

namespace qb {
namespace {

using namespace std::chrono_literals;
using e2e::sharedBroker;
using e2e::waitFor;
using testing::TcpTestServer;
using tunnel::TunnelType;
using viewer::ViewerOptions;
using viewer::ViewerSession;
using viewer::ViewerTunnel;

// The file the server sends: bytes of a fixed pseudo-random sequence.
void fillPattern(std::vector<uint8_t>& bytes, uint64_t seed) {
    // seed | 1 keeps the state non-zero, because a xorshift state of zero stays zero; seed 21
    // starts at 21 and seed 32 at 33. The 13, 7 and 17 shifts step a 64-bit xorshift, and each
    // byte takes bits 24 to 31 of the state, so a given seed always yields the same bytes for the
    // server and for the check.
    uint64_t x = seed | 1;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
}

// Incremental SHA-256 over OpenSSL's EVP interface. Add any number of chunks, then call hex once,
// since hex finalizes the digest.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static const char* kHex = "0123456789abcdef";
        std::string out;
        // Each digest byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5".
        // SHA-256's 32 bytes therefore give 64 characters.
        for (unsigned int i = 0; i < length; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// One-shot digest of a whole buffer: the expected value that fetched bodies are compared with.
std::string sha256Hex(const std::vector<uint8_t>& bytes) {
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());
    return sha.hex();
}

// Fetches the body the HTTP server sends (after its head) and returns its digest and size.
std::pair<std::string, size_t> fetch(uint16_t port) {
    // On a failed connect the returned "digest" is text that no hex hash equals, so the comparison
    // fails visibly.
    const int fd = testing::connectLoopback(port);
    if (fd < 0)
        return {"connect failed", 0};
    // An HTTP/1.0 request with no body. The answer's body is taken to run until readToEnd reaches
    // the end of the stream, not by its Content-Length.
    testing::writeAll(fd, std::string("GET /file HTTP/1.0\r\n\r\n"));
    Sha256 sha;
    size_t size = 0;
    std::string head;
    bool inBody = false;
    // Chunks are buffered until the blank line ending the head appears. The bytes after it in that
    // buffer are the start of the body and are hashed from there; later chunks go straight to the
    // hash. Example: if \r\n\r\n starts at 36 in a 140-byte buffer, body is 40 and 100 bytes are
    // hashed.
    testing::readToEnd(fd, [&](const uint8_t* p, size_t n) {
        if (!inBody) {
            head.append(reinterpret_cast<const char*>(p), n);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            inBody = true;
            const size_t body = end + 4;
            sha.add(reinterpret_cast<const uint8_t*>(head.data()) + body, head.size() - body);
            size += head.size() - body;
            return;
        }
        sha.add(p, n);
        size += n;
    });
    ::close(fd);
    return {sha.hex(), size};
}

// A server on the host's loopback that answers every request with `body`.
std::unique_ptr<TcpTestServer> httpServer(const std::vector<uint8_t>& body) {
    // body is captured by reference, so the vector must outlive the server. Each connection's
    // request head is read, a Content-Length head is written, and the body follows only if the
    // head was written.
    return std::make_unique<TcpTestServer>([&body](int fd) {
        testing::readHead(fd);
        const std::string head =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (testing::writeAll(fd, head))
            testing::writeAll(fd, body.data(), body.size());
    });
}

size_t fetchBytes() {
    // The full 100 MiB run is the benchmark's; here a size that shows the stream's flow control
    // many times over without holding up the sanitizer build.
    const char* mib = std::getenv("QB_TUNNEL_FETCH_MIB");
    // The value is in MiB: unset gives 8 << 20 = 8,388,608 bytes, and a value strtoull can't read
    // gives 0.
    return (mib ? std::strtoull(mib, nullptr, 10) : 8) << 20;
}

// Tests share one broker. Each test builds its own host, viewer session and tunnel through connect
// and clears them in TearDown, which some tests also call between cases.
class TunnelE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables are set before connect creates the host and are removed again in TearDown.
        broker_ = &sharedBroker();
        ::setenv("QUILLBEAM_SYNTHETIC_DISPLAYS", "1", 1);
        ::setenv("QUILLBEAM_TUNNELS_WITHOUT_ASKING", "1", 1);
    }

    // Closing the session first lets runner_'s run return so the join can end. The host is
    // destroyed last, and only if one was created. handle_ isn't cleared here, so callers that
    // reuse the fixture set it to 0 themselves.
    void TearDown() override {
        if (session_)
            session_->close();
        if (runner_.joinable())
            runner_.join();
        if (tunnel_)
            tunnel_->stop();
        session_.reset();
        tunnel_.reset();
        if (handle_ != 0) {
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
        }
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
        ::unsetenv("QUILLBEAM_TUNNELS_WITHOUT_ASKING");
    }

    HostStatus status() {
        HostStatus s{};
        // recordSize must be set before getHostStatus fills the record.
        s.recordSize = sizeof s;
        EXPECT_EQ(getHostStatus(handle_, &s), QB_STATUS_OK);
        return s;
    }

    // Every "tunnel_failure" reason the host reported so far.
    std::vector<std::string> tunnelFailures() {
        char buffer[8192];
        uint32_t required = 0;
        // Drains the host's event queue until a call fails or yields the text null. Each event is
        // taken only once, so reasons are kept in failures_ and every call returns all the reasons
        // seen so far.
        while (nextHostEvent(handle_, buffer, sizeof buffer, &required) == QB_STATUS_OK &&
               std::string(buffer) != "null") {
            const Json line = parseJson(buffer);
            if (text(member(line, "event"), 64) == "tunnel_failure")
                failures_.push_back(text(member(member(line, "fields"), "reason"), 128));
        }
        return failures_;
    }

    // A registered host offering tunnels, a tunnels-only viewer session approved and connected.
    // With `hostPort` the viewer's tunnel forwards to it; without, the test plays the tunnel
    // itself through raw packets (received into packets_).
    void connect(std::optional<uint16_t> hostPort) {
        // Waits for the registered state before reading the credentials the viewer will use.
        HostConfig config = e2e::hostConfig(broker_->httpUrl(), 31);
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(waitFor([&] { return status().state == QB_STATE_REGISTERED; }));
        HostCredentials credentials{};
        credentials.recordSize = sizeof credentials;
        ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);

        ViewerOptions options;
        options.brokerUrl = broker_->httpUrl();
        options.hostId = credentials.hostId;
        options.password = credentials.password;
        options.capabilities = 16;
        options.transportMode = 4;
        // The credentials record is zeroed once its id and password have been assigned to the
        // options.
        std::memset(&credentials, 0, sizeof credentials);
        if (hostPort) {
            tunnel_ = std::make_unique<ViewerTunnel>(
                0, *hostPort, [this](std::exception_ptr) { tunnelEnded_.store(true); });
            options.channel3Sink = tunnel_->sink();
        } else {
            // Raw mode keeps every message, the empty close marker included, and passes each
            // message's owed amount back through confirmData.
            options.channel3Sink = [this](ByteView message, uint64_t owed) {
                // The host closing the tunnel's channel ends the session.
                if (message.empty())
                    sessionEnded_.store(true);
                {
                    std::lock_guard lock(packetsMutex_);
                    packets_.emplace_back(message.begin(), message.end());
                }
                if (session_)
                    session_->confirmData(owed);
            };
        }
        session_ = std::make_unique<ViewerSession>(std::move(options));
        // requestAccess is waited on from its own thread while this thread waits for the consent
        // state and decides. If the host is never asked, closing the session is what lets the join
        // below return.
        std::thread asking([&] {
            try {
                session_->requestAccess();
            } catch (const viewer::ViewerFailure&) {
            }
        });
        // The request passes the password check and is put to the embedder, as any request in
        // normal mode.
        const bool asked = waitFor([&] { return status().state == QB_STATE_CONSENT; });
        if (asked) {
            const HostStatus pending = status();
            EXPECT_EQ(pending.requestedCapabilities, 16u);
            // Grants exactly the 16 requested, which the viewer must then report as granted.
            EXPECT_EQ(decideRequest(handle_, pending.requestToken, 16, 1), QB_STATUS_OK);
        } else {
            session_->close();
        }
        asking.join();
        ASSERT_TRUE(asked) << "the host was never asked";
        ASSERT_EQ(session_->grantedCapabilities(), 16u);
        // The session connects only after access is granted, and the tunnel starts on the
        // connected session.
        session_->connect();
        if (tunnel_)
            tunnel_->start(*session_);
        // The session's keep-alives and its end.
        runner_ = std::thread([this] {
            try {
                session_->run([](const viewer::ViewerEvent&) { return true; });
            } catch (const std::exception&) {
            }
            sessionEnded_.store(true);
        });
    }

    // Looks for a received packet of this type on this stream. Empty messages are the close marker
    // rather than packets, so they are skipped before parsing.
    bool hasPacket(TunnelType type, uint32_t stream) {
        std::lock_guard lock(packetsMutex_);
        for (const Bytes& bytes : packets_) {
            if (bytes.empty())
                continue;
            const tunnel::TunnelPacket p = tunnel::parseTunnelPacket(bytes);
            if (p.type == static_cast<uint8_t>(type) && p.stream == stream)
                return true;
        }
        return false;
    }

    broker::test::BrokerProcess* broker_ = nullptr;
    uint64_t handle_ = 0;
    std::unique_ptr<ViewerTunnel> tunnel_;
    std::unique_ptr<ViewerSession> session_;
    std::thread runner_;
    std::atomic<bool> tunnelEnded_{false};
    std::atomic<bool> sessionEnded_{false};
    // Guards packets_, which the sink fills from the session's side while the test thread reads
    // it.
    std::mutex packetsMutex_;
    std::vector<Bytes> packets_;
    std::vector<std::string> failures_;
};

TEST_F(TunnelE2E, FetchesAFileThroughTheRelayIntact) {
    // The whole pattern goes through the tunnel's local port. A matching size and SHA-256 show
    // that no byte was lost, reordered or changed.
    std::vector<uint8_t> body(fetchBytes());
    fillPattern(body, 21);
    const auto server = httpServer(body);
    connect(server->port());
    ASSERT_TRUE(waitFor([&] { return tunnel_->service().established(); }));
    const auto [digest, size] = fetch(tunnel_->localPort());
    EXPECT_EQ(size, body.size());
    EXPECT_EQ(digest, sha256Hex(body));
    EXPECT_GE(tunnel_->service().bytesToLocal(), body.size());
}

TEST_F(TunnelE2E, ThirtyTwoStreamsRunSideBySide) {
    // 256 << 10 = 262,144 bytes per client. Each client thread writes only its own digest slot, so
    // no lock is needed, and 32 accepted connections against 32 opened streams show one stream per
    // connection.
    std::vector<uint8_t> body(256 << 10);
    fillPattern(body, 32);
    const std::string expected = sha256Hex(body);
    const auto server = httpServer(body);
    connect(server->port());
    ASSERT_TRUE(waitFor([&] { return tunnel_->service().established(); }));
    std::vector<std::string> digests(32);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < digests.size(); ++i)
        clients.emplace_back([&, i] { digests[i] = fetch(tunnel_->localPort()).first; });
    for (std::thread& client : clients)
        client.join();
    for (const std::string& digest : digests)
        EXPECT_EQ(digest, expected);
    EXPECT_EQ(server->accepted(), 32);
    EXPECT_EQ(tunnel_->service().streamsOpened(), 32u);
}

// The client shuts its sending side and still reads the whole answer, which the service only
// sends once it has seen the client's end; the service then closes its side too.
TEST_F(TunnelE2E, HalfCloseCarriesTheAnswerAfterTheClientsEnd) {
    TcpTestServer echo([](int fd) {
        // readAllText returns only at the client's end of data, so the echo can't answer until the
        // half-close has crossed the tunnel.
        const std::string request = testing::readAllText(fd);
        testing::writeAll(fd, "got " + std::to_string(request.size()) + ":");
        testing::writeAll(fd, request);
    });
    connect(echo.port());
    ASSERT_TRUE(waitFor([&] { return tunnel_->service().established(); }));
    std::vector<uint8_t> request(1 << 20);
    fillPattern(request, 7);
    const int fd = testing::connectLoopback(tunnel_->localPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::writeAll(fd, request.data(), request.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const std::string answer = testing::readAllText(fd);
    ::close(fd);
    // For the 1 MiB request the prefix is "got 1048576:", 12 characters long, so the answer must
    // be 1,048,588 bytes.
    const std::string prefix = "got " + std::to_string(request.size()) + ":";
    ASSERT_EQ(answer.size(), prefix.size() + request.size());
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix);
    EXPECT_EQ(0, std::memcmp(answer.data() + prefix.size(), request.data(), request.size()));
    EXPECT_TRUE(waitFor([&] { return tunnel_->service().streams() == 0; }));
}

// Nothing listening: each connection is closed at once, the tunnel and the session stay.
TEST_F(TunnelE2E, APortWithNothingListeningClosesOnlyThatStream) {
    // Taking a port from a loopback listener and closing that listener at once leaves the port
    // with nothing listening.
    uint16_t closedPort = 0;
    ::close(tunnel::listenOnLoopback(0, &closedPort));
    connect(closedPort);
    ASSERT_TRUE(waitFor([&] { return tunnel_->service().established(); }));
    for (int i = 0; i < 3; ++i) {
        const int fd = testing::connectLoopback(tunnel_->localPort());
        ASSERT_GE(fd, 0);
        // Each local connection reads end-of-stream at once, with no data.
        EXPECT_EQ(testing::readAllText(fd), "");
        ::close(fd);
    }
    EXPECT_TRUE(waitFor([&] { return tunnel_->service().streams() == 0; }));
    EXPECT_FALSE(tunnelEnded_.load());
    EXPECT_FALSE(sessionEnded_.load());
    EXPECT_TRUE(session_->usable());
    // A refused local connection must not count as a tunnel failure.
    EXPECT_TRUE(tunnelFailures().empty());
}

// A viewer that breaks the flow control, or sends a packet beyond the largest, ends the tunnel
// and its session; the host names the reason.
TEST_F(TunnelE2E, CreditOverflowAndOversizedPacketsAreRefused) {
    TcpTestServer server([](int fd) { testing::readAllText(fd); });
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        const char* reason;
    };
    // The hello on stream 0 carries the server's port in two bytes, high byte first: port 40000
    // (0x9C40) gives 0x9C, 0x40.
    const Bytes helloPacket = tunnel::buildTunnelPacket(
        TunnelType::kHello, 0,
        Bytes{static_cast<uint8_t>(server.port() >> 8), static_cast<uint8_t>(server.port())});
    const Case cases[] = {
        {"ninth credit",
         {tunnel::buildTunnelPacket(TunnelType::kStreamOpen, 1),
          tunnel::buildTunnelPacket(TunnelType::kStreamCredit, 1)},
         tunnel::kTunnelCreditOverflow},
        {"oversized", {Bytes(tunnel::kMaxTunnelPacket + 1, 'Q')}, tunnel::kOversizedTunnelPacket},
    };
    // Each case needs a fresh host and session, because the refusal ends the session.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect(std::nullopt);
        session_->sendData(helloPacket);
        // The case's packets go out only after the host answers the hello with a ready packet on
        // stream 0.
        ASSERT_TRUE(waitFor([&] { return hasPacket(TunnelType::kReady, 0); }));
        for (const Bytes& p : c.packets) {
            try {
                session_->sendData(p);
            } catch (const viewer::ViewerFailure&) {
                break;  // the host may close the channel before the last one is taken
            }
        }
        EXPECT_TRUE(waitFor([&] { return sessionEnded_.load(); }));
        EXPECT_TRUE(waitFor([&] { return !tunnelFailures().empty(); }));
        EXPECT_EQ(tunnelFailures(), std::vector<std::string>{c.reason});
        // Manual TearDown and SetUp reset the fixture between cases. handle_ is zeroed so the
        // final TearDown doesn't destroy the same host twice.
        TearDown();
        handle_ = 0;
        failures_.clear();
        packets_.clear();
        sessionEnded_.store(false);
        SetUp();
    }
}

// Runs `args` (no shell) and returns its standard output, or nothing when it failed.
std::optional<std::string> run(std::vector<std::string> args) {
    int pipeFds[2];
    // The write end is duplicated onto the child's stdout, and that copy doesn't carry O_CLOEXEC.
    // The original descriptors close on exec, and posix_spawnp searches PATH for argv[0].
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    if (started)
        out = testing::readAllText(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    // Any failure gives nullopt instead of the output: the spawn, the wait, death by a signal, or
    // a non-zero exit status.
    if (!started || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// The question put on a real X display (Xvfb), answered by keystrokes as a user would.
class TunnelConsentE2E : public TunnelE2E {
protected:
    void SetUp() override {
        TunnelE2E::SetUp();
        ::unsetenv("QUILLBEAM_SYNTHETIC_DISPLAYS");
        ::unsetenv("QUILLBEAM_TUNNELS_WITHOUT_ASKING");
        // The two variables the base SetUp set are removed for these tests. GTEST_SKIP in SetUp
        // skips the test body when zenity, xdotool or Xvfb is missing.
        if (::access("/usr/bin/zenity", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "zenity or xdotool not installed";
        if (!xvfb_.start(800, 600))
            GTEST_SKIP() << "Xvfb not available";
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        // XDG_DATA_HOME points at a temporary folder holding Quillbeam/Languages, where each case
        // writes its language file.
        data_.mkdir("Quillbeam");
        data_.mkdir("Quillbeam/Languages");
    }
    void TearDown() override {
        // The base teardown runs first, so the host and session are gone before the display they
        // used stops.
        TunnelE2E::TearDown();
        ::unsetenv("XDG_DATA_HOME");
        xvfb_.stop();
    }

    // The dialog's window, once it is shown.
    std::string dialog(const std::string& title) {
        std::string window;
        // Polls xdotool's name search and keeps the first window id it prints; an empty result
        // means the wait ran out.
        waitFor([&] {
            const std::optional<std::string> found = run({"xdotool", "search", "--name", title});
            if (found && !found->empty())
                window = found->substr(0, found->find('\n'));
            return !window.empty();
        });
        return window;
    }

    test::XvfbServer xvfb_;
    testing::TempFolder data_;
};

TEST_F(TunnelConsentE2E, TheUserAllowsOrDeniesThePortInTheWindowsLanguage) {
    std::vector<uint8_t> body(64 << 10);
    fillPattern(body, 3);
    const auto server = httpServer(body);
    struct Case {
        const char* language;
        const char* title;
        const char* key;  // Return presses the default button (allow), Escape closes the dialog
        bool allowed;
    };
    // Return on the German dialog allows the port, and Escape on the English one denies it. In
    // both cases the tunnel must not be established until the key is pressed.
    for (const Case& c : {Case{"de", "Quillbeam-Tunnel", "Return", true},
                          Case{"en", "Quillbeam tunnel", "Escape", false}}) {
        SCOPED_TRACE(c.language);
        // The language file is written before connect, so the dialog that connect leads to uses
        // that language.
        data_.write("Quillbeam/Languages/native-quick.json",
                    std::string(R"({"language":")") + c.language + R"("})");
        connect(server->port());
        const std::string window = dialog(c.title);
        ASSERT_FALSE(window.empty())
            << "no dialog titled " << c.title << "; tunnel failures: "
            << (tunnelFailures().empty() ? "none" : tunnelFailures().front());
        EXPECT_FALSE(tunnel_->service().established());
        ASSERT_TRUE(run({"xdotool", "windowfocus", "--sync", window, "key", c.key}));
        if (c.allowed) {
            ASSERT_TRUE(waitFor([&] { return tunnel_->service().established(); }));
            EXPECT_EQ(fetch(tunnel_->localPort()).first, sha256Hex(body));
        } else {
            EXPECT_TRUE(waitFor([&] { return tunnelEnded_.load(); }));
            EXPECT_TRUE(waitFor([&] { return !tunnelFailures().empty(); }));
            // A denial ends the tunnel, and the host reports kTunnelAccessDenied as its only
            // failure.
            EXPECT_EQ(tunnelFailures(), std::vector<std::string>{tunnel::kTunnelAccessDenied});
            EXPECT_FALSE(tunnel_->service().established());
        }
        // The reset between the two cases also clears tunnelEnded_, because this test uses a real
        // viewer tunnel.
        TunnelE2E::TearDown();
        handle_ = 0;
        failures_.clear();
        sessionEnded_.store(false);
        tunnelEnded_.store(false);
    }
}

}  // namespace
}  // namespace qb

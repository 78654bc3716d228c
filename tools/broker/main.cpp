// qb-broker: the reference broker, relay and STUN service. Prints one JSON line with every bound
// address on stdout once it serves, logs JSON lines on stderr, and stops on SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "broker_log.h"
#include "broker_state.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "options.h"
#include "relay_udp.h"
#include "stun_service.h"
#include "tls_identity.h"
#include "web_server.h"

namespace {

using namespace qb::broker;
using qb::JsonWriter;
namespace net = boost::asio;

// Brackets an IPv6 literal: "::1" with 47800 gives "[::1]:47800".
std::string urlHostPort(const std::string& host, uint16_t port) {
    return formatHostPort(host, port);
}

// Writes `content` to a new file beside `path` and renames it over `path`: a link at `path` is
// replaced, never followed, and a reader never sees a half-written file.
void replaceFile(const std::string& path, const std::string& content) {
    // A path without a slash uses the current folder: "cert.pem" gets the temporary
    // "./.qb-broker-XXXXXX". The same folder keeps the rename on one filesystem.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary = folder + "/.qb-broker-XXXXXX";
    // mkostemp fills in the X's in place, creates the file exclusively and opens it close-on-exec.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    // mkostemp creates the file owner-only; the certificate is made readable by everyone, writable
    // by the owner.
    bool written = ::fchmod(fd, 0644) == 0;
    // Loops over partial writes and retries EINTR. A zero or failed write ends the loop as a
    // failure instead of spinning.
    for (size_t done = 0; written && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // The contents are flushed to disk before the rename makes them visible under path. Because
    // close comes before the test of written, the descriptor is closed even after a failed write.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    // On any failure the temporary file is removed and the file at path stays as it was.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

int serve(const Options& options) {
    setLogQuiet(options.quiet);
    // The thread count doubles as the io_context's concurrency hint.
    net::io_context io(options.threads);
    // Installed before anything else, so that a stop during start-up is never lost: it ends the
    // run as soon as the io_context runs.
    net::signal_set signals(io, SIGINT, SIGTERM);
    // Any delivered signal stops io, which makes every io.run call below return.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

    std::optional<TlsIdentity> identity;
    if (options.https.enabled) {
        if (!options.certificateFile.empty()) {
            // Given files are loaded; otherwise a self-signed identity is made for the enabled
            // HTTPS and HTTP hosts.
            identity.emplace(TlsIdentity::load(options.certificateFile, options.privateKeyFile));
        } else {
            std::vector<std::string> ips;
            for (const ListenAddress* a : {&options.https, &options.http}) {
                if (a->enabled)
                    ips.push_back(a->host);
            }
            identity.emplace(TlsIdentity::generate(ips));
        }
        if (!options.certificateOut.empty())
            replaceFile(options.certificateOut, identity->certificatePem());
    }

    BrokerState state(options.timing, options.limits, options.testControls);
    RelayDispatcher dispatcher(io);
    if (options.testControls) {
        // The emulator is wired in only with test controls; one shape is applied to both carriers
        // in both directions.
        state.setLinkEmulator(&dispatcher.link());
        dispatcher.link().configure(Carrier::Udp, -1, options.relayLink);
        dispatcher.link().configure(Carrier::WebSocket, -1, options.relayLink);
    }
    // A null identity means no TLS listener is set up.
    WebServer web(io, state, dispatcher, identity ? &*identity : nullptr, options.connections);
    UdpRelay relay(state, dispatcher);
    StunService stun(io);

    Advertised advertised;
    // The log gets the addresses; the start line also the certificate, so that clients can pin it.
    JsonWriter logged;
    JsonWriter start;
    start.str("event", "listening");
    // Keeps the log line and the start line in step for every address.
    auto both = [&](std::string_view key, const std::string& value) {
        logged.str(key, value);
        start.str(key, value);
    };
    if (options.https.enabled) {
        // listen returns the bound port, which differs from the requested one when port 0 asked
        // for an ephemeral port.
        const uint16_t port = web.listen(options.https.host, options.https.port, true);
        const std::string where = urlHostPort(options.https.host, port);
        advertised.secureWebSocketUrl = "wss://" + where + WebServer::kRelayPath;
        both("https", where);
        both("httpsUrl", "https://" + where + "/");
    }
    if (options.http.enabled) {
        const uint16_t port = web.listen(options.http.host, options.http.port, false);
        const std::string where = urlHostPort(options.http.host, port);
        advertised.webSocketUrl = "ws://" + where + WebServer::kRelayPath;
        both("http", where);
        both("httpUrl", "http://" + where + "/");
    }
    if (options.relayUdp.enabled) {
        const uint16_t port = relay.bind(options.relayUdp.host, options.relayUdp.port);
        const std::string where = urlHostPort(options.relayUdp.host, port);
        advertised.relayDatagramEndpoints.push_back("udp://" + where);
        both("relayUdp", where);
    }
    if (options.stunUdp.enabled) {
        const uint16_t port = stun.listenUdp(options.stunUdp.host, options.stunUdp.port);
        const std::string where = urlHostPort(options.stunUdp.host, port);
        advertised.stunDatagramEndpoints.push_back("udp://" + where);
        both("stunUdp", where);
    }
    if (options.stunTcp.enabled) {
        const uint16_t port = stun.listenTcp(options.stunTcp.host, options.stunTcp.port);
        const std::string where = urlHostPort(options.stunTcp.host, port);
        advertised.stunStreamEndpoints.push_back("tcp://" + where);
        both("stunTcp", where);
    }
    logged.flag("testControls", options.testControls);
    start.flag("testControls", options.testControls);
    // Logged before the certificate members are added, so the log line never carries the PEM.
    logEvent("started", logged.done());
    if (identity) {
        start.str("certificateSha256", identity->certificateSha256())
            .str("certificatePem", identity->certificatePem());
    }
    // Handed over only after every listener is bound, so the advertised URLs carry the real ports.
    state.setAdvertised(std::move(advertised));
    relay.start();

    // Expiry and the release of reorder-held frames.
    net::steady_timer sweepTimer(io);
    // Reschedules itself every 50 ms. An error, such as cancellation, ends the chain. The lambdas
    // capture locals by reference, which stay alive because io.run returns before serve does.
    std::function<void()> sweep = [&] {
        sweepTimer.expires_after(std::chrono::milliseconds(50));
        sweepTimer.async_wait([&](const boost::system::error_code& error) {
            if (error)
                return;
            RelayOutputs outputs;
            state.sweep(outputs);
            dispatcher.dispatch(outputs);
            sweep();
        });
    };
    sweep();

    // Printed after binding and before io runs, so a reader of this line can connect to every
    // address in it.
    const std::string startLine = start.done() + "\n";
    std::fwrite(startLine.data(), 1, startLine.size(), stdout);
    std::fflush(stdout);

    std::vector<std::thread> threads;
    // The calling thread is one of the I/O threads, so only threads-1 more are started.
    for (int i = 1; i < options.threads; ++i)
        threads.emplace_back([&] { io.run(); });
    io.run();
    for (std::thread& thread : threads)
        thread.join();
    // Stopped only after every io.run has returned.
    relay.stop();
    stun.stop();
    logEvent("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "qb-broker: " << error.what() << "\n" << usageText();
        return 2;
    }
    // Help wins over every other option, once all of them have parsed.
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    // The loopback check runs before serve binds anything; both refusals and bad options exit with
    // 2, a failure thrown by serve with 1.
    if (const std::string refusal = checkListenAddresses(options); !refusal.empty()) {
        logEvent("refused", JsonWriter().str("reason", refusal).done());
        std::cerr << "qb-broker: " << refusal << "\n";
        return 2;
    }
    try {
        return serve(options);
    } catch (const std::exception& error) {
        logEvent("failed", JsonWriter().str("reason", printableForLog(error.what())).done());
        return 1;
    }
}

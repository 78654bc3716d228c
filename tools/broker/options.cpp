/*
 * Turns the command line into Options. parseOptions walks argv once, a later option overriding an
 * earlier one, and hands addresses to parseListen, numbers to parseNumber, --limit to setLimit's
 * name table and --relay-link to parseLinkShape. It then checks the rules that span options.
 * checkListenAddresses is a separate step the caller runs afterwards to refuse non-loopback binds,
 * and formatHostPort renders an address for URLs and logs.
 */
#include "options.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace qb::broker {
namespace {

uint64_t parseNumber(std::string_view text, uint64_t max, const std::string& what) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Example: "65536" with max 65535 throws "invalid port: 65536"; so do "", "+1", "80x" and
    // "-1".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
        throw std::invalid_argument("invalid " + what + ": " + std::string(text));
    }
    return value;
}

// Only literals pass, so host names other than localhost are refused; nothing is resolved.
bool isNumericAddress(const std::string& host) {
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

ListenAddress parseListen(std::string_view text, const std::string& option) {
    // "none" disables the listener; host and port are then unused.
    if (text == "none")
        return ListenAddress{"", 0, false};
    std::string host;
    std::string_view port;
    // "[::1]:47800" gives host "::1" and port "47800". A bracket with no ":PORT" right after it
    // throws.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw std::invalid_argument(option + " expects HOST:PORT, [V6]:PORT or none");
        }
        // "[]:80" gives an empty host, which the numeric check below refuses.
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) {
            throw std::invalid_argument(option + " expects HOST:PORT, [V6]:PORT or none");
        }
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // Mapped to the IPv4 loopback before the numeric check, which would refuse the name.
    if (host == "localhost")
        host = "127.0.0.1";
    if (!isNumericAddress(host)) {
        throw std::invalid_argument(option + " needs a numeric address, not " + host);
    }
    // Port 0 is accepted and asks for an ephemeral port.
    return ListenAddress{host, static_cast<uint16_t>(parseNumber(port, 65535, "port")), true};
}

// "--limit NAME=N": the names README.md lists.
void setLimit(Options& options, std::string_view text) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw std::invalid_argument("--limit expects NAME=N");
    const std::string_view name = text.substr(0, equals);
    // Every limit is capped at one billion before the cast into its field.
    const uint64_t n = parseNumber(text.substr(equals + 1), 1'000'000'000, "--limit value");
    Limits& l = options.limits;
    ConnectionLimits& c = options.connections;
    // size and count copy n; each table entry binds one field by reference and writes it only when
    // its name matches.
    const auto size = [n](size_t& field) { field = static_cast<size_t>(n); };
    const auto count = [n](int64_t& field) { field = static_cast<int64_t>(n); };
    struct Entry {
        const char* name;
        std::function<void()> set;
    };
    const Entry entries[] = {
        {"leases", [&] { size(l.maxLeases); }},
        {"leases-per-source", [&] { size(l.maxLeasesPerSource); }},
        {"lease-burst", [&] { count(l.leaseRegistrations.burst); }},
        {"lease-per-minute", [&] { count(l.leaseRegistrations.perMinute); }},
        {"challenges-per-host", [&] { size(l.maxChallengesPerLease); }},
        {"challenges-per-source", [&] { size(l.maxChallengesPerSource); }},
        {"lookup-burst", [&] { count(l.lookups.burst); }},
        {"lookup-per-minute", [&] { count(l.lookups.perMinute); }},
        {"miss-burst", [&] { count(l.lookupMisses.burst); }},
        {"miss-per-minute", [&] { count(l.lookupMisses.perMinute); }},
        {"pending-per-host", [&] { size(l.maxPendingPerLease); }},
        {"pending-per-source-and-host", [&] { size(l.maxPendingPerSourceAndLease); }},
        {"pending-per-source", [&] { size(l.maxPendingPerSource); }},
        {"request-burst", [&] { count(l.viewerRequests.burst); }},
        {"request-per-minute", [&] { count(l.viewerRequests.perMinute); }},
        {"host-request-burst", [&] { count(l.viewerRequestsPerHost.burst); }},
        {"host-request-per-minute", [&] { count(l.viewerRequestsPerHost.perMinute); }},
        {"requests", [&] { size(l.maxRequests); }},
        {"request-records", [&] { size(l.maxRequestRecords); }},
        {"sessions", [&] { size(l.maxSessions); }},
        {"connections", [&] { size(c.connectionsPerListener); }},
        {"connections-per-source", [&] { size(c.connectionsPerSource); }},
        {"idle-ms", [&] { count(c.idleMs); }},
        {"first-request-ms", [&] { count(c.firstRequestUnderPressureMs); }},
        {"websockets", [&] { size(c.webSockets); }},
        {"websockets-per-source", [&] { size(c.webSocketsPerSource); }},
        {"relay-bind-ms", [&] { count(c.relayBindMs); }},
        {"relay-ping-ms", [&] { count(c.relayPingMs); }},
    };
    // Exact, case-sensitive match; a name outside the table throws.
    for (const Entry& entry : entries) {
        if (name == entry.name) {
            entry.set();
            return;
        }
    }
    throw std::invalid_argument("unknown limit " + std::string(name));
}

}  // namespace

const char* usageText() {
    return "usage: qb-broker [options]\n"
           "  --listen HOST:PORT     all listeners on HOST: HTTPS on PORT, HTTP on PORT+1, relay "
           "UDP\n"
           "                         on PORT+2, STUN UDP and TCP on PORT+3 (PORT 0: all "
           "ephemeral)\n"
           "  --https ADDR           HTTPS API and wss relay      (default 127.0.0.1:47800)\n"
           "  --http ADDR            plain HTTP API and ws relay  (default 127.0.0.1:47801)\n"
           "  --relay-udp ADDR       relay datagrams, also STUN   (default 127.0.0.1:47802)\n"
           "  --stun-udp ADDR        STUN binding over UDP        (default 127.0.0.1:47803)\n"
           "  --stun-tcp ADDR        STUN binding over TCP        (default 127.0.0.1:47803)\n"
           "                         ADDR is HOST:PORT, [V6]:PORT or none\n"
           "  --cert FILE --key FILE PEM certificate and key (default: self-signed, made at "
           "start)\n"
           "  --cert-out FILE        write the certificate in use (PEM) to FILE\n"
           "  --allow-external       allow binding addresses other than loopback\n"
           "  --test-controls        enable the /api/test/ endpoints\n"
           "  --relay-link SHAPE     with --test-controls: an emulated wide-area link for every\n"
           "                         relayed frame, e.g. delay=20,jitter=2,loss=10,rate=6250000\n"
           "                         (one-way ms, ms, permille, bytes/s; queue=BYTES optional)\n"
           "  --lease-seconds N      host lease lifetime (default 90)\n"
           "  --request-seconds N    viewer request lifetime (default 60)\n"
           "  --session-seconds N    session lifetime (default 14400)\n"
           "  --threads N            I/O threads (default 2)\n"
           "  --quiet                no per-request log lines\n"
           "  --limit NAME=N         change one limit or quota (see README.md)\n";
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // Moves i past the consumed value, so the outer loop skips it. A trailing option with no value
    // throws.
    auto value = [&](int& i, const std::string& option) -> std::string_view {
        if (i + 1 >= argc)
            throw std::invalid_argument(option + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Parsing continues after --help, so a later bad option still throws.
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--listen") {
            const ListenAddress base = parseListen(value(i, option), option);
            // "--listen none" has no address to derive the others from.
            if (!base.enabled)
                throw std::invalid_argument("--listen needs an address");
            // Highest base port for which PORT+3 still fits in 16 bits: 65532 + 3 = 65535.
            if (base.port > 65532)
                throw std::invalid_argument("--listen port too high");
            const auto at = [&](uint16_t offset) {
                return ListenAddress{base.host,
                                     static_cast<uint16_t>(base.port == 0 ? 0 : base.port + offset),
                                     true};
            };
            options.https = at(0);
            options.http = at(1);
            options.relayUdp = at(2);
            options.stunUdp = at(3);
            // UDP and TCP may share one port number.
            options.stunTcp = at(3);
        } else if (option == "--https") {
            options.https = parseListen(value(i, option), option);
        } else if (option == "--http") {
            options.http = parseListen(value(i, option), option);
        } else if (option == "--relay-udp") {
            options.relayUdp = parseListen(value(i, option), option);
        } else if (option == "--stun-udp") {
            options.stunUdp = parseListen(value(i, option), option);
        } else if (option == "--stun-tcp") {
            options.stunTcp = parseListen(value(i, option), option);
        } else if (option == "--cert") {
            options.certificateFile = value(i, option);
        } else if (option == "--key") {
            options.privateKeyFile = value(i, option);
        } else if (option == "--cert-out") {
            options.certificateOut = value(i, option);
        } else if (option == "--allow-external") {
            options.allowExternal = true;
        } else if (option == "--test-controls") {
            options.testControls = true;
        } else if (option == "--relay-link") {
            // Its need for --test-controls is checked after the loop, so the two flags may come in
            // either order.
            options.relayLink = parseLinkShape(value(i, option));
        } else if (option == "--quiet") {
            options.quiet = true;
        } else if (option == "--lease-seconds") {
            options.timing.leaseMs =
                static_cast<int64_t>(parseNumber(value(i, option), 86400, option)) * 1000;
        } else if (option == "--request-seconds") {
            options.timing.requestMs =
                static_cast<int64_t>(parseNumber(value(i, option), 86400, option)) * 1000;
        } else if (option == "--session-seconds") {
            options.timing.sessionMs =
                static_cast<int64_t>(parseNumber(value(i, option), 30 * 86400, option)) * 1000;
        } else if (option == "--limit") {
            setLimit(options, value(i, option));
        } else if (option == "--threads") {
            options.threads = static_cast<int>(parseNumber(value(i, option), 64, option));
            // 0 passes parseNumber but is refused here; the top is 64.
            if (options.threads < 1)
                throw std::invalid_argument("--threads must be at least 1");
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    // Either both files are given or neither is.
    if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
        throw std::invalid_argument("--cert and --key go together");
    }
    if (options.relayLink.shapes() && !options.testControls)
        throw std::invalid_argument("--relay-link needs --test-controls");
    if (options.timing.leaseMs <= 0 || options.timing.requestMs <= 0 ||
        options.timing.sessionMs <= 0) {
        throw std::invalid_argument("lifetimes must be at least one second");
    }
    return options;
}

bool isLoopbackLiteral(const std::string& host) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1)
        return bytes[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1)
        return false;
    static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (bytes == kLoopback6)
        return true;
    return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0 && bytes[12] == 127;
}

std::string checkListenAddresses(const Options& options) {
    // An empty result means every enabled address may be bound.
    if (options.allowExternal)
        return {};
    for (const ListenAddress* address :
         {&options.https, &options.http, &options.relayUdp, &options.stunUdp, &options.stunTcp}) {
        // Disabled listeners are skipped; the first offending host is named in the refusal.
        if (address->enabled && !isLoopbackLiteral(address->host)) {
            return "refusing to bind " + address->host +
                   ": not a loopback address (use --allow-external)";
        }
    }
    return {};
}

std::string formatHostPort(const std::string& host, uint16_t port) {
    // Any colon marks an IPv6 literal, which is bracketed so the port stays separable.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace qb::broker

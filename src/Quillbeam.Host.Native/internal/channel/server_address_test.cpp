/*
 * Table-driven gtest cases for the server address policy. They cover addresses that parse, with
 * their host, path, port and flags; addresses refused, with the exact message; and the loopback
 * and private-LAN classification of raw host strings.
 */
#include "channel/server_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

// Hosts come back as written (LOCALHOST keeps its case) with IPv6 brackets removed, and a missing
// port becomes the scheme's default.
TEST(ServerAddress, AcceptedAddresses) {
    struct Case {
        const char* url;
        bool allowPrivate;
        const char* host;
        const char* path;
        uint16_t port;
        bool secure;
    } cases[] = {
        {"https://broker.example", false, "broker.example", "/", 443, true},
        {"https://broker.example:8443/api/x", false, "broker.example", "/api/x", 8443, true},
        {"http://[::1]:8080", false, "::1", "/", 8080, false},
        {"http://127.5.0.1/", false, "127.5.0.1", "/", 80, false},
        {"http://LOCALHOST:1", false, "LOCALHOST", "/", 1, false},
        {"http://192.168.1.10:9", true, "192.168.1.10", "/", 9, false},
        {"http://172.31.0.1", true, "172.31.0.1", "/", 80, false},
        {"https://[fe80::1]:47800", false, "fe80::1", "/", 47800, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ServerAddress address = parseServerAddress(c.url, c.allowPrivate);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.path, c.path);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.secure, c.secure);
        EXPECT_EQ(address.allowPrivateLanTest, c.allowPrivate);
    }
}

// The long case is a 23-character prefix plus 2030 characters, 2053 in all, past the 2048 limit.
// ftp to loopback gets the HTTP message because only https and http pass the scheme rule.
TEST(ServerAddress, RefusedAddresses) {
    const std::string kHttpOnly = "HTTP requires loopback or explicit private LAN test opt-in";
    struct Case {
        std::string url;
        bool allowPrivate;
        std::string message;
    } cases[] = {
        {"http://192.168.1.10", false, kHttpOnly},
        {"http://broker.local", true, kHttpOnly},
        {"http://172.32.0.1", true, kHttpOnly},
        {"ftp://127.0.0.1", false, kHttpOnly},
        {"https://user@broker.example", false, "Invalid protocol data"},
        {"https://user:pw@broker.example", false, "Invalid protocol data"},
        {"https://broker.example/?a=1", false, "Invalid protocol data"},
        {"https://broker.example/#top", false, "Invalid protocol data"},
        {"https://broker.example/" + std::string(2030, 'a'), false, "Invalid protocol data"},
        {"not a url", false, "Invalid server address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            parseServerAddress(c.url, c.allowPrivate);
            // Reaching this line means the address was accepted, which must not happen for any
            // case here.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& failure) {
            // Only runtime_error and its subclasses are caught, and the message text is compared
            // exactly.
            EXPECT_EQ(failure.what(), c.message);
        }
    }
}

// "127.1" is not a dotted quad for inet_pton. "fd00::1" is not private because only IPv4 ranges
// count. A trailing space or a slash is a forbidden character.
TEST(ServerAddress, LoopbackAndPrivateLanRules) {
    struct Case {
        const char* host;
        bool loopback;
        bool privateLan;
    } cases[] = {
        {"localhost", true, true},       {"[::1]", true, true},
        {"::ffff:127.0.0.2", true, true}, {"127.255.255.254", true, true},
        {"10.1.2.3", false, true},       {"172.16.0.1", false, true},
        {"192.168.0.1", false, true},    {"192.169.0.1", false, false},
        {"::2", false, false},           {"fd00::1", false, false},
        {"127.0.0.1 ", false, false},    {"127.0.0.1/8", false, false},
        {"intranet", false, false},      {"", false, false},
        {"127.1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
        EXPECT_EQ(isPrivateLanHost(c.host), c.privateLan) << c.host;
    }
}

}  // namespace
}  // namespace qb

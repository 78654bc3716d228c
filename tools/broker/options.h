// The command line of qb-broker and the address policy it enforces before binding anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker_state.h"
#include "link_emulator.h"
#include "web_server.h"

namespace qb::broker {

// One listener: a numeric host and a port (0 for an ephemeral port); disabled with "none".
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
    bool enabled = true;
};

struct Options {
    ListenAddress https{"127.0.0.1", 47800, true};
    ListenAddress http{"127.0.0.1", 47801, true};
    ListenAddress relayUdp{"127.0.0.1", 47802, true};
    ListenAddress stunUdp{"127.0.0.1", 47803, true};
    ListenAddress stunTcp{"127.0.0.1", 47803, true};
    std::string certificateFile;
    std::string privateKeyFile;
    std::string certificateOut;
    bool allowExternal = false;
    bool testControls = false;
    LinkShape relayLink;  // every carrier and direction; only with the test controls
    bool quiet = false;
    int threads = 2;
    Timing timing;
    Limits limits;
    ConnectionLimits connections;
    bool help = false;
};

// Parses argv; throws std::invalid_argument with a message for the user on any mistake.
Options parseOptions(int argc, char** argv);

// The usage text.
const char* usageText();

// Empty when every enabled listener may be bound; otherwise the reason. Without allowExternal
// only loopback literals (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) are allowed.
std::string checkListenAddresses(const Options& options);

// Loopback literal test used by the policy.
bool isLoopbackLiteral(const std::string& host);

// "host:port" with IPv6 literals in brackets.
std::string formatHostPort(const std::string& host, uint16_t port);

}  // namespace qb::broker

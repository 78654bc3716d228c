// The one policy every server address passes (the broker and the relay WebSocket endpoints): secure
// schemes only, plain HTTP only to this machine or, with an explicit test permission, to a
// private-LAN address literal. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

struct ServerAddress {
    std::string host;  // as written; IPv6 literals without brackets
    std::string path;  // "/" when the address has none
    uint16_t port = 0;  // the explicit port, else the scheme's default
    bool secure = false;
    bool allowPrivateLanTest = false;
};

// Parses an "https://" or "http://" address (callers map wss/ws to https/http first). Failures:
// "Invalid protocol data" (too long, credentials, query, fragment, empty host), "Invalid server
// address" (the URL parser refuses it), "HTTP requires loopback or explicit private LAN test
// opt-in" (plain HTTP elsewhere, or any other scheme).
ServerAddress parseServerAddress(std::string_view url, bool allowPrivateLanTest);

// "localhost" or a literal address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104; brackets allowed.
bool isLoopbackHost(std::string_view host);
// Loopback, or an IPv4 literal in 10/8, 172.16/12 or 192.168/16. Host names never count.
bool isPrivateLanHost(std::string_view host);

// The host as it appears in a URL: IPv6 literals in brackets.
std::string urlHost(const std::string& host);

}  // namespace qb

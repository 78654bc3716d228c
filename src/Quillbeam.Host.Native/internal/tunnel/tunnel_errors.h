// The fixed failure texts of the port tunnel. Every one of them ends the tunnel, and with it the
// tunnels-only session; a failing local connection only closes its stream.
#pragma once

#include <cstring>
#include <exception>

namespace qb::tunnel {

inline constexpr const char* kInvalidTunnelPacket = "Invalid tunnel packet";
inline constexpr const char* kInvalidTunnelState = "Invalid tunnel state";
inline constexpr const char* kTunnelAccessDenied = "Tunnel access denied";
inline constexpr const char* kUnexpectedTunnelOpen = "Unexpected tunnel Open";
inline constexpr const char* kRepeatedTunnelStream = "Repeated tunnel stream";
inline constexpr const char* kUnexpectedTunnelOpened = "Unexpected tunnel Opened";
inline constexpr const char* kTunnelReceiveWindowExceeded = "Tunnel receive window exceeded";
inline constexpr const char* kTunnelCreditOverflow = "Tunnel credit overflow";
inline constexpr const char* kDuplicateTunnelFin = "Duplicate tunnel FIN";
inline constexpr const char* kInvalidTunnelDirection = "Invalid tunnel direction";
inline constexpr const char* kTunnelResponseQueueExceeded = "Tunnel response queue exceeded";
inline constexpr const char* kTunnelInputQueueExceeded = "Tunnel input queue exceeded";
inline constexpr const char* kOversizedTunnelPacket = "Oversized tunnel packet";
inline constexpr const char* kTunnelPeerTimeout = "Tunnel peer timeout";
inline constexpr const char* kTunnelConsentUnavailable = "Tunnel consent unavailable";
inline constexpr const char* kSocketUnavailable = "Socket unavailable";

// The fixed text of `failure` when it is one of the tunnel's (or "Invalid protocol data"), as a
// constant with static storage (diagnostic events keep the pointer); "other" otherwise.
inline const char* tunnelFailureText(std::exception_ptr failure) {
    static constexpr const char* kTexts[] = {
        kInvalidTunnelPacket,         kInvalidTunnelState,          kTunnelAccessDenied,
        kUnexpectedTunnelOpen,        kRepeatedTunnelStream,        kUnexpectedTunnelOpened,
        kTunnelReceiveWindowExceeded, kTunnelCreditOverflow,        kDuplicateTunnelFin,
        kInvalidTunnelDirection,      kTunnelResponseQueueExceeded, kTunnelInputQueueExceeded,
        kOversizedTunnelPacket,       kTunnelPeerTimeout,           kTunnelConsentUnavailable,
        kSocketUnavailable,           "Invalid protocol data"};
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        for (const char* text : kTexts) {
            if (std::strcmp(e.what(), text) == 0)
                return text;
        }
    } catch (...) {
    }
    return "other";
}

}  // namespace qb::tunnel

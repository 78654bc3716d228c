// The one table that maps the platform's error numbers onto the numbers the host reports in its
// events and failures: Winsock numbers for socket errors (10035 would block, 10060 timed out, ...)
// and the WinHTTP interruption set for the WebSocket client.
#pragma once

#include <cstdint>

namespace qb {

inline constexpr int32_t kErrorWouldBlock = 10035;
inline constexpr int32_t kErrorTimedOut = 10060;

// WinHTTP numbers of the interruption set: a failure with one of these may be retried elsewhere.
inline constexpr int32_t kHttpTimeout = 12002;
inline constexpr int32_t kHttpNameNotResolved = 12007;
inline constexpr int32_t kHttpOperationCancelled = 12017;
inline constexpr int32_t kHttpCannotConnect = 12029;
inline constexpr int32_t kHttpConnectionError = 12030;

// The Winsock number for an errno value; errno values without a counterpart are returned as they
// are.
int32_t socketErrorNumber(int errnoValue) noexcept;

// The WinHTTP number for an errno value met while connecting or talking to a WebSocket server:
// one of the interruption set where the error belongs there, else 12175 (a security or protocol
// failure).
int32_t httpErrorNumber(int errnoValue) noexcept;

// True for the five numbers of the interruption set.
bool isInterruption(int32_t httpError) noexcept;

}  // namespace qb

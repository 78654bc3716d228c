// The host's failure types. Each carries a fixed English message (never variable data) and typed
// numeric fields; everything else is a std::runtime_error with a fixed message, most often
// kInvalidProtocolData. Only the C control interface turns failures into status codes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillbeam {

// Every instance has the same message; only code distinguishes one failure from another.
class host_error : public std::runtime_error {
public:
    explicit host_error(int32_t code) : std::runtime_error("Quillbeam host operation failed"), code(code) {}
    int32_t code;
};

}  // namespace quillbeam

namespace qb {

// The exact what() text that tests compare against, so changing it changes every such failure.
inline constexpr const char* kInvalidProtocolData = "Invalid protocol data";

// Throws std::runtime_error("Invalid protocol data").
[[noreturn]] void throwInvalidProtocolData();

// Stored as plain int32 in HttpError::conflictKind, whose default 0 is None.
enum class ConflictKind : int32_t { None = 0, DeviceAlreadyOnline = 1, DeviceIdentityConflict = 2 };

class HttpError : public std::runtime_error {
public:
    // status and conflictKind are kept as given, while the message never varies.
    explicit HttpError(int32_t status, int32_t conflictKind = 0)
        : std::runtime_error("Server request rejected"), status(status), conflictKind(conflictKind) {}
    int32_t status;
    int32_t conflictKind;  // ConflictKind values
};

// Connectivity failures; the thrower sets the message.
class NativeConnectivityFailure : public std::runtime_error {
public:
    // NetworkError derives from this, so catching NativeConnectivityFailure also catches it.
    explicit NativeConnectivityFailure(const std::string& message) : std::runtime_error(message) {}
};

class NetworkError : public NativeConnectivityFailure {
public:
    NetworkError() : NativeConnectivityFailure("Server communication failed") {}
};

class BrokerResponseError : public std::runtime_error {
public:
    // Named code values a thrower may pass; the constructor accepts any int32.
    static constexpr int32_t kUnparsableBody = 13;
    static constexpr int32_t kInvalidServerResponse = 12152;
    explicit BrokerResponseError(int32_t code)
        : std::runtime_error("Incomplete or invalid server response"), code(code) {}
    int32_t code;
};

class ManagedAuthenticationError : public std::runtime_error {
public:
    explicit ManagedAuthenticationError(const std::string& message) : std::runtime_error(message) {}
};

class NativeChannelClosed : public std::runtime_error {
public:
    NativeChannelClosed() : std::runtime_error("Peer closed the message channel") {}
};

class NativeDatagramSendError : public std::runtime_error {
public:
    explicit NativeDatagramSendError(int32_t code)
        : std::runtime_error("Direct UDP send failed"), code(code) {}
    int32_t code;
};

class NativeDesktopUnavailable : public std::runtime_error {
public:
    NativeDesktopUnavailable(int32_t code, int32_t error)
        : std::runtime_error("Windows input desktop unavailable"), code(code), error(error) {}
    int32_t code;   // the step that failed
    int32_t error;  // the platform error number, 0 where there is none
};

class NativeInputBlocked : public std::runtime_error {
public:
    explicit NativeInputBlocked(int32_t code)
        : std::runtime_error("Windows rejected remote input"), code(code) {}
    int32_t code;
};

class NativeDxgiCaptureError : public std::runtime_error {
public:
    // Unlike most types here, the message comes from the thrower, alongside a numeric code.
    NativeDxgiCaptureError(const std::string& message, int32_t code)
        : std::runtime_error(message), code(code) {}
    int32_t code;
};

class GdiCaptureError : public std::runtime_error {
public:
    // code is the only variable data; the message is fixed.
    explicit GdiCaptureError(int32_t code) : std::runtime_error("GDI capture failed"), code(code) {}
    int32_t code;
};

class CaptureCancelled : public std::runtime_error {
public:
    CaptureCancelled() : std::runtime_error("Capture cancelled") {}
};

class SessionStatusUnavailable : public std::runtime_error {
public:
    SessionStatusUnavailable()
        : std::runtime_error("Server session status unavailable; update broker") {}
};

namespace prelogon {

class ProvisioningFailure : public std::runtime_error {
public:
    // Carries a step code and an error number, as DesktopBridgeFailure does with its own message.
    ProvisioningFailure(int32_t code, int32_t error)
        : std::runtime_error("Installed host configuration failed"), code(code), error(error) {}
    int32_t code;
    int32_t error;
};

class DesktopBridgeFailure : public std::runtime_error {
public:
    DesktopBridgeFailure(int32_t code, int32_t error)
        : std::runtime_error("Locked desktop bridge failed"), code(code), error(error) {}
    int32_t code;
    int32_t error;
};

}  // namespace prelogon
}  // namespace qb

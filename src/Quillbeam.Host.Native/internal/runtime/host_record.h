// The host record: what one host instance of the control interface owns and what its runtime
// thread works on.
//
// Locking: `lock` (the host lock) guards every non-atomic field below and the session list; it is
// never held across a broker call or a sleep. The atomics are read without it by the control
// interface, the runtime and the session threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics.h"
#include "core/secret.h"
#include "platform/platform.h"
#include "runtime/host_session.h"
#include "runtime/host_settings.h"

namespace qb {

inline constexpr uint32_t kCapabilityView = 1;
inline constexpr uint32_t kCapabilityControl = 2;
inline constexpr uint32_t kCapabilityClipboard = 4;
inline constexpr uint32_t kCapabilityFiles = 8;
inline constexpr uint32_t kCapabilityTunnels = 16;
inline constexpr uint32_t kKnownCapabilities = 31;

inline constexpr uint32_t kOptionAdaptiveStream = 1;
inline constexpr uint32_t kOptionDirectMode = 2;
inline constexpr uint32_t kOptionPrivateBroker = 4;

enum HostState : uint32_t {
    kStateIdle = 0,
    kStateStarting = 1,
    kStateRegistered = 2,
    kStateConsent = 3,
    kStateSessionSetup = 4,
    kStateSessionConnected = 5,
    kStateStopping = 6,
    kStateFailed = 7,
    kStateRecovering = 8,
};

struct HostRecord {
    // Fixed at creation.
    uint32_t capabilities = 0;
    bool adaptiveStream = false;
    bool directMode = false;
    bool privateBroker = false;
    std::string brokerAddress;
    HostSettings settings;
    // Chosen from the settings at creation; sessions borrow it. Declared before `sessions`, so the
    // sessions (joined by their destructors) go first.
    std::unique_ptr<Platform> platform;
    // What the runtime's cadence, the lease renewal and the sessions' loops wait on.
    Clock* clock = &systemClock();

    std::atomic<uint32_t> state{kStateIdle};
    std::atomic<uint32_t> error{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<int64_t> leaseExpiryUnixMs{0};
    std::atomic<int32_t> decision{0};  // 0 undecided, +1 approved, -1 denied
    std::atomic<bool> controlStopped{false};

    std::mutex lock;  // the host lock
    std::string hostId;
    SecretString password;
    bool pending = false;
    uint64_t requestToken = 0;
    uint32_t requestedCapabilities = 0;
    int64_t consentDeadlineUnixMs = 0;
    bool requestLoopBusy = false;
    bool hostActive = false;
    bool sessionActive = false;
    uint64_t sessionCounter = 0;
    std::vector<std::shared_ptr<HostSession>> sessions;
    // Published by the runtime from the active control session on every loop turn.
    uint32_t transportKind = 0;
    uint64_t sessionProgress = 0;
    uint64_t inputProgress = 0;

    DiagnosticQueue events;
    std::thread runtimeThread;  // started by startHost, joined by the next start or by destroy
};

}  // namespace qb

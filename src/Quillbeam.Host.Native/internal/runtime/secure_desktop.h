// A session's secure attention and locked-desktop bridge: the tracker that turns the viewer's
// Ctrl+Alt+Del requests into desktop service calls, and the bridge through which the session's
// screen and input paths reach the locked desktop while the user's desktop is locked.
//
// Threading: created, passed and ended by the session thread; request() comes from the
// transport's delivery thread (the tracker has its own lock). The compose functions hand wrappers
// to the capture and input workers, which share the LockedDesktop (see locked_desktop.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "input/input_injector.h"
#include "input/prelogon.h"
#include "screen/capture_services.h"

namespace qb {

class DiagnosticQueue;
class LockedDesktop;
class NativeHostSecureAttention;

struct SecureDesktopOptions {
    bool secureAttention = false;  // granted, with control
    bool bridge = false;           // the bridge negotiation granted the locked-desktop bridge
    uint64_t sessionNumber = 0;
    prelogon::ServiceEndpoints service;
    std::string sessionStateFile;       // see HostSettings
    DiagnosticQueue* events = nullptr;  // borrowed, outlives this object
};

class SessionSecureDesktop {
public:
    // Starts the tracker (its first probe runs on its own thread) and opens the bridge; a bridge
    // that cannot be opened is reported ("locked_desktop_bridge_open") and left out.
    explicit SessionSecureDesktop(SecureDesktopOptions options);
    ~SessionSecureDesktop();
    SessionSecureDesktop(const SessionSecureDesktop&) = delete;
    SessionSecureDesktop& operator=(const SessionSecureDesktop&) = delete;

    bool tracking() const { return tracker_ != nullptr; }
    bool bridged() const { return locked_ != nullptr; }
    // Delivery thread: a viewer's secure attention request; false when no tracker serves it.
    bool request(int64_t number);
    // Wrappers over the platform's capture services and injector (unchanged without a bridge).
    std::unique_ptr<CaptureServices> composeCapture(std::unique_ptr<CaptureServices> normal);
    std::unique_ptr<InputInjector> composeInput(std::unique_ptr<InputInjector> normal);

    // One pass of the session loop: follows the lock state (true when the bridge now starts or
    // stops serving: the caller restarts capture and lets go of input), reports the tracker's
    // progress with `framesSent` and hands its records to `send`. Throws DesktopBridgeFailure
    // when the bridge reported the end of the session (codes 44 and 46).
    bool pass(uint64_t framesSent, const std::function<void(ByteView)>& send);
    // Closes the tracker (its last records go to `send`) and finishes the bridge.
    void end(const std::function<void(ByteView)>& send) noexcept;

private:
    void sendRecords(const std::function<void(ByteView)>& send);

    SecureDesktopOptions options_;
    std::unique_ptr<NativeHostSecureAttention> tracker_;
    std::shared_ptr<LockedDesktop> locked_;
    bool lockedState_ = false;
    // The frames sent by the last pass, plus one: the tracker's progress counter.
    std::atomic<uint64_t> framesSeen_{1};
    uint64_t nextLockCheckMs_ = 0;
};

}  // namespace qb

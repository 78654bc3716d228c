// The locked desktop as the session serves it: while the user's desktop is locked, the session's
// capture and input reach the locked desktop through the desktop service's bridge. LockedDesktop
// holds the session's bridge client and whether the bridge serves now; the capture services and
// the injector below wrap the platform's own and route to the bridge while it serves, so frames
// and input keep going through the session's one screen path and one input path.
//
// Threading: LockedDesktop is shared by the session thread (setServing), the capture worker and
// the input worker; the bridge client serialises their requests, mutex_ guards the picture size.
// Each wrapper is used by its one worker thread, like the object it wraps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "input/input_injector.h"
#include "input/prelogon.h"
#include "screen/capture_services.h"

namespace qb {

class LockedDesktop {
public:
    explicit LockedDesktop(std::shared_ptr<prelogon::DesktopBridgeClient> client);

    // The locked display's picture; remembers its size.
    prelogon::BridgePicture capture();
    // The locked display's rectangle (0, 0, width, height); captures once while it is unknown.
    DisplayRect rect();
    void sendInput(ByteView record);
    bool serving() const { return serving_.load(); }
    void setServing(bool serving) { serving_.store(serving); }
    prelogon::DesktopBridgeClient& client() { return *client_; }
    // The code and error of the last DesktopBridgeFailure a request raised (0: none).
    int32_t failureCode() const { return failureCode_.load(); }
    int32_t failureError() const { return failureError_.load(); }

private:
    std::shared_ptr<prelogon::DesktopBridgeClient> client_;
    // Runs a request, noting a DesktopBridgeFailure before it propagates.
    template <class Request>
    auto noting(Request request) -> decltype(request());

    std::atomic<bool> serving_{false};
    std::atomic<int32_t> failureCode_{0};
    std::atomic<int32_t> failureError_{0};
    std::mutex mutex_;
    uint32_t width_ = 0;  // guarded by mutex_
    uint32_t height_ = 0;
};

// The platform's capture services, with frames of the locked desktop while the bridge serves.
// The display keeps its name; its rectangle is the locked display's.
std::unique_ptr<CaptureServices> composeLockedDesktopCapture(
    std::unique_ptr<CaptureServices> normal, std::shared_ptr<LockedDesktop> locked);

// The platform's injector, with input to the locked desktop while the bridge serves: each packet
// goes where lookUp() found the bridge serving, as input records of its own numbering.
std::unique_ptr<InputInjector> composeLockedDesktopInput(std::unique_ptr<InputInjector> normal,
                                                         std::shared_ptr<LockedDesktop> locked);

}  // namespace qb

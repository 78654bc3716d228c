/*
 * Holds one session's secure-attention tracker and locked-desktop bridge: both are built once from
 * the options, then driven by the session loop. The constructor gives the tracker a service-call
 * lambda and a reader of `framesSeen_`, and opens the bridge; an open failure is posted and the
 * bridge is left null. `pass()` checks the lock state at most every 250 ms and switches the
 * bridge's serving flag. It throws on the bridge's session-ending codes, then feeds the tracker's
 * progress and forwards its records. `end()`, also run by the destructor, flushes the tracker and
 * takes the bridge down.
 */
#include "runtime/secure_desktop.h"

#include <atomic>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "input/locked_desktop.h"
#include "input/native_desktop_api.h"
#include "input/secure_attention.h"

namespace qb {
namespace {

// The lock state is read from a file: often enough to follow a switch within a quarter second.
constexpr uint64_t kLockCheckMs = 250;
// The bridge's failure codes that end the session.
constexpr int32_t kBridgeSessionEnded = 44;
constexpr int32_t kBridgeDesktopGone = 46;

}  // namespace

SessionSecureDesktop::SessionSecureDesktop(SecureDesktopOptions options)
    : options_(std::move(options)) {
    DiagnosticQueue* events = options_.events;
    if (options_.secureAttention) {
        // No desktop of the host's own ever needs the secure desktop's access: the service acts.
        if (events)
            events->post("secure_desktop_probe", 0, 0);
        const prelogon::ServiceEndpoints service = options_.service;
        // Captures the endpoints and the borrowed queue pointer by value, not `this`. Each call
        // posts how far the service request got (`stage`), then posts its result with a flag that
        // is 1 only for mode 1.
        auto call = [service, events](uint8_t mode, const std::atomic<bool>& cancel) {
            uint32_t stage = 0;
            const uint8_t result = prelogon::requestSecureAttention(mode, cancel, stage, service);
            if (events) {
                events->post("secure_service_stage", stage, 0);
                events->post("secure_service_result", result, mode == 1 ? 1 : 0);
            }
            return result;
        };
        tracker_ = std::make_unique<NativeHostSecureAttention>(
            std::move(call), [this] { return framesSeen_.load(); }, true);
    }
    if (options_.bridge) {
        // A cancel flag that stays false, so nothing here can abort the bridge open.
        const std::atomic<bool> never{false};
        try {
            locked_ = std::make_shared<LockedDesktop>(
                prelogon::openBridge(false, prelogon::randomBridgeValue() | 1, 1,
                                     options_.sessionNumber, options_.service, never));
            if (events)
                events->post("locked_desktop_bridge_open", 1, 0);
        } catch (const prelogon::DesktopBridgeFailure& failure) {
            if (events)
                events->post("locked_desktop_bridge_open", static_cast<uint32_t>(failure.code),
                             static_cast<uint32_t>(failure.error));
        } catch (const std::exception&) {
            // Any other exception is reported with code 0 in place of a bridge failure code.
            if (events)
                events->post("locked_desktop_bridge_open", 0, 13);
        }
    }
}

SessionSecureDesktop::~SessionSecureDesktop() {
    // The sink throws the tracker's last records away. Because `end()` is noexcept, destruction
    // cannot throw.
    end([](ByteView) {});
}

bool SessionSecureDesktop::request(int64_t number) {
    if (!tracker_)
        return false;
    tracker_->request(number);
    return true;
}

std::unique_ptr<CaptureServices> SessionSecureDesktop::composeCapture(
    std::unique_ptr<CaptureServices> normal) {
    if (!locked_)
        return normal;
    return composeLockedDesktopCapture(std::move(normal), locked_);
}

std::unique_ptr<InputInjector> SessionSecureDesktop::composeInput(
    std::unique_ptr<InputInjector> normal) {
    // A null injector is returned as is and is not wrapped.
    if (!locked_ || !normal)
        return normal;
    return composeLockedDesktopInput(std::move(normal), locked_);
}

bool SessionSecureDesktop::pass(uint64_t framesSent, const std::function<void(ByteView)>& send) {
    bool flipped = false;
    const uint64_t now = monotonicMillis();
    // `nextLockCheckMs_` starts at 0, so the first pass always checks. A check at 1000 ms pushes
    // the next one to 1250 ms.
    if (now >= nextLockCheckMs_) {
        nextLockCheckMs_ = now + kLockCheckMs;
        // The session counts as locked whenever the input desktop read through the session state
        // file is not the default one.
        const bool lockedNow = !isInputDesktopDefault(options_.sessionStateFile);
        if (lockedNow != lockedState_) {
            lockedState_ = lockedNow;
            // `lockedState_` follows the lock even without a bridge, because the tracker uses it.
            // `flipped` is set only when a bridge changes its serving.
            if (locked_) {
                locked_->setServing(lockedNow);
                flipped = true;
                if (options_.events)
                    options_.events->post("locked_desktop_bridge_serving", lockedNow ? 1 : 0, 0);
            }
        }
    }
    if (locked_) {
        const int32_t code = locked_->failureCode();
        // Only these two codes end the session here. Any other failure code is ignored by this
        // pass.
        if (code == kBridgeSessionEnded || code == kBridgeDesktopGone)
            throw prelogon::DesktopBridgeFailure(code, locked_->failureError());
    }
    if (tracker_) {
        // A request completes once a frame has gone out after its acceptance while the locked
        // desktop (the service's action) is what the session shows.
        const uint64_t counter = framesSent + 1;
        framesSeen_.store(counter);
        tracker_->progress(lockedState_, counter, counter, locked_ && locked_->serving());
        sendRecords(send);
    }
    return flipped;
}

void SessionSecureDesktop::sendRecords(const std::function<void(ByteView)>& send) {
    for (const SecureAttentionRecord& record : tracker_->drain())
        send(buildSecureAttentionRecord(record));
}

void SessionSecureDesktop::end(const std::function<void(ByteView)>& send) noexcept {
    if (tracker_) {
        // Closing comes before draining, so records produced by the close are sent too.
        tracker_->close();
        try {
            sendRecords(send);
        } catch (...) {
            // The viewer is gone already.
        }
    }
    if (locked_) {
        locked_->setServing(false);
        try {
            // `cancel()` runs whether or not `finish()` threw. The reset makes `bridged()` false,
            // so a second `end()` skips this block.
            locked_->client().finish();
        } catch (...) {
            // The service ends the bridge with the connection anyway.
        }
        locked_->client().cancel();
        locked_.reset();
    }
}

}  // namespace qb

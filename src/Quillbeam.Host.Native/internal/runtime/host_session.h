// One approved viewer session. The runtime creates it, adds it to the host's session list, starts
// its thread and reaps it once it has ended.
//
// The session thread opens the encrypted transport to the viewer, serves the channels its
// capabilities call for (the screen channel, input, the data channel: clipboard, files; the runtime
// grants nothing else until it is served), keeps the transport alive and on its end tells the
// broker, records why it ended and reports it. A second thread, the authority monitor, follows the
// broker's view of the session: narrowed capabilities are revoked (once each, confirmed to the
// broker), an expired session or an inactive transport ends it.
//
// Threads: the runtime thread creates, starts and reaps; the control interface and the runtime set
// the atomic flags; the session thread runs the body; the monitor thread follows the authority;
// the transport's delivery thread routes viewer messages (channelFailure_ and the queued
// secure-attention answers under mutex_).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "broker_client/broker_client.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "runtime/host_settings.h"

namespace qb {

class ConfirmedChannelSource;
class Input;
class Platform;
class Transport;
class ScreenService;
class SessionSecureDesktop;
namespace data {
class DataSession;
class DataLink;
}  // namespace data
namespace media {
class MediaWriter;
class MediaRequestSlot;
}  // namespace media
namespace tunnel {
class TunnelService;
}  // namespace tunnel

// The capabilities a session serves, and so the only ones the runtime grants: view (the screen
// channel), control (the input channel), clipboard (the data channel's clipboard, whose text also
// carries the viewer's screenshot and recording commands), files (its file manager and transfers)
// and tunnels (channel 3 of a tunnels-only session).
inline constexpr uint32_t kServedCapabilities = 1 | 2 | 4 | 8 | 16;

inline constexpr const char* kTextInputNotNegotiated = "Text input was not negotiated";
inline constexpr const char* kUnexpectedControlPayload = "Unexpected control transport payload";

// The options the decision response granted (read only when offered).
struct GrantedOptions {
    bool screenSettings = false;
    bool qbs5Resize = false;
    bool textInput = false;
    bool secureAttention = false;
    bool secureDesktopBridge = false;
    bool displaySwitch = false;
    bool qbs5Video = false;
};

struct HostSessionParams {
    uint64_t number = 0;
    uint32_t capabilities = 0;
    std::string sessionId;
    int64_t expiryUnixMs = 0;
    GrantedOptions options;
    HostSettings settings;
    // Borrowed: the host's platform. The host record owns it and joins every session before it
    // goes away.
    Platform* platform = nullptr;
    // Borrowed: what the session's loop, reachability checks and authority monitor wait on.
    Clock* clock = &systemClock();
    // The session was approved through the direct LAN listener with a session token. Without a
    // managed authentication context in its broker client it then runs over the confirmed IP
    // channels the viewer attaches to `directChannels` (the listener), which the session lets go
    // once it has taken them.
    bool approvedThroughDirectListener = false;
    std::shared_ptr<ConfirmedChannelSource> directChannels;
};

// End states the session records (the high half of the end record).
inline constexpr uint32_t kEndAuthorityExpired = 3;
inline constexpr uint32_t kEndTransportInactive = 4;
inline constexpr uint32_t kEndFailed = 9;
inline constexpr uint32_t kEndEscaped = 10;

class HostSession {
public:
    // Session state values read by the runtime.
    static constexpr uint32_t kStateServing = 5;
    static constexpr uint32_t kStateFinished = 6;

    HostSession(HostSessionParams params, BrokerClient broker, DiagnosticQueue& events);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    void start();
    // Asks the session to end. Its end closes the screen channel, so the viewer learns of it at
    // once.
    void requestStop();
    // Waits for the session thread.
    void join();

    uint32_t capabilities() const { return params_.capabilities; }
    const std::string& sessionId() const { return params_.sessionId; }
    // The session is ending or has ended: it serves nothing more. Its thread may still be tearing
    // down (telling the broker, closing the transport) until finished().
    bool ended() const { return ended_.load(); }
    // The session thread has done everything, so join() returns at once.
    bool finished() const { return finished_.load(); }
    bool connected() const { return state_.load() == kStateServing; }
    uint32_t state() const { return state_.load(); }
    // The end record: state in the high 32 bits, detail in the low; the first writer wins.
    bool recordEnd(uint32_t state, uint32_t detail);
    uint64_t endRecord() const { return endRecord_.load(); }
    // The session's transport once it is up (null before and after).
    std::shared_ptr<Transport> transport() const;
    // The input path's progress: channel-2 messages handled, and the highest input sequence
    // applied.
    uint64_t sessionProgress() const { return sessionProgress_.load(); }
    uint64_t inputProgress() const { return inputProgress_.load(); }
    // The session was granted the locked-desktop bridge and has not ended.
    bool bridged() const { return params_.options.secureDesktopBridge && !ended_.load(); }

    std::atomic<bool> revokeControl{false};
    std::atomic<bool> revokeData{false};
    std::atomic<int64_t> expiryUnixMs;

private:
    void threadBody();
    void run();
    void mainLoop();
    void deliver(uint8_t channel, ByteView message, uint64_t owed);
    void failFromChannel(std::exception_ptr failure);
    void reportTunnelFailure(std::exception_ptr failure);
    void serveInput(ByteView message);
    bool holdsControl() const;
    void releaseInput() noexcept;
    void sendSecureAttentionAnswers();
    void sendOnScreenChannel(ByteView message);
    void passSecureDesktop();
    // Session thread: supplies the path of a waiting media request.
    void serveMediaRequest();
    void monitor();
    bool monitorTurn(BrokerClient& broker);
    void endMonitor();
    bool expired() const;
    bool stopping() const;

    HostSessionParams params_;
    BrokerClient broker_;
    DiagnosticQueue& events_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint32_t> state_{0};
    std::atomic<uint64_t> endRecord_{0};
    std::atomic<uint32_t> step_{0};
    std::atomic<bool> controlRevoked_{false};
    std::atomic<bool> dataRevoked_{false};
    std::atomic<uint64_t> sessionProgress_{0};
    std::atomic<uint64_t> inputProgress_{0};
    // Delivery thread only: the button events recorded so far (the first 64 of each kind).
    uint32_t clicksRecorded_ = 0;
    uint32_t releasesRecorded_ = 0;

    mutable std::mutex mutex_;
    // The monitor's wait and the main loop's: stop, end, a channel failure, a captured frame and a
    // viewer's screen request wake them.
    std::condition_variable wake_;
    bool loopWoken_ = false;                // guarded by mutex_
    std::shared_ptr<Transport> transport_;  // guarded by mutex_
    std::exception_ptr channelFailure_;     // guarded by mutex_
    std::exception_ptr monitorFailure_;     // guarded by mutex_
    // Secure-attention request numbers refused for want of a handler, to be answered on the
    // screen channel by the session thread; guarded by mutex_.
    std::deque<uint32_t> secureAttentionRefusals_;

    // Secure attention and the locked desktop: made first by the session thread, ended with the
    // session; request() from the delivery thread.
    std::unique_ptr<SessionSecureDesktop> secureDesktop_;
    std::unique_ptr<ScreenService> screen_;  // session thread; receive() from the delivery thread
    // Present when control was granted; created before the transport and kept until the session
    // object goes, so a late delivery never finds it gone. Its own mutex guards it.
    std::unique_ptr<Input> input_;
    // Channel 3 for a session with clipboard or files: created before the transport, started
    // with it, fed by the delivery thread, stopped by the session's end or a data revocation
    // (monitor thread); freed with the session.
    std::unique_ptr<data::DataSession> data_;
    std::shared_ptr<data::DataLink> dataLink_;
    // Present in a session that shows its screen: the viewer's screenshots and recordings. The
    // session thread feeds the writer frames and serves the request slot; the data channel's
    // worker files requests and starts and stops the writer (until data_ is gone). Both are
    // stopped at the session's end.
    std::unique_ptr<media::MediaWriter> media_;
    std::unique_ptr<media::MediaRequestSlot> mediaRequests_;
    std::string mediaFolder_;  // session thread; resolved with the first request
    // Channel 3 of a tunnels-only session, with the same life as data_.
    std::unique_ptr<tunnel::TunnelService> tunnel_;
    std::atomic<bool> tunnelFailureReported_{false};
    std::thread monitorThread_;
    std::thread thread_;
};

}  // namespace qb

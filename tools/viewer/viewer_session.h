// One operator session as the reference viewer runs it: ask the broker for access to a host
// (lookup, password proof bound to this viewer's handshake key, request, the host's decision),
// connect the encrypted transport as role 2, then follow the screen channel: decode the host's
// frame packets onto a canvas, report every screen, cursor, display and settings packet as an
// event, and send screen settings and display switch requests. Data channel frames (channel 3)
// are sent as given and reported as events.
//
// Threading: requestAccess, connect and run are called by the owning thread, in that order. The
// senders (sendScreenSettings, requestDisplaySwitch, sendInput, sendData) may be called from any
// thread once connected, also while run() serves the channel (a window sends from its own
// threads): the transport takes one message per channel at a time, so each channel's sends go
// one after the other under that channel's send mutex, which also numbers the requests. close()
// may be called from any thread and makes a running call return soon. canvas(), readCanvas() and
// events() may be read from any thread. The transport delivers messages on its own thread into a
// queue (queueMutex_); run() takes them from there. canvasMutex_ guards the picture, eventsMutex_
// the event log.
#pragma once

#include <atomic>
#include <chrono>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/secret.h"
#include "input/input_packet.h"
#include "qbs5_decoder.h"
#include "screen/screen_control.h"
#include "screen/screen_packets.h"
#include "screen_canvas.h"
#include "transport/message_stream.h"
#include "video_feedback.h"
#include "viewer_api.h"

namespace qb {
class Transport;
struct Exchange;
}  // namespace qb

namespace qb::viewer {

struct ViewerOptions {
    std::string brokerUrl = "https://127.0.0.1:47800";
    std::string caFile;  // PEM trust anchors for https; empty: the system's
    std::string hostId;
    std::string password;       // moved into wiping storage by the session
    uint32_t capabilities = 1;  // 1..31: 1 view, 2 control, 4 clipboard, 8 files, 16 tunnels
    // 0 to 11 but 5: 4 relay over UDP (WebSocket if UDP fails), 1 over a WebSocket, 2 and 8 direct
    // TCP, 3 direct UDP, 6 and 10 direct TCP or UDP, 0 the race of direct and relay, 7, 9 and 11
    // direct with the WebSocket relay as fallback.
    uint32_t transportMode = 4;
    bool allowLoopback = false;  // loopback addresses are direct candidates
    bool offerScreenSettings = true;
    bool offerDisplaySwitch = true;
    bool offerTextInput = true;  // offered only when control is asked for
    // Ctrl+Alt+Del through the host's desktop service, and the locked desktop through its
    // bridge (offered only when control is asked for).
    bool offerSecureAttention = false;
    bool offerSecureDesktopBridge = false;
    std::string snapshotPath;    // rewritten (atomically) after each applied frame packet
    std::string snapshotDir;     // frame-<sequence>.png per applied frame packet
    // One screen settings request after the first frame when either is set; the other keeps the
    // host's current value.
    std::optional<uint32_t> quality;    // 1..4
    std::optional<uint32_t> heightCap;  // 0, 720, 1080 or 1440
    // One display switch request once the display list has arrived.
    std::optional<uint32_t> switchDisplay;  // 0..15
    // How long to wait for the host's decision; unset: as long as the broker keeps the request.
    std::optional<uint64_t> decisionWaitMs;
    // Borrowed: what the wait for the decision is measured on.
    Clock* clock = &systemClock();
    // When set, every channel-3 message goes here on the transport's thread instead of into
    // run()'s queue (a tunnel); the receiver confirms it with confirmData().
    std::function<void(ByteView message, uint64_t owed)> channel3Sink;
    // 5: offer the generation-5 stream and accept the host's offer of it; 4: the tile stream only
    // (an offer is declined).
    uint32_t generation = 4;
    // A password-less host on the local network: its direct listener's numeric IPv4 address and
    // port. The viewer discovers the host there first (its certificate must be the one the host
    // registered with the broker) and asks with the discovery proof.
    std::string directAddress;
    uint16_t directPort = 52755;
};

// The host asks its user for at most this long and then declines the request itself.
inline constexpr uint64_t kHostConsentTimeoutMs = 45000;

enum class EventKind {
    kWaiting,    // the request waits for the host's decision; text = request id
    kApproved,   // text = session id; capabilities; options
    kConnected,  // text = "udp", "websocket" or "direct-tls" (the direct listener's channels)
    kFrame,   // generation, sequence, frameType, tiles, bytes, lossy, width, height; generation 5:
              // key, motion
    kCursor,  // sequence, x, y, visible
    kDisplayList,           // display (kind 1)
    kDisplaySwitchDone,     // display (kind 3)
    kDisplaySwitchRefused,  // display (kind 4)
    kScreenSettings,        // settings (the host's statement)
    kVideoFallback,         // the host left the generation-5 stream; x = its reason
    kSecureAttention,       // a "QBA1" record: x = kind, sequence = value, detail
    kIgnored,               // a channel-1 packet this viewer does not read; text = its magic
    kData,                  // a data channel frame; text = message ID, sequence = type, payload
    kDataClosed,            // the host closed the data channel
    kClosed,                // text = why
    kError,                 // text = why; kind = failure
};

struct ViewerEvent {
    EventKind kind = EventKind::kError;
    int64_t unixMs = 0;
    std::string text;
    uint64_t sequence = 0;
    FrameType frameType = FrameType::kFull;
    size_t tiles = 0;
    size_t bytes = 0;
    bool lossy = false;  // a JPEG tile is present
    uint32_t generation = 4;
    bool key = false;     // generation 5: a key frame
    bool motion = false;  // generation 5: a frame of block averages
    uint32_t width = 0;
    uint32_t height = 0;
    // kFrame: the areas of the picture the frame changed (a full frame and each frame of the
    // generation-5 stream: all of it).
    std::vector<ImageRect> changed;
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    uint32_t capabilities = 0;
    std::map<std::string, bool> options;
    DisplayPacket display;
    ScreenSettings settings;
    FailureKind failure = FailureKind::kFailed;
    std::string payload;  // kData: the frame's payload
    uint64_t detail = 0;  // kSecureAttention

    // The event as one line of JSON: {"event":"frame","unixMs":…,…}.
    std::string json() const;
};

const char* eventName(EventKind kind);

class ViewerSession {
public:
    using Observer = std::function<void(const ViewerEvent&)>;
    enum class End { kStopped, kDurationElapsed, kClosed, kCancelled };

    // `observer` (may be empty) sees every event, on the thread that caused it.
    explicit ViewerSession(ViewerOptions options, Observer observer = {});
    // Closes the transport and ends the session at the broker.
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    // Looks the host up, sends the request with the password proof and waits (polling every
    // 250 ms) until the host decides. Throws ViewerFailure: kDenied for a denied, expired,
    // unanswered or withdrawn request (the text says which, as far as the viewer can know),
    // kBrokerRefused for a broker refusal, kCancelled after close().
    void requestAccess();
    // After an approval through the host's direct listener: one TLS connection per granted
    // channel (1; 2 with control; 3 with clipboard or files), each attached with the session's
    // token and bound to the discovered certificate. Index channel - 1; absent channels empty.
    // Throws DirectChannelRefused with the listener's code, or the connection's failure.
    std::array<std::shared_ptr<NativeMessageStream>, 3> attachDirectChannels();
    // Connects the transport for the granted channels in the configured mode; a session
    // approved through the host's direct listener runs over its attached channels instead (the
    // screen and session messages on channel 1, input on channel 2, the data channel on 3). Throws
    // ViewerFailure kTransportFailed (or kCancelled).
    void connect();
    // Serves the screen channel until `onEvent` returns false (kStopped), `duration` has passed
    // (kDurationElapsed), the host ends the session (kClosed) or close() is called (kCancelled).
    // `onEvent` sees every event after the observer. Throws ViewerFailure: kBadPacket for a
    // packet that breaks the screen protocol, kTransportFailed when the transport breaks,
    // kDenied when a requested screen setting or display switch was not granted, kFailed when a
    // snapshot cannot be written.
    End run(const std::function<bool(const ViewerEvent&)>& onEvent,
            std::optional<std::chrono::milliseconds> duration = std::nullopt);

    // Sends one data channel frame (see data_requests.h) on channel 3.
    void sendData(ByteView frame);
    // Confirms a channel-3 message handed to channel3Sink. Any thread.
    void confirmData(uint64_t owed);
    // Connected, not closing, and the host heard from within 20 s. Any thread.
    bool usable() const;
    // Sends a QBQ1 request (mode 1) and returns its request number.
    uint32_t sendScreenSettings(uint32_t level, uint32_t heightCap);
    // Sends a QBM1 switch request (kind 2, tagged with the sequence of the last input packet
    // sent) and returns its request number.
    uint32_t requestDisplaySwitch(uint32_t displayIndex);
    // Sends one input packet on the input channel, numbered with the next input sequence (the
    // packet's own sequence is ignored), and returns that sequence once the host acknowledged it
    // (over the direct listener's channels, which acknowledge nothing: once it is on its way; see
    // finishInput). Throws
    // ViewerFailure: kDenied without control, kFailed for a packet that breaks the input rules,
    // kTransportFailed when the transport or the input channel is closed. Text goes out even
    // when the host did not grant it (the host then ends the session): callers check granted().
    int64_t sendInput(InputPacket packet);
    // Sends no more input and returns once the host has handled every input packet sent: over the
    // direct listener's channels the viewer ends its input channel and waits (up to 25 s) until
    // the host has closed it in turn (the host lets go of any key or button still held); the
    // other transports acknowledged each packet already. Later sendInput calls fail. Nothing
    // happens without control. Throws ViewerFailure kTransportFailed (or kCancelled).
    void finishInput();
    // Any thread: ends every wait and closes the transport.
    void close();

    // Reads one channel-1 message as run() does: parses it, updates the canvas, reports events
    // and sends the configured requests when they are due. Used by run() and by tests without a
    // transport.
    void handleScreenMessage(ByteView message);

    Canvas canvas() const;
    // Calls `reader` with the picture while no frame changes it (any thread); `reader` must be
    // quick and must not call back into the session.
    void readCanvas(const std::function<void(const Canvas&)>& reader) const;
    // One pixel of the picture (0 outside it), without copying the canvas.
    uint32_t pixelAt(uint32_t x, uint32_t y) const;
    std::vector<ViewerEvent> events() const;  // the most recent 10,000
    const std::string& sessionId() const { return sessionId_; }
    // The token of a session approved through the host's direct listener; empty otherwise.
    const std::string& directSessionToken() const { return directSessionToken_.get(); }
    uint32_t grantedCapabilities() const { return capabilities_; }
    // How long the last small message took until the host acknowledged it (any channel), in
    // microseconds; 0 before one was sent, and over the direct listener's channels, which
    // acknowledge nothing.
    int64_t roundTripMicros() const { return roundTripMicros_.load(); }
    // Whether the host granted an offered option ("screenSettings", "displaySwitch", …).
    bool granted(const std::string& option) const;

private:
    struct Message {
        uint8_t channel = 0;
        Bytes bytes;
        uint64_t owed = 0;
    };

    void emit(ViewerEvent event);
    // Discovers the host at the configured direct address; the proof to ask with.
    std::string discoverOnLan(const HostLookup& host);
    void handleFrame(const ScreenPacket& packet, size_t bytes);
    void handleVideoControl(ByteView message);
    void handleVideoChunk(ByteView message);
    void sendVideoControl(uint8_t kind, std::string_view protocol, uint64_t value = 0,
                          uint8_t reason = 0);
    void handleDisplayPacket(const DisplayPacket& packet);
    void handleScreenSettings(const ScreenSettings& settings);
    void sendDueRequests();
    void send(ByteView message, uint8_t channel = 1);
    // send() with the channel's send mutex held by the caller.
    void sendLocked(ByteView message, uint8_t channel);
    void writeSnapshots(uint64_t sequence);
    void endAtBroker() noexcept;
    // True when the broker reports the session as ended.
    bool sessionEnded() noexcept;

    const ViewerOptions options_;
    const Observer observer_;
    SecretString password_;
    std::atomic<bool> cancel_{false};
    ViewerApi api_;

    // Owner thread.
    std::shared_ptr<const Exchange> exchange_;
    std::string hostFingerprint_;
    RequestTicket ticket_;
    std::string sessionId_;
    uint32_t capabilities_ = 0;
    std::map<std::string, bool> grants_;
    SecretString directSessionToken_;  // empty unless approved through the direct listener
    // One message per channel at a time (index channel - 1); the channel-1 mutex also guards the
    // two request counters.
    std::mutex sendMutex_[3];
    uint32_t nextSettingsRequest_ = 1;  // sendMutex_[0]
    uint32_t nextSwitchRequest_ = 1;    // sendMutex_[0]
    std::atomic<int64_t> roundTripMicros_{0};
    std::atomic<int64_t> inputSequence_{0};  // the last input sequence sent (sendMutex_[1])
    bool settingsSent_ = false;
    bool switchSent_ = false;
    size_t framesApplied_ = 0;
    std::optional<ScreenSettings> hostSettings_;
    bool displayListSeen_ = false;
    std::vector<ViewerEvent>* runEvents_ = nullptr;  // while run() is on the stack
    // The generation-5 stream (owner thread; its picture under canvasMutex_).
    Qbv1Assembler chunks_;
    Canvas videoPicture_;        // canvasMutex_: the picture the stream's frames build on
    bool videoShowing_ = false;  // acknowledged and not fallen back: the canvas shows the stream
    bool videoAcknowledged_ = false;
    bool keyAwaited_ = false;  // a frame was lost: deltas are skipped until a key frame
    uint64_t lastVideoSequence_ = 0;
    VideoFeedbackMeter feedback_;
    uint64_t lastFeedbackUs_ = 0;

    mutable std::mutex transportMutex_;
    std::shared_ptr<Transport> transport_;  // transportMutex_

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Message> queue_;  // queueMutex_
    size_t queuedBytes_ = 0;     // queueMutex_

    mutable std::mutex canvasMutex_;
    ScreenCanvas screen_;  // canvasMutex_

    mutable std::mutex eventsMutex_;
    std::deque<ViewerEvent> events_;  // eventsMutex_
};

}  // namespace qb::viewer

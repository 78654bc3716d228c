#include "runtime/host_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/thread_name.h"
#include "data/data_session.h"
#include "files/file_guard.h"
#include "input/input.h"
#include "input/input_injector.h"
#include "input/native_desktop_api.h"
#include "input/secure_attention.h"
#include "media/media_paths.h"
#include "media/media_request.h"
#include "media/media_writer.h"
#include "netsearch/network_search.h"
#include "platform/platform.h"
#include "runtime/host_record.h"
#include "runtime/screen_service.h"
#include "runtime/secure_desktop.h"
#include "runtime/session_authority.h"
#include "sysinfo/system_information.h"
#include "transport/legacy_channels.h"
#include "transport/transport.h"
#include "tunnel/tunnel_consent.h"
#include "tunnel/tunnel_service.h"

namespace qb {
namespace {

constexpr uint64_t kLoopTurnMs = 10;
// The longest turn while the screen is still. Captured frames, pointer changes, the viewer's
// requests, a channel's failure and the monitor's end wake the loop at once, and the screen's own
// due times end the wait when they come; this bound serves what is only polled (the locked
// desktop's state, media requests, the keep-alive).
constexpr uint64_t kIdleTurnMs = 250;
constexpr uint64_t kReachabilityCheckMs = 5000;
constexpr uint64_t kMonitorWaitMs = 500;
constexpr const char* kSessionExpired = "Session expired";
constexpr uint32_t kRecordedButtonEvents = 64;

// The secure-attention record that refuses request `request`: no handler serves it here.
Bytes secureAttentionRefusal(uint32_t request) {
    return buildSecureAttentionRecord({kSecureAttentionRefused, request, 0});
}

// Steps of the session's progress; the detail of an end without a recorded reason.
enum Step : uint32_t {
    kStepNegotiated = 1,
    kStepChannelsCreated = 2,
    kStepTransportConnecting = 3,
    kStepTransportPublished = 4,
    kStepChannelsStarted = 5,
    kStepMonitorStarted = 6,
    kStepServing = 7,
    kStepEnding = 8,
};

// The data channel's view of the session transport: channel 3, held weakly so that the data
// channel never keeps a closed transport alive.
class TransportDataLink final : public data::DataLink {
public:
    explicit TransportDataLink(std::weak_ptr<Transport> transport)
        : transport_(std::move(transport)) {}
    bool usable() const override {
        const std::shared_ptr<Transport> transport = transport_.lock();
        return transport && transport->usable();
    }
    void send(ByteView frame) override {
        const std::shared_ptr<Transport> transport = transport_.lock();
        if (!transport)
            throwInvalidProtocolData();
        transport->send(frame, 3);
    }
    void confirm(uint64_t token) override {
        if (const std::shared_ptr<Transport> transport = transport_.lock())
            transport->confirmDelivery(token);
    }

private:
    const std::weak_ptr<Transport> transport_;
};

// The tunnel's view of channel 3, held weakly like the data channel's.
class TransportTunnelLink final : public tunnel::TunnelLink {
public:
    explicit TransportTunnelLink(std::weak_ptr<Transport> transport)
        : transport_(std::move(transport)) {}
    bool usable() const override {
        const std::shared_ptr<Transport> transport = transport_.lock();
        return transport && transport->usable();
    }
    void send(ByteView packet) override {
        const std::shared_ptr<Transport> transport = transport_.lock();
        if (!transport)
            throw NativeConnectivityFailure("Transport closed");
        transport->send(packet, 3);
    }
    void confirm(uint64_t token) override {
        if (const std::shared_ptr<Transport> transport = transport_.lock())
            transport->confirmDelivery(token);
    }

private:
    const std::weak_ptr<Transport> transport_;
};

// The transport of a session approved through the direct LAN listener without managed
// authentication: the channels its capabilities select, as the viewer attached them to the
// listener within the selection's budget.
std::shared_ptr<Transport> openLegacyChannels(HostSessionParams& params,
                                              const std::atomic<bool>& stop,
                                              DeliveryFunction delivery) {
    const std::shared_ptr<ConfirmedChannelSource> listener = std::move(params.directChannels);
    LegacySelection selection;
    selection.listener = listener.get();
    selection.sessionId = params.sessionId;
    selection.deadlineMs = monotonicMillis() + LegacySelection::kBudgetMs;
    LegacyStreams streams = selectLegacyChannels(params.capabilities, stop, selection);
    return Transport::openLegacy(params.sessionId, 1, streams, std::move(delivery), *params.clock);
}

}  // namespace

HostSession::HostSession(HostSessionParams params, BrokerClient broker, DiagnosticQueue& events)
    : expiryUnixMs(params.expiryUnixMs),
      params_(std::move(params)),
      broker_(std::move(broker)),
      events_(events) {}

HostSession::~HostSession() {
    requestStop();
    join();
    // Joins the data channel's and the tunnel's threads before the session's other members go.
    data_.reset();
    tunnel_.reset();
}

void HostSession::start() {
    thread_ = std::thread([this] { threadBody(); });
}

void HostSession::requestStop() {
    stop_.store(true);
    // A screen frame may be on its way over a link that no longer carries anything: the stop must
    // not wait for that send to time out.
    if (const std::shared_ptr<Transport> transport = this->transport())
        transport->stopSends(1);
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void HostSession::join() {
    if (thread_.joinable())
        thread_.join();
}

bool HostSession::recordEnd(uint32_t state, uint32_t detail) {
    uint64_t expected = 0;
    const uint64_t record = (uint64_t{state} << 32) | detail;
    return endRecord_.compare_exchange_strong(expected, record);
}

std::shared_ptr<Transport> HostSession::transport() const {
    std::lock_guard lock(mutex_);
    return transport_;
}

bool HostSession::expired() const {
    return unixMillisNow() >= expiryUnixMs.load();
}

bool HostSession::stopping() const {
    return stop_.load() || ended_.load();
}

void HostSession::threadBody() {
    nameThisThread("qb-session");
    bool reported = false;
    try {
        run();
        reported = true;
    } catch (...) {
        // run() reports its own end; only a failure in the report itself lands here.
    }
    if (!reported)
        events_.post("host_session_end", kEndEscaped, 0);
    state_.store(0);
    ended_.store(true);
    finished_.store(true);
}

void HostSession::run() {
    std::exception_ptr failure;
    try {
        step_ = kStepNegotiated;
        const bool control = (params_.capabilities & kCapabilityControl) != 0;
        events_.post("secure_negotiated", params_.options.secureAttention ? 1 : 0, control ? 1 : 0);

        SecureDesktopOptions secure;
        secure.secureAttention = control && params_.options.secureAttention;
        secure.bridge = params_.options.secureDesktopBridge;
        secure.sessionNumber = params_.number;
        secure.service = params_.settings.service;
        secure.sessionStateFile = params_.settings.sessionStateFile;
        secure.events = &events_;
        secureDesktop_ = std::make_unique<SessionSecureDesktop>(std::move(secure));

        step_ = kStepChannelsCreated;
        if (control) {
            // Without an injector (the synthetic platform) input is only counted.
            std::unique_ptr<InputInjector> injector =
                secureDesktop_->composeInput(params_.platform->openInputInjector());
            if (injector) {
                input_ = std::make_unique<Input>(std::move(injector),
                                                 params_.platform->openDesktopAccess());
            } else {
                input_ = std::make_unique<Input>();
            }
        }
        if ((params_.capabilities & kCapabilityView) != 0) {
            media::MediaWriterOptions mediaOptions;
            mediaOptions.clock = params_.clock;
            media_ = std::make_unique<media::MediaWriter>(mediaOptions);
            mediaRequests_ = std::make_unique<media::MediaRequestSlot>(*params_.clock);
            ScreenServiceOptions screen;
            screen.platform = params_.platform;
            screen.wantedDisplay = params_.settings.displayName;
            screen.qualityLevel = params_.settings.captureQuality;
            screen.screenSettingsGranted = params_.options.screenSettings;
            screen.displaySwitchGranted = params_.options.displaySwitch;
            screen.adaptiveStreamGranted = params_.options.qbs5Video;
            screen.adaptiveResizeGranted = params_.options.qbs5Resize;
            screen.stopRequested = [this] {
                const std::shared_ptr<Transport> t = transport();
                return stopping() || !t || !t->usable() || expired();
            };
            screen.events = &events_;
            if (input_) {
                screen.displaySwitched = [this](const DisplayTarget& target, uint64_t tag) {
                    input_->setDisplay(target, static_cast<int64_t>(tag));
                    if (holdsControl())
                        input_->enable();
                };
            }
            screen.wake = [this] {
                std::lock_guard lock(mutex_);
                loopWoken_ = true;
                wake_.notify_all();
            };
            screen.frameTaken = [this](const CapturedFrame& frame) {
                if (!frame.pixels)
                    return;
                try {
                    media_->submitFrame(frame.width, frame.height, *frame.pixels);
                } catch (const std::exception&) {
                    // A raster too large to save: the screen goes on without it.
                }
            };
            screen.framesWanted = [this] { return media_->wantsFrames(); };
            screen.composeCapture = [this](std::unique_ptr<CaptureServices> normal) {
                return secureDesktop_->composeCapture(std::move(normal));
            };
            screen_ = std::make_unique<ScreenService>(std::move(screen), [this](ByteView packet) {
                const std::shared_ptr<Transport> t = transport();
                if (!t)
                    throw NativeConnectivityFailure("Transport closed");
                return t->send(packet, 1);
            });
            if (input_)
                input_->setDisplay(screen_->shown(), 0);
        }

        const uint32_t dataBits = kCapabilityClipboard | kCapabilityFiles;
        if ((params_.capabilities & dataBits) != 0) {
            data::DataSessionOptions options;
            options.capabilities = params_.capabilities;
            Platform* platform = params_.platform;
            options.informationProvider = [platform] {
                return sysinfo::collectSystemInformation([platform] {
                    return platform ? platform->enumerateDisplays() : std::vector<DisplayTarget>{};
                });
            };
            options.networkSearch = [only = params_.settings.searchInterfaces](
                                            const std::atomic<bool>& stopping) {
                netsearch::SearchOptions search;
                search.onlyInterfaces = only;
                return netsearch::collectNetworkSearch(stopping, search);
            };
            if (media_) {
                options.mediaCommandHandler = [this](int command,
                                                     const std::atomic<bool>& stopping) {
                    media::handleMediaCommand(command, stopping, *mediaRequests_, *media_);
                };
            }
            options.noLocalClipboard = params_.settings.noLocalClipboard;
            options.openClipboard = [platform] {
                return platform ? platform->openClipboard() : nullptr;
            };
            data_ = std::make_unique<data::DataSession>(std::move(options));
        }

        if (params_.capabilities == kCapabilityTunnels) {
            tunnel::TunnelOptions options;
            tunnel::TunnelConsentOptions consent;
            consent.withoutAsking = params_.settings.tunnelsWithoutAsking;
            Platform* platform = params_.platform;
            consent.ask = [platform](const ConsentQuestion& question) {
                return platform ? platform->askUser(question) : nullptr;
            };
            consent.ending = [this] { return stopping() || expired(); };
            consent.clock = params_.clock;
            options.consent = tunnel::makeTunnelConsent(std::move(consent));
            options.clock = params_.clock;
            // The tunnel's end is the session's: a failure is recorded as its reason.
            options.ended = [this](std::exception_ptr failure) {
                if (failure) {
                    reportTunnelFailure(failure);
                    failFromChannel(std::move(failure));
                } else {
                    requestStop();
                }
            };
            tunnel_ = std::make_unique<tunnel::TunnelService>(std::move(options));
        }

        step_ = kStepTransportConnecting;
        DeliveryFunction toSession = [this](uint8_t channel, ByteView message, uint64_t owed) {
            deliver(channel, message, owed);
        };
        // Threads take their creator's name: the transport's carry "qb-transport".
        nameThisThread("qb-transport");
        const std::shared_ptr<Transport> transport =
            params_.approvedThroughDirectListener && broker_.managedAuthContext() == nullptr
                ? openLegacyChannels(params_, stop_, std::move(toSession))
                : openSessionTransport(broker_, params_.sessionId, params_.capabilities,
                                       std::move(toSession), stop_, params_.settings.allowLoopback,
                                       params_.settings.transportMode, &events_);

        nameThisThread("qb-session");
        step_ = kStepTransportPublished;
        {
            std::lock_guard lock(mutex_);
            transport_ = transport;
        }
        state_.store(kStateServing);

        step_ = kStepChannelsStarted;
        // The screen's pace and tile rules follow the path the transport actually took.
        if (screen_)
            screen_->start(/*relay=*/!transport->direct());
        if (input_ && holdsControl())
            input_->enable();
        if (data_) {
            dataLink_ = std::make_shared<TransportDataLink>(transport);
            data_->start(dataLink_);
        }
        if (tunnel_)
            tunnel_->start(std::make_shared<TransportTunnelLink>(transport));

        step_ = kStepMonitorStarted;
        monitorThread_ = std::thread([this] { monitor(); });

        step_ = kStepServing;
        mainLoop();
    } catch (...) {
        failure = std::current_exception();
    }

    // The end: stop the channels and threads, tell the broker, close the transport, report.
    const uint32_t lastStep = step_.load();
    step_ = kStepEnding;
    ended_.store(true);
    endMonitor();
    releaseInput();
    if (secureDesktop_)
        secureDesktop_->end([this](ByteView record) { sendOnScreenChannel(record); });
    if (screen_)
        screen_->stop();
    if (mediaRequests_)
        mediaRequests_->stop();
    if (data_)
        data_->stop();
    // Finishes a running recording from the frames it has.
    if (media_)
        media_->stopWriter(true);
    if (tunnel_) {
        // A packet on its way to a viewer that no longer reads must not hold up the end.
        if (const std::shared_ptr<Transport> t = this->transport())
            t->stopSends(3);
        tunnel_->stop();
    }
    // Closing the screen channel ends the viewer's transport at once, instead of after its 20 s
    // of silence.
    const std::shared_ptr<Transport> transport = this->transport();
    if (transport && transport->usable()) {
        try {
            // A tunnels-only session has no screen channel: its tunnel channel ends the viewer's.
            transport->closeChannel(tunnel_ ? 3 : 1);
        } catch (const std::exception&) {
            // Already closed by the viewer or by a failure.
        }
    }
    try {
        broker_.request("/api/sessions/" + params_.sessionId + "/stop", std::string("null"));
    } catch (const std::exception&) {
        // The broker ends the session on its own when the host stops answering for it.
    }
    if (transport)
        transport->close();
    {
        // No delivery reaches the channels from here on; the transport's threads end with it.
        std::lock_guard lock(mutex_);
        transport_.reset();
    }
    // A failure ends the session like any other end; its step is the recorded detail.
    (void)failure;
    recordEnd(kEndFailed, lastStep);
    const uint64_t record = endRecord_.load();
    events_.post("host_session_end", static_cast<uint32_t>(record >> 32),
                 static_cast<uint32_t>(record));
    state_.store(kStateFinished);
}

void HostSession::mainLoop() {
    const std::shared_ptr<Transport> transport = this->transport();
    Clock& clock = *params_.clock;
    uint64_t lastReachabilityMs = clock.nowMillis();
    while (!stopping()) {
        const uint64_t turnStartUs = clock.nowMicros();
        if (!transport->usable())
            break;
        if (expired()) {
            recordEnd(kEndAuthorityExpired, 0);
            throw std::runtime_error(kSessionExpired);
        }
        {
            std::lock_guard lock(mutex_);
            if (channelFailure_)
                std::rethrow_exception(channelFailure_);
            if (monitorFailure_)
                std::rethrow_exception(monitorFailure_);
        }
        const uint64_t now = clock.nowMillis();
        if (now - lastReachabilityMs >= kReachabilityCheckMs) {
            transport->keepAlive();
            lastReachabilityMs = now;
        }
        // Control given up (by the user or the broker): let go at once, not at the monitor's
        // next turn.
        if (input_ && revokeControl.load() && input_->enabled())
            input_->release();
        sendSecureAttentionAnswers();
        passSecureDesktop();
        if (screen_)
            screen_->pass();
        serveMediaRequest();
        // A captured frame or a viewer's request ends the turn's wait early: a change goes out as
        // soon as it is seen.
        uint64_t turnMs = screen_ && screen_->idle() ? kIdleTurnMs : kLoopTurnMs;
        if (screen_)
            turnMs = std::min(turnMs, screen_->msUntilDue());
        std::unique_lock lock(mutex_);
        clock.waitUntilMicros(lock, wake_, turnStartUs + turnMs * 1000, [this] {
            return loopWoken_ || stopping() || channelFailure_ != nullptr ||
                   monitorFailure_ != nullptr;
        });
        loopWoken_ = false;
    }
}

void HostSession::deliver(uint8_t channel, ByteView message, uint64_t owed) {
    try {
        {
            std::lock_guard lock(mutex_);
            if (channelFailure_ || ended_.load())
                return;  // the session is ending; nothing more is served
        }
        if (channel == 1 && screen_ && !message.empty()) {
            screen_->receive(message);
            return;
        }
        if (channel == 2 && input_) {
            serveInput(message);
            return;
        }
        if (channel == 3 && data_) {
            data_->receive(message, owed);
            return;
        }
        if (channel == 3 && tunnel_) {
            try {
                tunnel_->receive(message, owed);
            } catch (...) {
                reportTunnelFailure(std::current_exception());
                throw;
            }
            return;
        }
        // The viewer closed a channel this session does not serve.
        if (message.empty() && channel != 1)
            return;
        // Channel-3 messages for a session that serves neither data nor a tunnel break the
        // protocol.
        throwInvalidProtocolData();
    } catch (...) {
        failFromChannel(std::current_exception());
    }
}

// Any thread: the reason the tunnel ended, once.
void HostSession::reportTunnelFailure(std::exception_ptr failure) {
    if (!tunnelFailureReported_.exchange(true)) {
        events_.postFields("tunnel_failure",
                           {DiagnosticField::str("reason", tunnel::tunnelFailureText(failure))});
    }
}

bool HostSession::holdsControl() const {
    return (params_.capabilities & kCapabilityControl) != 0 && !revokeControl.load();
}

void HostSession::releaseInput() noexcept {
    if (input_)
        input_->release();
}

// Delivery thread: one message of the input channel.
void HostSession::serveInput(ByteView message) {
    sessionProgress_.fetch_add(1);
    if (message.empty()) {
        // The viewer let go of its input channel (no secure-attention request is ever pending
        // here to cancel).
        input_->release();
        return;
    }
    if (message.size() > kInputPacketSize)
        throw std::runtime_error(kUnexpectedControlPayload);
    if (!holdsControl()) {
        input_->release();
        return;
    }
    const InputPacket packet = parseInputPacket(message);
    if (packet.kind == InputKind::kText && !params_.options.textInput)
        throw std::runtime_error(kTextInputNotNegotiated);
    if (packet.kind == InputKind::kSecureAttention) {
        if (input_->acceptBarrier(message)) {
            input_->release();
            if (secureDesktop_->request(packet.a)) {
                if (holdsControl())
                    input_->enable();
                return;
            }
            // Secure attention was not granted: the request is answered as not available.
            std::lock_guard lock(mutex_);
            secureAttentionRefusals_.push_back(packet.a);
            loopWoken_ = true;
            wake_.notify_all();
        }
        return;
    }
    const uint64_t started = monotonicMicros();
    const bool applied = input_->applyConfirmed(packet);
    inputProgress_.store(static_cast<uint64_t>(input_->highestSequence()));
    if (!applied || packet.kind != InputKind::kButton)
        return;
    uint32_t& recorded = packet.pressed() ? clicksRecorded_ : releasesRecorded_;
    if (recorded >= kRecordedButtonEvents)
        return;
    ++recorded;
    const double applyMs = static_cast<double>(monotonicMicros() - started) / 1000.0;
    events_.postFields(
        packet.pressed() ? "host_click_applied" : "host_button_release_applied",
        {DiagnosticField::num("control_sequence", static_cast<double>(packet.sequence)),
         DiagnosticField::num("apply_ms", applyMs)});
}

// Session thread: the answers to secure-attention requests, on the screen channel.
void HostSession::sendSecureAttentionAnswers() {
    std::deque<uint32_t> refusals;
    {
        std::lock_guard lock(mutex_);
        refusals.swap(secureAttentionRefusals_);
    }
    const std::shared_ptr<Transport> t = transport();
    for (const uint32_t request : refusals) {
        if (t)
            t->send(secureAttentionRefusal(request), 1);
    }
}

// Session thread: a message on the screen channel, when the transport is up.
void HostSession::sendOnScreenChannel(ByteView message) {
    if (const std::shared_ptr<Transport> t = transport())
        t->send(message, 1);
}

// Session thread: the locked desktop's state and the secure attention tracker's records.
void HostSession::passSecureDesktop() {
    if (!secureDesktop_)
        return;
    const uint64_t framesSent = screen_ ? screen_->framesSent() : 0;
    try {
        const bool flipped = secureDesktop_->pass(
            framesSent, [this](ByteView record) { sendOnScreenChannel(record); });
        if (!flipped)
            return;
    } catch (const prelogon::DesktopBridgeFailure& failure) {
        // The service ended the locked desktop's session: so does this one.
        recordEnd(kEndEscaped, static_cast<uint32_t>(failure.code));
        throw;
    }
    // What the session shows and operates changed: nothing stays pressed on the desktop left
    // behind, and capture starts over on the other one.
    if (input_) {
        input_->release();
        if (holdsControl())
            input_->enable();
    }
    if (screen_)
        screen_->restartCapture();
}

void HostSession::serveMediaRequest() {
    if (!mediaRequests_)
        return;
    mediaRequests_->serve([this](media::MediaKind kind, uint64_t request) {
        if (mediaFolder_.empty()) {
            mediaFolder_ = media::mediaFolder();
            // Only an absolute folder is made; the writer refuses any other path.
            if (!mediaFolder_.empty() && mediaFolder_.front() == '/') {
                try {
                    files::createFolders(mediaFolder_);
                } catch (const std::exception&) {
                    // Writing the file fails then, and says so.
                }
            }
        }
        return media::mediaFilePath(mediaFolder_, kind, unixMillisNow(), params_.number, request);
    });
}

void HostSession::failFromChannel(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!channelFailure_)
        channelFailure_ = std::move(failure);
    wake_.notify_all();
}

void HostSession::monitor() {
    nameThisThread("qb-monitor");
    // The monitor has its own broker client: the session thread may call the broker meanwhile.
    BrokerClient broker = broker_;
    try {
        while (monitorTurn(broker)) {
            std::unique_lock lock(mutex_);
            params_.clock->waitFor(lock, wake_, kMonitorWaitMs, [this] { return stopping(); });
        }
        // The transport closed or the authority ended: the session loop sees it at once.
        std::lock_guard lock(mutex_);
        loopWoken_ = true;
        wake_.notify_all();
    } catch (...) {
        std::lock_guard lock(mutex_);
        monitorFailure_ = std::current_exception();
        wake_.notify_all();
    }
}

bool HostSession::monitorTurn(BrokerClient& broker) {
    const std::shared_ptr<Transport> transport = this->transport();
    if (stopping() || !transport || !transport->usable())
        return false;

    const uint32_t held = params_.capabilities;
    const uint32_t granted = querySessionStatus(expiryUnixMs, broker, params_.sessionId);
    if (((held & kCapabilityView) != 0 && (granted & kCapabilityView) == 0) ||
        (held == kCapabilityTunnels && (granted & kCapabilityTunnels) == 0)) {
        transport->close();
        return false;
    }
    if ((held & kCapabilityControl) != 0 && (granted & kCapabilityControl) == 0)
        revokeControl.store(true);
    const uint32_t data = held & (kCapabilityClipboard | kCapabilityFiles);
    if (data != 0 && (granted & data) != data)
        revokeData.store(true);

    const std::string base = "/api/sessions/" + params_.sessionId;
    if (revokeControl.load() && (held & kCapabilityControl) != 0 &&
        !controlRevoked_.exchange(true)) {
        releaseInput();
        transport->closeChannel(2);
        broker.request(base + "/control/revoke", std::string("null"));
    }
    if (revokeData.load() && data != 0 && !dataRevoked_.exchange(true)) {
        transport->closeChannel(3);
        if (data_)
            data_->stop();
        // The viewer can no longer stop a recording it started: it ends with the channel.
        if (media_)
            media_->stopRecording();
        broker.request(base + "/data/revoke", std::string("null"));
    }
    if (expired()) {
        recordEnd(kEndAuthorityExpired, 0);
        transport->close();
        return false;
    }
    const std::string statusPath = transport->commitStatusPath();
    if (!statusPath.empty() && !boolean(broker.request(statusPath))) {
        recordEnd(kEndTransportInactive, 0);
        transport->close();
        return false;
    }
    return true;
}

void HostSession::endMonitor() {
    {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    if (monitorThread_.joinable())
        monitorThread_.join();
}

}  // namespace qb

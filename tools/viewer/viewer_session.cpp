/*
 * Runs one viewer session from request to end. requestAccess() looks the host up at the broker,
 * optionally confirms it on the LAN, sends the request with a fresh key exchange and polls until a
 * decision arrives. connect() then opens either direct TLS channels or a broker-mediated
 * transport. run() drains the queue that the transport's delivery threads fill, turning
 * data-channel frames and screen-channel packets into ViewerEvents. Every event passes through
 * emit(), which timestamps it and hands it to the observer, to the current run's batch and to a
 * bounded log. Outgoing messages go through per-channel send locks, and close() from another
 * thread wakes every wait through cancel_ and queueChanged_.
 */
#include "viewer_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "broker_client/broker_client.h"
#include "channel/managed_handshake.h"
#include "core/clock.h"
#include "input/secure_attention.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "data/data_frame.h"
#include "direct/direct_client.h"
#include "transport/transport.h"

namespace qb::viewer {
namespace {

// The gap between broker polls while a request is pending; close() can cut it short.
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// run() sends a keep-alive on the transport at least this often.
constexpr uint64_t kKeepAliveMs = 1000;
// run() wakes at least this often, even with nothing queued, to check the end time, keep-alive and
// transport state.
constexpr uint64_t kRunTickMs = 250;
// The event log keeps at most this many events; the oldest are dropped first.
constexpr size_t kMaxEvents = 10000;
// A transport that stopped being usable while the peer was heard from this recently was closed,
// not lost (a lost peer is declared after 20 s of silence).
constexpr uint64_t kClosedSilenceMs = 15000;
// Past this many bytes of messages received but not yet read, run() fails instead of letting the
// queue grow.
constexpr size_t kMaxQueuedBytes = 256u * 1024 * 1024;
// The broker lets a request wait 60 s by default; this bounds the wait if it never says so.
constexpr uint64_t kMaxDecisionWaitMs = 15 * 60 * 1000;
// How long one connection to a host's direct listener may take, handshake included.
constexpr uint64_t kDirectWaitMs = 8000;
// How long the host may take to handle the input already sent once the viewer has finished it.
constexpr uint64_t kInputFinishMs = 25000;

// Compares only the first four bytes; a message shorter than four bytes never matches.
bool magicIs(ByteView message, const char* magic) {
    return message.size() >= 4 && std::memcmp(message.data(), magic, 4) == 0;
}

// Renders up to four leading bytes for an ignored event. Printable ASCII other than quote and
// backslash stays as is; any other byte becomes \xHH, so bytes 0x41 0x07 give "A\x07".
std::string printableMagic(ByteView message) {
    std::string out;
    for (size_t i = 0; i < std::min<size_t>(4, message.size()); ++i) {
        const uint8_t c = message[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Every packet parse failure becomes a kBadPacket failure reading "bad <what> packet: <why>".
[[noreturn]] void badPacket(const char* what, const std::string& why) {
    throw ViewerFailure(FailureKind::kBadPacket, std::string("bad ") + what + " packet: " + why);
}

}  // namespace

// These names are the "event" field written by ViewerEvent::json().
const char* eventName(EventKind kind) {
    switch (kind) {
        case EventKind::kWaiting:
            return "waiting_for_approval";
        case EventKind::kApproved:
            return "approved";
        case EventKind::kConnected:
            return "connected";
        case EventKind::kFrame:
            return "frame";
        case EventKind::kCursor:
            return "cursor";
        case EventKind::kDisplayList:
            return "display_list";
        case EventKind::kDisplaySwitchDone:
            return "display_switch_done";
        case EventKind::kDisplaySwitchRefused:
            return "display_switch_refused";
        case EventKind::kScreenSettings:
            return "screen_settings";
        case EventKind::kVideoFallback:
            return "video_fallback";
        case EventKind::kSecureAttention:
            return "secure_attention";
        case EventKind::kIgnored:
            return "ignored";
        case EventKind::kData:
            return "data";
        case EventKind::kDataClosed:
            return "data_closed";
        case EventKind::kClosed:
            return "closed";
        case EventKind::kError:
            return "error";
    }
    return "unknown";
}

// Writes one event as a JSON object whose fields depend on its kind. Some members are reused
// across kinds: x holds the secure-attention kind and the fallback reason, and sequence holds the
// data type or the attention value.
std::string ViewerEvent::json() const {
    JsonWriter out;
    out.str("event", eventName(kind)).num("unixMs", unixMs);
    switch (kind) {
        case EventKind::kWaiting:
            out.str("requestId", text);
            break;
        case EventKind::kApproved: {
            out.str("sessionId", text).num("capabilities", capabilities);
            JsonWriter granted;
            for (const auto& [name, value] : options)
                granted.flag(name, value);
            out.object("options", granted);
            break;
        }
        case EventKind::kConnected:
            out.str("carrier", text);
            break;
        case EventKind::kFrame:
            out.num("generation", generation)
                .num("sequence", sequence)
                .num("type", static_cast<int>(frameType))
                .num("tiles", tiles)
                .num("bytes", bytes)
                .flag("lossy", lossy)
                .num("width", width)
                .num("height", height);
            // Only frames from handleVideoChunk() carry generation 5 and set key and motion.
            if (generation == 5)
                out.flag("key", key).flag("motion", motion);
            break;
        case EventKind::kCursor:
            out.num("sequence", sequence).num("x", x).num("y", y).flag("visible", visible);
            break;
        case EventKind::kDisplayList: {
            out.num("selected", display.displayIndex);
            JsonArrayWriter list;
            for (const DisplayListEntry& e : display.entries) {
                list.object(JsonWriter()
                                .num("index", e.index)
                                .num("width", e.width)
                                .num("height", e.height)
                                .flag("primary", e.primary));
            }
            out.array("displays", list);
            break;
        }
        case EventKind::kDisplaySwitchDone:
            out.num("request", display.request)
                .num("display", display.displayIndex)
                .num("firstFrame", display.firstFrame);
            break;
        case EventKind::kDisplaySwitchRefused:
            out.num("request", display.request).num("display", display.displayIndex);
            break;
        case EventKind::kScreenSettings:
            out.num("request", settings.request)
                .num("quality", settings.level)
                .num("heightCap", settings.heightCap);
            break;
        case EventKind::kSecureAttention:
            out.num("kind", x).num("value", sequence).num("detail", detail);
            break;
        case EventKind::kIgnored:
            out.str("magic", text).num("bytes", bytes);
            break;
        case EventKind::kData: {
            out.num("type", static_cast<int64_t>(sequence)).str("id", text);
            // JSON payloads as they are; anything else as text.
            bool json = false;
            // The payload is embedded as raw JSON if it parses. Otherwise it is written as a
            // string when it is valid UTF-8, and as an empty string when it is not.
            try {
                (void)parseJson(payload, {8388608, 64});
                json = true;
            } catch (const std::exception&) {
            }
            if (json)
                out.raw("payload", payload);
            else
                out.str("payload", isValidUtf8(payload) ? payload : std::string());
            break;
        }
        case EventKind::kDataClosed:
            break;
        case EventKind::kVideoFallback:
            out.num("reason", x);
            break;
        case EventKind::kClosed:
            out.str("reason", text);
            break;
        case EventKind::kError:
            out.num("code", static_cast<int>(failure)).str("message", text);
            break;
    }
    return out.done();
}

// The password ends up only in password_: the copy held in options_ and whatever the moved-from
// parameter still holds are both wiped.
ViewerSession::ViewerSession(ViewerOptions options, Observer observer)
    : options_([&options] {
          ViewerOptions kept = options;
          wipeString(kept.password);
          return kept;
      }()),
      observer_(std::move(observer)),
      password_(std::move(options.password)),
      api_(options_.brokerUrl, options_.caFile, cancel_) {
    wipeString(options.password);
}

// close() wakes every wait and closes the transport before the broker is told to stop the session.
ViewerSession::~ViewerSession() {
    close();
    endAtBroker();
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(transportMutex_);
        // Swapping under the lock leaves transport_ empty, so no other call can reach the
        // transport while it is torn down outside the lock.
        transport.swap(transport_);
    }
    // The transport's destructor joins its threads; they deliver into this object, so it goes
    // first.
    transport.reset();
}

// The observer and the current run's batch get the full event; only the copy kept in the log loses
// upload payloads.
void ViewerSession::emit(ViewerEvent event) {
    event.unixMs = unixMillisNow();
    if (observer_)
        observer_(event);
    if (runEvents_ != nullptr)
        runEvents_->push_back(event);
    // The log keeps what happened, not the bytes of transfers: 10,000 chunks of 64 KiB would hold
    // 640 MiB.
    if (event.kind == EventKind::kData &&
        event.sequence == static_cast<uint64_t>(data::DataType::kUploadData))
        std::string().swap(event.payload);  // clear() would keep the capacity
    std::lock_guard lock(eventsMutex_);
    events_.push_back(std::move(event));
    // The log holds at most kMaxEvents events; the oldest goes first.
    if (events_.size() > kMaxEvents)
        events_.pop_front();
}

// Discovery must finish within kDirectWaitMs; any error becomes kTransportFailed.
std::string ViewerSession::discoverOnLan(const HostLookup& host) {
    DiscoveredHost found;
    try {
        found = discoverDirectHost(options_.directAddress, options_.directPort, cancel_,
                                   monotonicMillis() + kDirectWaitMs);
    } catch (const std::exception& failure) {
        throw ViewerFailure(FailureKind::kTransportFailed,
                            std::string("direct discovery failed: ") + failure.what());
    }
    // The host on the LAN must be the one the broker knows: its certificate is what the host
    // registered as its key, and it names the same locator.
    if (found.certificateFingerprint != host.publicKeyFingerprint ||
        found.record.hostLocator != host.hostLocator) {
        std::string why = "the host at ";
        why += options_.directAddress;
        why += " is not the host the broker knows by this ID";
        throw ViewerFailure(FailureKind::kBrokerRefused, why);
    }
    // The returned proof goes into the access request as the host's directDiscoveryProof.
    return found.record.proof;
}

// Channel 1 is always attached. Channel 2 is attached only with capability bit 2, and channel 3
// only with bit 4 or 8. Capabilities 5 attach channels 1 and 3 and leave slot 2 null.
std::array<std::shared_ptr<NativeMessageStream>, 3> ViewerSession::attachDirectChannels() {
    // The token is set only from an approval that carried one; an empty token means the session
    // goes through the broker.
    if (directSessionToken_.empty())
        throw ViewerFailure(FailureKind::kTransportFailed,
                            "the session was not approved through the host's direct listener");
    std::array<std::shared_ptr<NativeMessageStream>, 3> channels;
    const bool wanted[3] = {true, (capabilities_ & 2) != 0, (capabilities_ & (4 | 8)) != 0};
    for (uint8_t channel = 1; channel <= 3; ++channel) {
        if (!wanted[channel - 1])
            continue;
        channels[channel - 1] = attachDirectChannel(
            options_.directAddress, options_.directPort, sessionId_, directSessionToken_.get(),
            channel, hostFingerprint_, cancel_, monotonicMillis() + kDirectWaitMs);
    }
    return channels;
}

void ViewerSession::requestAccess() {
    // Capabilities outside 1 to 31 are refused before any broker call.
    if (options_.capabilities < 1 || options_.capabilities > 31)
        throw ViewerFailure(FailureKind::kFailed, "capabilities must be 1 to 31");
    HostLookup host = api_.lookUp(options_.hostId);
    // The fingerprint is kept for connect(): for the direct channels or for the managed handshake.
    hostFingerprint_ = host.publicKeyFingerprint;
    if (!options_.directAddress.empty())
        host.directDiscoveryProof = discoverOnLan(host);
    // Each request gets a fresh exchange. Its public key's SHA-256 goes into the request body, and
    // connect() hands the same exchange to the managed handshake.
    exchange_ = Exchange::generate();
    std::vector<std::string> offers;
    if (options_.offerScreenSettings)
        offers.push_back("screenSettings");
    if (options_.offerDisplaySwitch)
        offers.push_back("displaySwitch");
    // Text input, secure attention and the bridge are offered only when the requested capabilities
    // include bit 2.
    if (options_.offerTextInput && (options_.capabilities & 2) != 0)
        offers.push_back("textInput");
    if (options_.offerSecureAttention && (options_.capabilities & 2) != 0)
        offers.push_back("secureAttention");
    if (options_.offerSecureDesktopBridge && (options_.capabilities & 2) != 0)
        offers.push_back("secureDesktopBridge");
    if (options_.generation == 5)
        offers.push_back("qbs5Video");
    const std::string body = buildRequestBody(host, password_.get(), options_.capabilities,
                                              hexUpper(sha256(exchange_->publicKeySpki)), offers);
    ticket_ = api_.request(body);

    Clock& clock = *options_.clock;
    const uint64_t asked = clock.nowMillis();
    // All times here come from options_.clock. Without decisionWaitMs the viewer gives up after 15
    // minutes.
    const uint64_t giveUp = asked + options_.decisionWaitMs.value_or(kMaxDecisionWaitMs);
    bool announced = false;
    while (true) {
        RequestState state;
        try {
            state = api_.poll(ticket_);
        } catch (const ViewerFailure& failure) {
            if (failure.kind == FailureKind::kCancelled)
                api_.withdraw(ticket_);
            throw;
        }
        // Approval stores the session id, the granted capabilities, the option grants and any
        // direct token, emits kApproved and ends the wait.
        if (state.state == "approved") {
            sessionId_ = state.sessionId;
            capabilities_ = state.capabilities;
            grants_ = state.options;
            directSessionToken_ = SecretString(std::move(state.directSessionToken));
            ViewerEvent approved;
            approved.kind = EventKind::kApproved;
            approved.text = sessionId_;
            approved.capabilities = capabilities_;
            approved.options = grants_;
            emit(std::move(approved));
            return;
        }
        if (state.state == "denied") {
            // The host declines by itself when its user did not answer in time. Otherwise the
            // viewer cannot know why, and the host does not say: a guesser must not learn that
            // the password was wrong.
            if (clock.nowMillis() - asked >= kHostConsentTimeoutMs) {
                throw ViewerFailure(FailureKind::kDenied,
                                    "nobody at the host answered the request within 45 s");
            }
            throw ViewerFailure(FailureKind::kDenied,
                                "the host denied the request (a wrong password, capabilities the "
                                "host does not offer, or the person at the host declined)");
        }
        if (state.state == "expired")
            throw ViewerFailure(FailureKind::kDenied, "the request expired without a decision");
        if (state.state == "cancelled")
            throw ViewerFailure(FailureKind::kDenied, "the request was withdrawn");
        if (state.state != "pending")
            throw ViewerFailure(FailureKind::kBrokerRefused,
                                "broker reported an unknown request state");
        // kWaiting is emitted once, at the first pending poll.
        if (!announced) {
            announced = true;
            ViewerEvent waiting;
            waiting.kind = EventKind::kWaiting;
            waiting.text = ticket_.requestId;
            emit(std::move(waiting));
        }
        // The deadline is checked only after a pending poll; the request is withdrawn at the
        // broker before the failure is thrown.
        if (clock.nowMillis() >= giveUp) {
            api_.withdraw(ticket_);
            throw ViewerFailure(FailureKind::kDenied,
                                options_.decisionWaitMs
                                    ? "no decision from the host within the time allowed"
                                    : "no decision from the host");
        }
        std::unique_lock lock(queueMutex_);
        // Waits at most one poll interval, returning early once close() sets cancel_ and notifies;
        // the loop then polls again.
        queueChanged_.wait_for(lock, kPollInterval, [this] { return cancel_.load(); });
    }
}

void ViewerSession::connect() {
    if (sessionId_.empty())
        throw ViewerFailure(FailureKind::kFailed, "connect before access was granted");
    // The delivery function runs on the transport's threads. It copies each message into queue_
    // under queueMutex_ with its owed credit and wakes run(), which confirms the credit once it
    // reads the message.
    DeliveryFunction delivery = [this](uint8_t channel, ByteView message, uint64_t owed) {
        // The legacy channels announce a channel's end with an empty message; the transport's
        // end shows in usable().
        if (message.empty() && !directSessionToken_.empty())
            return;
        // With a channel3Sink, data messages and their owed credit go to the sink and never pass
        // through run() or its confirmDelivery call.
        if (channel == 3 && options_.channel3Sink) {
            options_.channel3Sink(message, owed);
            return;
        }
        std::lock_guard lock(queueMutex_);
        queuedBytes_ += message.size();
        queue_.push_back({channel, Bytes(message.begin(), message.end()), owed});
        queueChanged_.notify_all();
    };

    std::shared_ptr<Transport> transport;
    try {
        if (!directSessionToken_.empty()) {
            // Approved through the host's direct listener: one attached TLS channel per session
            // channel, no handshake of its own.
            const auto attached = attachDirectChannels();
            // Slot 0 of the legacy streams stays null; the attached channels fill slots 1 to 3 by
            // channel number.
            LegacyStreams streams{nullptr, attached[0], attached[1], attached[2]};
            transport = Transport::openLegacy(sessionId_, 2, streams, std::move(delivery));
        } else {
            BrokerClient broker(options_.brokerUrl, false);
            if (!options_.caFile.empty())
                broker.setExtraTrustAnchors(options_.caFile);
            // On the broker path the transport authenticates as the operator with the viewer
            // token. The managed-auth context carries the request's exchange and the host's
            // fingerprint into the handshake.
            actAsOperator(broker, ticket_.viewerToken);
            auto context = std::make_shared<ManagedAuthContext>();
            context->exchange = exchange_;
            context->hostIdentityFingerprint = hostFingerprint_;
            broker.managedAuth = context;
            transport = Transport::connect(broker, sessionId_, capabilities_, std::move(delivery),
                                           cancel_, options_.allowLoopback, 2,
                                           options_.transportMode);
        }
    } catch (const DirectChannelRefused& refused) {
        std::string why = "the host's direct listener refused a channel: ";
        why += refused.code;
        throw ViewerFailure(FailureKind::kTransportFailed, why);
    } catch (const std::exception& e) {
        // A failure during cancellation is reported as kCancelled, whatever its cause.
        if (cancel_.load())
            throw ViewerFailure(FailureKind::kCancelled, "cancelled");
        throw ViewerFailure(FailureKind::kTransportFailed,
                            std::string("transport failed: ") + e.what());
    }
    {
        std::lock_guard lock(transportMutex_);
        // Published under the lock so that close(), run() and the send calls on other threads can
        // reach it.
        transport_ = transport;
    }
    // A close() before publication found no transport to close; checking cancel_ again here closes
    // it instead.
    if (cancel_.load())
        transport->close();
    ViewerEvent connected;
    connected.kind = EventKind::kConnected;
    connected.text = !directSessionToken_.empty() ? "direct-tls"
                     : transport->overWebSocket()  ? "websocket"
                                                   : "udp";
    emit(std::move(connected));
}

// Reads messages until cancellation, a stopping callback, the end of the duration or the end of
// the transport. Each message is handled and its events go to onEvent in order.
ViewerSession::End ViewerSession::run(const std::function<bool(const ViewerEvent&)>& onEvent,
                                      std::optional<std::chrono::milliseconds> duration) {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(transportMutex_);
        transport = transport_;
    }
    if (!transport)
        throw ViewerFailure(FailureKind::kFailed, "run before connect");
    const uint64_t start = monotonicMillis();
    // No duration: no end (the largest time).
    const uint64_t endMs =
        duration ? start + static_cast<uint64_t>(std::max<int64_t>(duration->count(), 0))
                 : std::numeric_limits<uint64_t>::max();
    uint64_t nextKeepAlive = start + kKeepAliveMs;
    std::vector<ViewerEvent> fresh;
    runEvents_ = &fresh;
    // Detach clears runEvents_ on every way out, exceptions included, so emit() never writes into
    // this vector after the run ends.
    struct Detach {
        std::vector<ViewerEvent>*& slot;
        ~Detach() { slot = nullptr; }
    } detach{runEvents_};
    // Hands the events since the last call to the caller; false when it wants to stop.
    const auto report = [&] {
        std::vector<ViewerEvent> batch;
        batch.swap(fresh);
        for (const ViewerEvent& event : batch) {
            // A null onEvent accepts everything. The first false stops the loop, and the rest of
            // that batch is not passed on.
            if (onEvent && !onEvent(event))
                return false;
        }
        return true;
    };
    // Emits kClosed and gives the callback a last report; its answer no longer matters because the
    // run returns anyway.
    const auto closed = [&](const std::string& reason) {
        ViewerEvent event;
        event.kind = EventKind::kClosed;
        event.text = reason;
        emit(std::move(event));
        report();
    };
    // Emits and reports the error event, then returns the failure for the caller to throw.
    const auto transportFailure = [&](const std::string& what) -> ViewerFailure {
        ViewerEvent event;
        event.kind = EventKind::kError;
        event.failure = FailureKind::kTransportFailed;
        event.text = "transport failed: " + what;
        emit(event);
        report();
        return ViewerFailure(FailureKind::kTransportFailed, event.text);
    };

    while (true) {
        Message message;
        bool have = false;
        {
            std::unique_lock lock(queueMutex_);
            const uint64_t now = monotonicMillis();
            // Wakes at the nearest of the next keep-alive, one tick and the end. At now 1000 with
            // keep-alive due at 1600 and end at 1100, the wait is 100 ms.
            uint64_t wakeAt = std::min(nextKeepAlive, now + kRunTickMs);
            wakeAt = std::min(wakeAt, endMs);
            queueChanged_.wait_for(lock, std::chrono::milliseconds(wakeAt > now ? wakeAt - now : 0),
                                   [this] { return !queue_.empty() || cancel_.load(); });
            // The backlog is checked after every wait, even while messages are still queued.
            if (queuedBytes_ > kMaxQueuedBytes)
                throw ViewerFailure(FailureKind::kFailed, "viewer fell behind the screen stream");
            if (!queue_.empty()) {
                message = std::move(queue_.front());
                queue_.pop_front();
                // queuedBytes_ always equals the bytes held in queue_: the delivery function adds
                // and this subtracts.
                queuedBytes_ -= message.bytes.size();
                have = true;
            }
        }
        // Cancellation is checked before the popped message is handled, so a message taken in the
        // same turn is dropped.
        if (cancel_.load()) {
            closed("viewer closed");
            return End::kCancelled;
        }
        if (have) {
            // Delivery credit is confirmed as soon as the message leaves the queue, before it is
            // parsed.
            if (message.owed != 0)
                transport->confirmDelivery(message.owed);
            if (message.channel == 3) {
                ViewerEvent event;
                // An empty channel-3 message marks the end of the data channel. On the direct path
                // such messages are dropped in delivery and never get here.
                if (message.bytes.empty()) {
                    event.kind = EventKind::kDataClosed;
                } else {
                    try {
                        // The data frame's id, type and payload become the event's text, sequence
                        // and payload.
                        const data::DataFrame frame = data::parseDataFrame(message.bytes);
                        event.kind = EventKind::kData;
                        event.text = guidText(frame.id);
                        event.sequence = static_cast<uint64_t>(frame.type);
                        event.payload.assign(asText(frame.payload));
                    } catch (const std::exception& e) {
                        event.kind = EventKind::kError;
                        event.failure = FailureKind::kBadPacket;
                        event.text = std::string("bad data packet: ") + e.what();
                        emit(event);
                        report();
                        throw ViewerFailure(FailureKind::kBadPacket, event.text);
                    }
                }
                emit(std::move(event));
            }
            // Empty channel-1 messages are skipped; they only announce the channel's end.
            if (message.channel == 1 && !message.bytes.empty()) {
                try {
                    handleScreenMessage(message.bytes);
                } catch (const ViewerFailure& failure) {
                    if (failure.kind == FailureKind::kCancelled) {
                        // close() from another thread while an answer was on its way.
                        closed("viewer closed");
                        return End::kCancelled;
                    }
                    ViewerEvent event;
                    event.kind = EventKind::kError;
                    event.failure = failure.kind;
                    event.text = failure.what();
                    emit(std::move(event));
                    report();
                    throw;
                }
            }
            // Events are reported after each message, so the callback sees them before the next
            // wait; false ends the run.
            if (!report())
                return End::kStopped;
        }
        const uint64_t now = monotonicMillis();
        if (now >= endMs)
            return End::kDurationElapsed;
        if (now >= nextKeepAlive) {
            nextKeepAlive = now + kKeepAliveMs;
            try {
                // A keep-alive error on a transport that is no longer usable is not thrown here;
                // the checks below handle it once nothing is queued.
                transport->keepAlive();
            } catch (const std::exception& e) {
                if (cancel_.load()) {
                    closed("viewer closed");
                    return End::kCancelled;
                }
                // A closed transport is looked at below, once its last messages are read.
                if (transport->usable())
                    throw transportFailure(e.what());
            }
        }
        // While messages keep arriving, the closed checks are skipped, so everything already
        // delivered is read first.
        if (have)
            continue;
        // Everything delivered has been read: now a closed transport ends the run.
        if (const std::exception_ptr failure = transport->failure()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                throw transportFailure(e.what());
            }
        }
        if (!transport->usable()) {
            // Closed by the host's channel close, or silent for too long; the broker tells
            // an ended session apart from a lost peer.
            if (transport->silenceMs() < kClosedSilenceMs || sessionEnded()) {
                closed("the host ended the session");
                return End::kClosed;
            }
            throw transportFailure("Peer no longer reachable");
        }
    }
}

// Any error counts as not ended, so a broker that cannot be reached leads to the lost-peer failure
// in run().
bool ViewerSession::sessionEnded() noexcept {
    try {
        const ViewerApi::Reply reply =
            api_.call("/api/sessions/" + sessionId_ + "/status", std::nullopt, ticket_.viewerToken);
        return reply.status == 410;
    } catch (const std::exception&) {
        return false;
    }
}

// Dispatches on the four-byte magic. Cursor packets and tile frames ignored during video return
// before sendDueRequests(); every other handled packet lets the one-time settings and switch
// requests go out.
void ViewerSession::handleScreenMessage(ByteView message) {
    if (magicIs(message, "QBS4")) {
        ScreenPacket packet;
        try {
            packet = parseScreenPacket(message);
        } catch (const std::exception& e) {
            badPacket("screen", e.what());
        }
        // Once the video stream shows, tile frames are only noted, but cursor packets are still
        // applied.
        if (packet.type != FrameType::kCursor && videoShowing_) {
            ViewerEvent event;  // a tile frame still on its way while the stream shows
            event.kind = EventKind::kIgnored;
            event.text = "QBS4";
            event.bytes = message.size();
            emit(std::move(event));
            return;
        }
        if (packet.type == FrameType::kCursor) {
            ViewerEvent event;
            event.kind = EventKind::kCursor;
            event.sequence = packet.sequence;
            event.x = packet.cursorX;
            event.y = packet.cursorY;
            event.visible = packet.cursorVisible;
            emit(std::move(event));
            return;
        }
        handleFrame(packet, message.size());
    } else if (magicIs(message, "QBM1")) {
        DisplayPacket packet;
        try {
            packet = parseDisplayPacket(message);
        } catch (const std::exception& e) {
            badPacket("display", e.what());
        }
        handleDisplayPacket(packet);
    } else if (magicIs(message, "QBQ1")) {
        ScreenSettings settings;
        try {
            settings = parseScreenSettings(message);
        } catch (const std::exception& e) {
            badPacket("screen settings", e.what());
        }
        handleScreenSettings(settings);
    } else if (magicIs(message, "QBVC")) {
        handleVideoControl(message);
    } else if (magicIs(message, "QBV1")) {
        handleVideoChunk(message);
    } else if (magicIs(message, "QBA1")) {
        SecureAttentionRecord record;
        try {
            record = parseSecureAttentionRecord(message);
        } catch (const std::exception& e) {
            badPacket("secure attention record", e.what());
        }
        ViewerEvent event;
        event.kind = EventKind::kSecureAttention;
        event.x = record.kind;
        event.sequence = record.value;
        event.detail = record.detail;
        emit(std::move(event));
    } else {
        // Whatever later hosts add: this viewer notes them and reads on.
        ViewerEvent event;
        event.kind = EventKind::kIgnored;
        event.text = printableMagic(message);
        event.bytes = message.size();
        emit(std::move(event));
    }
    sendDueRequests();
}

// The canvas changes under canvasMutex_. writeSnapshots() runs after the block because it reads
// canvas(), which takes the same mutex.
void ViewerSession::handleFrame(const ScreenPacket& packet, size_t bytes) {
    {
        std::lock_guard lock(canvasMutex_);
        try {
            screen_.apply(packet);
        } catch (const std::exception& e) {
            badPacket("screen", e.what());
        }
    }
    ++framesApplied_;
    writeSnapshots(packet.sequence);
    ViewerEvent event;
    event.kind = EventKind::kFrame;
    event.sequence = packet.sequence;
    event.frameType = packet.type;
    event.tiles = packet.tiles.size();
    event.bytes = bytes;
    // A frame counts as lossy when any of its tiles is JPEG.
    event.lossy = std::any_of(packet.tiles.begin(), packet.tiles.end(),
                              [](const ParsedTile& t) { return t.codec == TileCodec::kJpeg; });
    event.width = packet.width;
    event.height = packet.height;
    // A full frame marks the whole picture as changed; a partial frame lists each tile's
    // rectangle.
    if (packet.type == FrameType::kFull) {
        event.changed.push_back({0, 0, packet.width, packet.height});
    } else {
        for (const ParsedTile& tile : packet.tiles)
            event.changed.push_back(tile.rect);
    }
    emit(std::move(event));
}

// Accept messages carry the adaptive profile. Feedback messages take the meter's report and
// restart the one-second feedback interval from now.
void ViewerSession::sendVideoControl(uint8_t kind, std::string_view protocol, uint64_t value,
                                     uint8_t reason) {
    VideoControl control;
    control.kind = kind;
    control.epoch = kVideoStreamEpoch;
    control.protocol = std::string(protocol);
    if (kind == kVideoControlAccept)
        control.profile = std::string(kVideoProfileAdaptive);
    control.reason = reason;
    control.value = value;
    if (kind == kVideoControlFeedback) {
        lastFeedbackUs_ = options_.clock->nowMicros();
        const VideoFeedbackMeter::Report report = feedback_.take(lastFeedbackUs_);
        control.throughputBps = report.throughputBps;
        control.delayUs = report.delayUs;
        control.impairmentPpm = report.impairmentPpm;
    }
    send(buildVideoControl(control));
}

void ViewerSession::handleVideoControl(ByteView message) {
    VideoControl control;
    try {
        control = parseVideoControl(message);
    } catch (const std::exception& e) {
        badPacket("video control", e.what());
    }
    if (control.kind == kVideoControlOffer) {
        // Acceptance needs generation 5 and an offer of QBS5 with the adaptive profile; the
        // feedback meter starts at that moment.
        if (options_.generation == 5 && control.protocol == kVideoProtocolQbs5 &&
            control.profile == kVideoProfileAdaptive) {
            sendVideoControl(kVideoControlAccept, kVideoProtocolQbs5);
            lastFeedbackUs_ = options_.clock->nowMicros();
            feedback_.start(lastFeedbackUs_);
        } else {
            sendVideoControl(kVideoControlRequest, kVideoProtocolQbs4, 0, 1);  // declined
        }
    } else if (control.kind == kVideoControlFallback) {
        // After a fallback the canvas stops showing the stream, so tile frames are applied again.
        videoShowing_ = false;
        ViewerEvent event;
        event.kind = EventKind::kVideoFallback;
        event.x = control.reason;
        emit(std::move(event));
    } else {
        // Any other kind is one that a viewer sends, so it is refused when it comes from the host.
        badPacket("video control", "a viewer's kind from the host");
    }
}

void ViewerSession::handleVideoChunk(ByteView message) {
    std::optional<Bytes> frame;
    try {
        // chunks_ returns a frame only once every chunk of it has arrived; until then nothing more
        // happens.
        frame = chunks_.add(parseQbv1Chunk(message));
    } catch (const std::exception& e) {
        badPacket("video chunk", e.what());
    }
    if (!frame)
        return;
    // The key flag is byte 5, and the sequence is the big-endian 64-bit value at offset 24 when
    // the frame has at least 32 bytes. The value at offset 48 feeds the meter only when the frame
    // has at least 56 bytes.
    const bool key = (*frame)[5] == 1;
    const uint64_t sequence = frame->size() >= 32 ? loadBe64(frame->data() + 24) : 0;
    if (frame->size() >= 56)
        feedback_.frameArrived(sequence, loadBe64(frame->data() + 48), options_.clock->nowMicros(),
                               frame->size());
    // A non-key frame is used only if it directly follows the last one. With last 7 and frame 9,
    // one key-frame request is sent, and later frames are dropped until a key frame arrives.
    if (!key && (keyAwaited_ || sequence != lastVideoSequence_ + 1)) {
        // A frame in between never arrived (the host gave it up): only a key frame helps now.
        if (!keyAwaited_)
            sendVideoControl(kVideoControlRequest, kVideoProtocolQbs5, 0, 1);
        keyAwaited_ = true;
        return;
    }
    Qbs5Frame info;
    {
        std::lock_guard lock(canvasMutex_);
        try {
            info = applyQbs5Frame(*frame, videoPicture_);
        } catch (const std::exception& e) {
            badPacket("video frame", e.what());
        }
        // Decoded pictures reach the canvas only while the stream shows; before that they only
        // build up videoPicture_.
        if (videoShowing_)
            screen_.show(videoPicture_);
    }
    keyAwaited_ = false;
    lastVideoSequence_ = info.sequence;
    // The first key frame with sequence 1 switches the canvas to the stream and sends the recovery
    // acknowledgement with value 1. This happens only once per session.
    if (!videoAcknowledged_ && info.sequence == 1 && info.key) {
        // The stream's first frame is in the picture: from here on the canvas shows the stream.
        videoAcknowledged_ = true;
        videoShowing_ = true;
        {
            std::lock_guard lock(canvasMutex_);
            screen_.show(videoPicture_);
        }
        sendVideoControl(kVideoControlRecoveryAck, kVideoProtocolQbs5, 1);
    }
    // Feedback goes out at most once a second and only as frames arrive.
    if (options_.clock->nowMicros() - lastFeedbackUs_ >= 1'000'000)
        sendVideoControl(kVideoControlFeedback, kVideoProtocolQbs5);
    ++framesApplied_;
    writeSnapshots(info.sequence);
    ViewerEvent event;
    event.kind = EventKind::kFrame;
    event.generation = 5;
    event.sequence = info.sequence;
    event.frameType = info.key ? FrameType::kFull : FrameType::kPartial;
    event.key = info.key;
    event.motion = info.motion;
    event.tiles = info.tiles;
    event.bytes = frame->size();
    event.width = info.width;
    event.height = info.height;
    // Video frames always mark the whole picture as changed.
    event.changed.push_back({0, 0, info.width, info.height});
    emit(std::move(event));
}

void ViewerSession::handleDisplayPacket(const DisplayPacket& packet) {
    ViewerEvent event;
    event.display = packet;
    switch (packet.kind) {
        case DisplayPacketKind::kList:
            event.kind = EventKind::kDisplayList;
            // Seeing a display list lets sendDueRequests() send the display switch that was asked
            // for.
            displayListSeen_ = true;
            break;
        case DisplayPacketKind::kSwitchDone:
            event.kind = EventKind::kDisplaySwitchDone;
            break;
        case DisplayPacketKind::kSwitchRefused:
            event.kind = EventKind::kDisplaySwitchRefused;
            break;
        case DisplayPacketKind::kSwitchRequest:
            // badPacket() throws, so no event is emitted for a switch request from the host.
            badPacket("display", "a switch request comes from a viewer, not from the host");
    }
    emit(std::move(event));
}

void ViewerSession::handleScreenSettings(const ScreenSettings& settings) {
    if (settings.mode != kScreenSettingsStatement)
        badPacket("screen settings", "a request comes from a viewer, not from the host");
    // The host's statement fills in any setting the user did not give.
    hostSettings_ = settings;
    ViewerEvent event;
    event.kind = EventKind::kScreenSettings;
    event.settings = settings;
    emit(std::move(event));
}

void ViewerSession::sendDueRequests() {
    // Sent once, after the first applied frame, and only when a quality or height cap was asked
    // for. The flag is set before the grant check, so a refused grant throws only once.
    if (!settingsSent_ && framesApplied_ > 0 && (options_.quality || options_.heightCap)) {
        settingsSent_ = true;
        if (!granted("screenSettings"))
            throw ViewerFailure(FailureKind::kDenied, "the host did not grant screen settings");
        // Unset values fall back to the host's statement, or to 3 and 0 without one: quality 2
        // alone with a stated cap of 1080 sends 2 and 1080.
        const uint32_t level = options_.quality.value_or(hostSettings_ ? hostSettings_->level : 3);
        const uint32_t cap =
            options_.heightCap.value_or(hostSettings_ ? hostSettings_->heightCap : 0);
        sendScreenSettings(level, cap);
    }
    // The switch goes out once, after the first display list arrives.
    if (!switchSent_ && displayListSeen_ && options_.switchDisplay) {
        switchSent_ = true;
        if (!granted("displaySwitch"))
            throw ViewerFailure(FailureKind::kDenied, "the host did not grant display switching");
        requestDisplaySwitch(*options_.switchDisplay);
    }
}

uint32_t ViewerSession::sendScreenSettings(uint32_t level, uint32_t heightCap) {
    ScreenSettings settings;
    settings.mode = kScreenSettingsRequest;
    settings.level = level;
    settings.heightCap = heightCap;
    // sendMutex_[0] guards channel 1 and the request counter. The counter advances only after a
    // successful send, so a failed build or send leaves the number to be used again.
    std::lock_guard lock(sendMutex_[0]);
    settings.request = nextSettingsRequest_;
    Bytes packet;
    try {
        packet = buildScreenSettings(settings);
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kFailed,
                            "quality must be 1 to 4 and the height cap 0, 720, 1080 or 1440");
    }
    sendLocked(packet, 1);
    return nextSettingsRequest_++;
}

uint32_t ViewerSession::requestDisplaySwitch(uint32_t displayIndex) {
    DisplayPacket request;
    request.kind = DisplayPacketKind::kSwitchRequest;
    request.displayIndex = displayIndex;
    std::lock_guard lock(sendMutex_[0]);
    request.request = nextSwitchRequest_;
    // The tag carries the last input sequence number sent.
    request.tag = static_cast<uint64_t>(inputSequence_.load());
    Bytes packet;
    try {
        packet = buildDisplayPacket(request);
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kFailed, "display index must be 0 to 15");
    }
    sendLocked(packet, 1);
    return nextSwitchRequest_++;
}

int64_t ViewerSession::sendInput(InputPacket packet) {
    if ((capabilities_ & 2) == 0)
        throw ViewerFailure(FailureKind::kDenied, "the host did not grant control");
    std::lock_guard lock(sendMutex_[1]);
    // The number is taken under the input lock and stored only once the packet builds: with 41
    // sent before, this packet is 42.
    packet.sequence = inputSequence_.load() + 1;
    Bytes bytes;
    try {
        bytes = buildInputPacket(packet);
    } catch (const std::exception&) {
        throw ViewerFailure(FailureKind::kFailed, "input packet breaks the input rules");
    }
    inputSequence_.store(packet.sequence);
    sendLocked(bytes, 2);
    return packet.sequence;
}

// Holding the input lock keeps sendInput() from adding input while the channel is being finished;
// the host gets up to kInputFinishMs to handle what was sent.
void ViewerSession::finishInput() {
    std::lock_guard lock(sendMutex_[1]);
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard transportLock(transportMutex_);
        transport = transport_;
    }
    if (!transport)
        throw ViewerFailure(FailureKind::kFailed, "not connected");
    // Without capability bit 2 there is no input channel to finish.
    if ((capabilities_ & 2) == 0)
        return;  // no input channel
    try {
        transport->finishSending(2, kInputFinishMs);
    } catch (const std::exception& e) {
        if (cancel_.load())
            throw ViewerFailure(FailureKind::kCancelled, "cancelled");
        throw ViewerFailure(FailureKind::kTransportFailed,
                            std::string("transport failed: ") + e.what());
    }
}

void ViewerSession::sendData(ByteView frame) {
    send(frame, 3);
}

void ViewerSession::confirmData(uint64_t owed) {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(transportMutex_);
        transport = transport_;
    }
    // Zero credit and a missing transport are both ignored.
    if (transport && owed != 0)
        transport->confirmDelivery(owed);
}

bool ViewerSession::usable() const {
    std::lock_guard lock(transportMutex_);
    return transport_ && transport_->usable();
}

void ViewerSession::send(ByteView message, uint8_t channel) {
    // There is one mutex per channel 1 to 3, indexed by channel minus one; callers that already
    // hold it use sendLocked().
    std::lock_guard lock(sendMutex_[channel - 1]);
    sendLocked(message, channel);
}

void ViewerSession::sendLocked(ByteView message, uint8_t channel) {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(transportMutex_);
        transport = transport_;
    }
    if (!transport)
        throw ViewerFailure(FailureKind::kFailed, "not connected");
    try {
        const auto started = std::chrono::steady_clock::now();
        // A send returns once the host acknowledged the message: for one envelope, a round trip.
        // The direct listener's channels acknowledge nothing: a send there ends once it is on its
        // way, which times no round trip.
        if (transport->send(message, channel) && message.size() <= 1024 && !transport->legacy()) {
            roundTripMicros_.store(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
        }
    } catch (const std::exception& e) {
        if (cancel_.load())
            throw ViewerFailure(FailureKind::kCancelled, "cancelled");
        throw ViewerFailure(FailureKind::kTransportFailed,
                            std::string("transport failed: ") + e.what());
    }
}

// Runs after every applied frame. snapshotPath is overwritten each time, while snapshotDir gets
// one file per sequence, named frame-<sequence>.png.
void ViewerSession::writeSnapshots(uint64_t sequence) {
    if (options_.snapshotPath.empty() && options_.snapshotDir.empty())
        return;
    const Canvas picture = canvas();
    try {
        if (!options_.snapshotPath.empty())
            writePng(picture, options_.snapshotPath);
        if (!options_.snapshotDir.empty())
            writePng(picture, options_.snapshotDir + "/frame-" + std::to_string(sequence) + ".png");
    } catch (const std::exception& e) {
        throw ViewerFailure(FailureKind::kFailed, std::string("snapshot failed: ") + e.what());
    }
}

void ViewerSession::close() {
    // cancel_ is set first. Notifying under queueMutex_ means a waiter cannot miss the wake-up
    // between checking its predicate and starting to wait.
    cancel_.store(true);
    {
        std::lock_guard lock(queueMutex_);
        queueChanged_.notify_all();
    }
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(transportMutex_);
        transport = transport_;
    }
    if (transport)
        transport->close();
}

// A separate API object with a flag that never becomes true is used, because close() has already
// set cancel_, which api_ shares.
void ViewerSession::endAtBroker() noexcept {
    if (sessionId_.empty())
        return;
    try {
        static const std::atomic<bool> kNever{false};
        ViewerApi api(options_.brokerUrl, options_.caFile, kNever);
        api.call("/api/sessions/" + sessionId_ + "/stop", "null", ticket_.viewerToken);
    } catch (const std::exception&) {
        // The session lapses at the broker by itself.
    }
}

Canvas ViewerSession::canvas() const {
    std::lock_guard lock(canvasMutex_);
    return screen_.canvas();
}

void ViewerSession::readCanvas(const std::function<void(const Canvas&)>& reader) const {
    std::lock_guard lock(canvasMutex_);
    reader(screen_.canvas());
}

uint32_t ViewerSession::pixelAt(uint32_t x, uint32_t y) const {
    std::lock_guard lock(canvasMutex_);
    const Canvas& c = screen_.canvas();
    // Coordinates outside the canvas read as 0.
    return x < c.width && y < c.height ? c.at(x, y) : 0;
}

// Returns a copy taken under the lock, so callers can read it while events keep arriving.
std::vector<ViewerEvent> ViewerSession::events() const {
    std::lock_guard lock(eventsMutex_);
    return {events_.begin(), events_.end()};
}

bool ViewerSession::granted(const std::string& option) const {
    const auto found = grants_.find(option);
    // An option the host did not mention counts as not granted.
    return found != grants_.end() && found->second;
}

}  // namespace qb::viewer

// The relay carriers: relay frames over UDP (with the STUN probe and the binding of every channel)
// or over a WebSocket (with binding, reconnection and rebinding), the datagram sender with its
// would-block rule, and the receiving thread of both.
#include "transport/relay_carrier.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "channel/envelope.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "transport/native_errors.h"
#include "transport/native_websocket.h"
#include "transport/stun.h"

namespace qb {
namespace {

// Caps the time spent resolving every relay endpoint together, while kResolutionPerEndpointMs caps
// each single lookup: with 2500 ms already spent, the next endpoint gets min(1500, 3000) = 1500
// ms, and after 4000 ms it gets 0.
constexpr uint64_t kResolutionBudgetMs = 4000;
constexpr uint64_t kResolutionPerEndpointMs = 3000;
// Measured from the end of resolution, this one deadline covers STUN probing and channel binding
// for all candidate addresses, so a slow first address leaves less time for the next.
constexpr uint64_t kProbeBudgetMs = 4000;
// Each probed address gets two STUN attempts of this length, each with a new transaction id.
constexpr uint64_t kStunWaitMs = 350;
constexpr uint64_t kChannelBindBudgetMs = 3000;
// A bind request is resent after this long without an acknowledgement, and the socket is polled in
// kBindPollMs slices meanwhile.
constexpr uint64_t kBindAnswerWaitMs = 300;
constexpr int kBindPollMs = 25;
// Distinct resolved addresses beyond this count are dropped, so a large DNS answer cannot grow the
// probe list.
constexpr size_t kMaxRelayAddresses = 16;
// Bind requests from refresh() go out at most once per interval, however often it is called.
constexpr uint64_t kRefreshIntervalMs = 5000;
constexpr uint64_t kWebSocketAttemptMs = 5000;
constexpr uint64_t kWebSocketBindBudgetMs = 4000;
// Counted from the start of reconnect(), so the time open() takes uses it up; each channel then
// has min(now + kRebindBudgetMs, this deadline) to rebind.
constexpr uint64_t kReconnectBudgetMs = 15000;
constexpr uint64_t kRebindBudgetMs = 3000;
constexpr auto kRebindResendInterval = std::chrono::milliseconds(500);
// A close frame gets only kCloseSendBudgetMs of would-block waiting, data gets this longer budget.
constexpr uint64_t kDataSendBudgetMs = 2000;
constexpr uint64_t kCloseSendBudgetMs = 100;
// The WebSocket receive wait is kept short so the loop sees closing_ and a replaced socket within
// this time.
constexpr uint64_t kWebSocketReceiveSliceMs = 250;
constexpr uint64_t kWebSocketSendWaitMs = 5000;

// "udp://host:port/" → host and port; nothing for a text that is not an endpoint.
std::optional<std::pair<std::string, uint16_t>> datagramEndpoint(std::string_view text) {
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.rfind("udp://", 0) == 0)
        text.remove_prefix(6);
    try {
        return splitHostPort(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

}  // namespace

// --- RelayChannels ------------------------------------------------------------------------------

void RelayChannels::add(uint8_t channel, ByteView allocationId, ByteView authenticationKey) {
    // Channel numbers 1 to 3 map to slots 0 to 2. Adding a number again replaces its record, with
    // new send and receive allocations and a new replay window.
    if (channel < 1 || channel > 3)
        throwInvalidProtocolData();
    auto record = std::make_unique<Channel>();
    record->send = std::make_unique<RelayAllocation>(allocationId, authenticationKey);
    record->receive = std::make_unique<RelayAllocation>(allocationId, authenticationKey);
    channels_[channel - 1] = std::move(record);
}

// The added channels, in ascending order; callers loop over this for binding and refreshing.
std::vector<uint8_t> RelayChannels::numbers() const {
    std::vector<uint8_t> numbers;
    for (uint8_t number = 1; number <= 3; ++number) {
        if (channels_[number - 1])
            numbers.push_back(number);
    }
    return numbers;
}

// The channel must have been added: the slot is dereferenced without a check.
Bytes RelayChannels::frame(uint8_t channel, uint8_t kind, ByteView payload) {
    return buildRelayFrame(*channels_[channel - 1]->send, kind, channel, role_, payload);
}

// Writes the frame into `out` and returns its length, so callers can reuse one buffer instead of
// allocating per frame.
size_t RelayChannels::frame(uint8_t channel, uint8_t kind, ByteView payload,
                            std::span<uint8_t> out) {
    return buildRelayFrame(*channels_[channel - 1]->send, kind, channel, role_, payload, out);
}

// checkRelayFrame gets a lookup that yields the receive allocation of an added channel, or null
// for any other number, and returns the frame's channel. A runtime_error from it is dropped only
// when dropMalformed is set; otherwise it propagates.
std::optional<RelayChannels::Arrived> RelayChannels::accept(ByteView frame, bool dropMalformed) {
    uint8_t number = 0;
    try {
        number = checkRelayFrame(frame, role_, [this](uint8_t n) -> RelayAllocation* {
            return n >= 1 && n <= 3 && channels_[n - 1] ? channels_[n - 1]->receive.get() : nullptr;
        });
    } catch (const std::runtime_error&) {
        if (dropMalformed)
            return std::nullopt;
        throw;
    }
    const RelayFrameView view = readRelayFrame(frame);
    // A sequence the channel's window rejects returns nothing instead of throwing.
    if (!channels_[number - 1]->window.accept(view.relaySequence))
        return std::nullopt;
    // A data envelope must be at least kEnvelopeMinSize long and name this channel in byte 5. The
    // throw sits outside the try above, so it escapes even with dropMalformed set.
    if (view.kind == kRelayKindData &&
        (view.payload.size() < kEnvelopeMinSize || view.payload[5] != number)) {
        throw std::runtime_error("Relay channel binding mismatch");
    }
    return Arrived{number, view.kind, view.payload};
}

// --- RelayCarrier -------------------------------------------------------------------------------

RelayCarrier::RelayCarrier(RelaySettings settings, std::shared_ptr<RelayChannels> channels)
    : settings_(std::move(settings)), channels_(std::move(channels)) {}

// receive() runs on its own thread. An exception while not closing is stored in failure_ under
// stateMutex_, which wakes bind waiters that rethrow it, and is then reported through
// carrierFailed. During closing it is swallowed.
void RelayCarrier::start(CarrierEvents& events) {
    events_ = &events;
    thread_ = std::thread([this] {
        try {
            receive();
        } catch (const std::exception&) {
            if (closing_.load())
                return;
            {
                std::lock_guard state(stateMutex_);
                failure_ = std::current_exception();
                stateChanged_.notify_all();
            }
            events_->carrierFailed(std::current_exception());
        }
    });
}

// The notify happens under stateMutex_ so a waiter that has checked closing_ but not yet started
// waiting cannot miss the wake-up.
void RelayCarrier::close() {
    closing_ = true;
    std::lock_guard state(stateMutex_);
    stateChanged_.notify_all();
}

void RelayCarrier::finish() {
    close();
    if (!thread_.joinable())
        return;
    // Finishing from the receiving thread itself, for example from a callback it runs, detaches
    // instead, since a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

// Bind acknowledgements only mark the channel bound and wake waiters. Every other kind goes to the
// events as an envelope.
void RelayCarrier::deliver(const RelayChannels::Arrived& arrived) {
    if (arrived.kind == kRelayKindBindAck) {
        std::lock_guard state(stateMutex_);
        bound_[arrived.channel - 1] = true;
        stateChanged_.notify_all();
        return;
    }
    events_->envelopeArrived(arrived.channel, arrived.envelope);
}

// Channels that are added and not marked closed in closed_; refresh and rebind only touch these.
std::vector<uint8_t> RelayCarrier::openChannels() const {
    std::vector<uint8_t> open;
    for (const uint8_t channel : channels_->numbers()) {
        if (!closed_[channel - 1].load())
            open.push_back(channel);
    }
    return open;
}

// --- RelayUdpCarrier ----------------------------------------------------------------------------

RelayUdpCarrier::RelayUdpCarrier(RelaySettings settings, std::shared_ptr<RelayChannels> channels)
    : RelayCarrier(std::move(settings), std::move(channels)),
      sendRule_(closing_, settings_.diagnostics) {}

// finish() stops and joins the receiving thread before the members it uses are destroyed.
RelayUdpCarrier::~RelayUdpCarrier() {
    finish();
}

// frameRoom_ is one shared buffer, so the frame is built under sendMutex_. When held_ is not
// holding, anything already held is flushed first so datagrams leave in call order. Otherwise the
// frame is queued and flushed once the batch fills.
void RelayUdpCarrier::transmit(uint8_t channel, ByteView envelope, bool isClose) {
    std::lock_guard send(sendMutex_);
    const ByteView frame =
        ByteView(frameRoom_).first(channels_->frame(channel, kRelayKindData, envelope, frameRoom_));
    if (!held_.holds()) {
        held_.flush(*udp_, sendRule_);  // what the receiving thread holds goes first
        sendDatagram(relayAddresses_[relayIndex_.load()], frame, isClose);
        return;
    }
    if (closing_.load())
        throw std::runtime_error("Datagram send cancelled");
    held_.add(relayAddresses_[relayIndex_.load()], frame, isClose);
    if (held_.batch.full())
        held_.flush(*udp_, sendRule_);
}

void RelayUdpCarrier::holdSends(bool on) {
    std::lock_guard send(sendMutex_);
    held_.holdSender(on, *udp_, sendRule_);
}

// The rate check runs under sendMutex_, but the lock is released before sending, because
// sendBindRequest takes the same non-recursive mutex again. Every open channel is refreshed at
// every relay address, not only the current one.
void RelayUdpCarrier::refresh() {
    {
        std::lock_guard send(sendMutex_);
        const uint64_t now = monotonicMillis();
        if (now - lastRefreshMs_ < kRefreshIntervalMs)
            return;
        lastRefreshMs_ = now;
    }
    for (const uint8_t channel : openChannels()) {
        for (const SocketAddress& address : relayAddresses_)
            sendBindRequest(channel, address);
    }
}

// A bind request is a frame of kind kRelayKindBindRequest with an empty payload.
void RelayUdpCarrier::sendBindRequest(uint8_t channel, const SocketAddress& to) {
    std::lock_guard send(sendMutex_);
    sendDatagram(to, channels_->frame(channel, kRelayKindBindRequest, {}), false);
}

// sendRule_ returns a nonzero error once the budget runs out or the send fails, and that error is
// thrown as NativeDatagramSendError.
void RelayUdpCarrier::sendDatagram(const SocketAddress& to, ByteView bytes, bool isClose) {
    if (const int error = sendRule_.send(*udp_, isClose ? kCloseSendBudgetMs : kDataSendBudgetMs,
                                         [&] { return udp_->sendTo(to, bytes); })) {
        throw NativeDatagramSendError(socketErrorNumber(error));
    }
}

// Resolves and deduplicates the relay endpoints, then probes the addresses in order. The first one
// that answers STUN gets its socket installed and its channels bound. If binding fails, that
// socket is dropped and the next address is tried. It returns false when none succeeds.
bool RelayUdpCarrier::probeAndBind(const std::atomic<bool>& cancel) {
    if (settings_.datagramEndpoints.empty())
        return false;
    const auto stopped = [&] { return cancel.load() || closing_.load(); };
    std::vector<SocketAddress> addresses;
    const uint64_t resolutionStart = monotonicMillis();
    try {
        for (const std::string& text : settings_.datagramEndpoints) {
            const auto endpoint = datagramEndpoint(text);
            if (!endpoint)
                continue;
            // Example: if 2500 ms have passed since resolution began, this endpoint gets min(1500,
            // 3000) = 1500 ms.
            const uint64_t spent = monotonicMillis() - resolutionStart;
            const uint64_t remaining =
                spent >= kResolutionBudgetMs ? 0 : kResolutionBudgetMs - spent;
            for (const SocketAddress& found : resolveEndpoint(
                     endpoint->first, endpoint->second, false, &cancel,
                     std::min(remaining, kResolutionPerEndpointMs), "Relay resolution timed out")) {
                bool known = false;
                for (const SocketAddress& a : addresses)
                    known = known || a == found;
                if (!known && addresses.size() < kMaxRelayAddresses)
                    addresses.push_back(found);
            }
        }
    } catch (const std::runtime_error&) {
        // A timeout or failure on any endpoint discards every address found so far.
        return false;
    }

    const uint64_t budgetEnd = monotonicMillis() + kProbeBudgetMs;
    Bytes buffer(2048);
    for (const SocketAddress& address : addresses) {
        if (stopped() || monotonicMillis() >= budgetEnd)
            break;
        std::unique_ptr<NativeUdpSocket> socket;
        try {
            // Each address is probed from a new socket of its own family. If the socket cannot be
            // created, the address is skipped.
            socket = std::make_unique<NativeUdpSocket>(address.family());
        } catch (const std::runtime_error&) {
            continue;
        }
        bool answered = false;
        for (int attempt = 0; attempt < 2 && !answered && !stopped(); ++attempt) {
            StunTransactionId transaction{};
            randomBytes(transaction);
            // A failed send moves on to the next attempt without waiting.
            if (socket->sendTo(address, buildStunBindingRequest(transaction)) != 0)
                continue;
            const uint64_t waitEnd = monotonicMillis() + kStunWaitMs;
            while (!answered && monotonicMillis() < waitEnd) {
                SocketAddress source;
                const auto size = socket->receiveFrom(buffer, source, kBindPollMs);
                // Timeouts and datagrams from other sources are ignored. A response that fails to
                // parse, such as one for another transaction, does not end the wait either.
                if (!size || !(source == address))
                    continue;
                try {
                    parseStunBindingResponse(ByteView(buffer).first(*size), transaction);
                    answered = true;
                } catch (const std::runtime_error&) {
                }
            }
        }
        if (!answered)
            continue;

        {
            // transmit and refresh read udp_ and the relay addresses, so they are replaced under
            // sendMutex_. The relay list keeps only addresses of the answering family, since the
            // socket can reach no others, and relayIndex_ points at the answering address.
            std::lock_guard send(sendMutex_);
            udp_ = std::move(socket);
            relayAddresses_.clear();
            for (const SocketAddress& a : addresses) {
                if (a.family() == address.family())
                    relayAddresses_.push_back(a);
            }
            for (size_t i = 0; i < relayAddresses_.size(); ++i) {
                if (relayAddresses_[i] == address)
                    relayIndex_ = i;
            }
        }
        // Binding shares budgetEnd, so a failed bind leaves only the rest of that budget for the
        // remaining addresses.
        if (bind(cancel, budgetEnd))
            return true;
        std::lock_guard send(sendMutex_);
        udp_.reset();
    }
    // On total failure the carrier is left with no relay addresses and index 0.
    std::lock_guard send(sendMutex_);
    relayAddresses_.clear();
    relayIndex_ = 0;
    return false;
}

// Runs before the receiving thread exists, so it reads udp_ itself. For each channel it clears the
// bound flag and resends a bind request every kBindAnswerWaitMs until the acknowledgement arrives
// or the deadline passes.
bool RelayUdpCarrier::bind(const std::atomic<bool>& cancel, uint64_t budgetEndMs) {
    Bytes buffer(2048);
    for (const uint8_t channel : channels_->numbers()) {
        const auto bound = [&] {
            std::lock_guard state(stateMutex_);
            return bound_[channel - 1];
        };
        {
            std::lock_guard state(stateMutex_);
            bound_[channel - 1] = false;
        }
        // Example: with 1000 ms left of the probe budget, this channel gets 1000 ms rather than
        // 3000.
        const uint64_t deadline = std::min(monotonicMillis() + kChannelBindBudgetMs, budgetEndMs);
        while (!bound()) {
            if (cancel.load() || closing_.load() || monotonicMillis() >= deadline)
                return false;
            try {
                sendBindRequest(channel, relayAddresses_[relayIndex_.load()]);
            } catch (const std::runtime_error&) {
                return false;
            }
            const uint64_t waitEnd = monotonicMillis() + kBindAnswerWaitMs;
            while (!bound() && monotonicMillis() < waitEnd) {
                SocketAddress source;
                const auto size = udp_->receiveFrom(buffer, source, kBindPollMs);
                // Only datagrams from the address currently in use are read.
                if (!size || !(source == relayAddresses_[relayIndex_.load()]))
                    continue;
                try {
                    // Only bind acknowledgements count while binding; data is not taken yet.
                    const auto arrived = channels_->accept(ByteView(buffer).first(*size));
                    if (arrived && arrived->kind == kRelayKindBindAck) {
                        std::lock_guard state(stateMutex_);
                        bound_[arrived->channel - 1] = true;
                    }
                } catch (const std::runtime_error&) {
                    // other datagrams are ignored while binding
                }
            }
        }
    }
    return true;
}

// Later sends follow the relay address a frame last came from. relayIndex_ is atomic, so this
// needs no send lock.
void RelayUdpCarrier::noteSource(const SocketAddress& source) {
    for (size_t i = 0; i < relayAddresses_.size(); ++i) {
        if (relayAddresses_[i] == source)
            relayIndex_ = i;
    }
}

// The thread id is recorded under sendMutex_ before any reads. While a read returns more than one
// datagram, sends are held and flushed afterwards, so sends made while the batch is delivered go
// out together.
void RelayUdpCarrier::receive() {
    {
        std::lock_guard send(sendMutex_);
        held_.receiver = std::this_thread::get_id();
    }
    udp_->receiveCoalesced();  // only this thread reads the socket from now on
    DatagramBatch batch;
    const auto hold = [this](bool on) {
        std::lock_guard send(sendMutex_);
        held_.holding = on;
        if (!on)
            held_.flush(*udp_, sendRule_);
    };
    while (!closing_.load()) {
        const size_t count = udp_->receiveBatch(batch, 50);
        if (count > 1)
            hold(true);
        try {
            deliverBatch(batch, count);
        } catch (...) {
            std::lock_guard send(sendMutex_);
            held_.holding = false;
            held_.batch.clear();
            held_.onlyCloses = true;
            throw;
        }
        if (count > 1)
            hold(false);
    }
}

// Datagrams from addresses outside the relay list, and those that look like STUN, are skipped.
// Malformed frames are dropped, but a channel binding mismatch from accept still throws and ends
// the receiving thread.
void RelayUdpCarrier::deliverBatch(const DatagramBatch& batch, size_t count) {
    for (size_t i = 0; i < count && !closing_.load(); ++i) {
        const SocketAddress& source = batch.source(i);
        bool fromRelay = false;
        for (const SocketAddress& address : relayAddresses_)
            fromRelay = fromRelay || address == source;
        const ByteView datagram = batch.datagram(i);
        if (!fromRelay || looksLikeStun(datagram))
            continue;
        const auto arrived = channels_->accept(datagram, true);
        if (!arrived)
            continue;
        noteSource(source);
        deliver(*arrived);
    }
}

// --- RelayWebSocketCarrier ----------------------------------------------------------------------

RelayWebSocketCarrier::RelayWebSocketCarrier(RelaySettings settings,
                                             std::shared_ptr<RelayChannels> channels)
    : RelayCarrier(std::move(settings), std::move(channels)) {}

RelayWebSocketCarrier::~RelayWebSocketCarrier() {
    finish();
}

// Returns a shared_ptr snapshot, so the caller's socket stays alive even if setSocket replaces it
// concurrently.
std::shared_ptr<NativeWebSocket> RelayWebSocketCarrier::socket() const {
    std::lock_guard lock(socketMutex_);
    return socket_;
}

// The old socket is closed outside socketMutex_, so a close that blocks does not hold up socket()
// callers.
void RelayWebSocketCarrier::setSocket(std::shared_ptr<NativeWebSocket> socket) {
    std::shared_ptr<NativeWebSocket> previous;
    {
        std::lock_guard lock(socketMutex_);
        previous = std::exchange(socket_, std::move(socket));
    }
    if (previous)
        previous->close();
}

// Dropping the socket also ends a receive that is waiting on it.
void RelayWebSocketCarrier::close() {
    RelayCarrier::close();
    setSocket(nullptr);
}

void RelayWebSocketCarrier::dropConnectionForTest() {
    if (const std::shared_ptr<NativeWebSocket> current = socket())
        current->close();
}

// isClose is not used here. Before establishment a failed send throws. Afterwards the frame is
// dropped, and with no socket, as during a reconnect, nothing happens at all.
void RelayWebSocketCarrier::transmit(uint8_t channel, ByteView envelope, bool /*isClose*/) {
    std::lock_guard send(sendMutex_);
    const Bytes frame = channels_->frame(channel, kRelayKindData, envelope);
    const std::shared_ptr<NativeWebSocket> current = socket();
    if (current && current->send(frame) == 0)
        return;
    if (!established_.load())
        throw std::runtime_error("Relay send failed during setup");
    // Abandon the socket: the receiving thread reconnects, retransmission repairs the loss.
    if (current)
        current->close();
}

// Does nothing when there is no socket.
void RelayWebSocketCarrier::waitForSpace() {
    if (const std::shared_ptr<NativeWebSocket> current = socket())
        current->waitForSpace(kWebSocketSendWaitMs);
}

// Follows the same failure rule as transmit.
void RelayWebSocketCarrier::sendBindRequest(uint8_t channel) {
    std::lock_guard send(sendMutex_);
    const Bytes frame = channels_->frame(channel, kRelayKindBindRequest, {});
    const std::shared_ptr<NativeWebSocket> current = socket();
    if (!current || current->send(frame) != 0) {
        if (!established_.load())
            throw std::runtime_error("Relay send failed during setup");
        if (current)
            current->close();
    }
}

std::shared_ptr<NativeWebSocket> RelayWebSocketCarrier::open(const std::atomic<bool>* cancel,
                                                             bool reconnect) {
    std::exception_ptr last;
    for (const std::string& url : settings_.webSocketEndpoints) {
        std::vector<int> modes;
        if (url.rfind("ws://", 0) == 0) {
            modes = {0};
        } else {
            modes = {lastProxyMode_};
            for (int mode : {0, 1, 2}) {
                if (mode != lastProxyMode_)
                    modes.push_back(mode);
            }
        }
        for (const int mode : modes) {
            if ((cancel != nullptr && cancel->load()) || closing_.load()) {
                throw std::runtime_error(reconnect ? "Transport closed"
                                                   : "WebSocket connection cancelled");
            }
            try {
                WebSocketOptions options;
                options.url = url;
                options.proxyMode = mode;
                options.cancel = cancel != nullptr ? cancel : &closing_;
                options.deadlineMs = monotonicMillis() + kWebSocketAttemptMs;
                options.allowPrivateLanTest = settings_.allowPrivateLanTest;
                options.extraTrustFile = settings_.extraTrustFile;
                std::shared_ptr<NativeWebSocket> socket = NativeWebSocket::connect(options);
                lastProxyMode_ = mode;
                return socket;
            } catch (const std::exception&) {
                last = std::current_exception();
            }
        }
    }
    // After every attempt fails, the last error is rethrown. The fixed message applies only when
    // no endpoint was tried at all.
    if (last)
        std::rethrow_exception(last);
    throw std::runtime_error(reconnect ? "WebSocket reconnect failed"
                                       : "No WebSocket endpoint available");
}

void RelayWebSocketCarrier::connect(const std::atomic<bool>& cancel) {
    setSocket(open(&cancel, false));
}

// Needs the receiving thread running, since deliver() sets the bound flags. Only one bind request
// goes out per channel, and a failure stored by the receiving thread is rethrown here.
void RelayWebSocketCarrier::bind(const std::atomic<bool>& cancel) {
    for (const uint8_t channel : channels_->numbers()) {
        sendBindRequest(channel);
        const uint64_t deadline = monotonicMillis() + kWebSocketBindBudgetMs;
        std::unique_lock state(stateMutex_);
        while (!bound_[channel - 1]) {
            if (failure_)
                std::rethrow_exception(failure_);
            if (cancel.load() || closing_.load() || monotonicMillis() >= deadline)
                throw std::runtime_error("Relay binding timed out");
            stateChanged_.wait_for(state, std::chrono::milliseconds(50));
        }
    }
}

// The old socket is dropped first, so sends during reconnection are silently discarded. The new
// socket is installed only after every open channel has rebound, so data never goes out on an
// unbound socket.
void RelayWebSocketCarrier::reconnect() {
    setSocket(nullptr);
    const uint64_t deadline = monotonicMillis() + kReconnectBudgetMs;
    std::shared_ptr<NativeWebSocket> fresh = open(nullptr, true);
    rebind(*fresh, deadline);
    if (closing_.load()) {
        fresh->close();
        throw std::runtime_error("Transport closed");
    }
    setSocket(std::move(fresh));
}

// The new socket is not installed yet, so this thread reads it itself. A helper thread resends the
// channel's bind request every kRebindResendInterval under sendMutex_ until the acknowledgement
// arrives.
void RelayWebSocketCarrier::rebind(NativeWebSocket& socket, uint64_t deadlineMs) {
    for (const uint8_t channel : openChannels()) {
        std::mutex helperMutex;
        std::condition_variable helperWake;
        bool stop = false;
        std::thread helper([&] {
            std::unique_lock lock(helperMutex);
            while (!stop) {
                // helperMutex is released while sending so that StopHelper can set stop without
                // waiting for a send.
                lock.unlock();
                {
                    std::lock_guard send(sendMutex_);
                    try {
                        socket.send(channels_->frame(channel, kRelayKindBindRequest, {}));
                    } catch (const std::exception&) {
                    }
                }
                lock.lock();
                helperWake.wait_for(lock, kRebindResendInterval, [&] { return stop; });
            }
        });
        struct StopHelper {
            std::mutex& mutex;
            std::condition_variable& wake;
            bool& stop;
            std::thread& thread;
            // Stops and joins the helper on every exit from the loop below, including throws, so
            // it never outlives the locals it references.
            ~StopHelper() {
                {
                    std::lock_guard lock(mutex);
                    stop = true;
                }
                wake.notify_all();
                thread.join();
            }
        } stopHelper{helperMutex, helperWake, stop, helper};

        const uint64_t channelDeadline = std::min(monotonicMillis() + kRebindBudgetMs, deadlineMs);
        for (bool bound = false; !bound;) {
            if (closing_.load())
                throw std::runtime_error("Transport closed");
            const uint64_t now = monotonicMillis();
            if (now >= channelDeadline)
                throw NativeConnectivityFailure("WebSocket rebinding timed out");
            Bytes message;
            int type = 0;
            const int32_t status =
                socket.receive(message, type, std::min<uint64_t>(channelDeadline - now, 100));
            if (status == kHttpTimeout)
                continue;
            if (status != 0 || type == NativeWebSocket::kCloseFrame)
                throw NativeConnectivityFailure("WebSocket rebinding receive failed");
            if (type != NativeWebSocket::kBinaryMessage)
                continue;
            try {
                // Frames other than the channel's bind acknowledgement are discarded while
                // rebinding; retransmission repairs the data among them.
                const auto arrived = channels_->accept(message);
                if (arrived && arrived->channel == channel && arrived->kind == kRelayKindBindAck) {
                    std::lock_guard state(stateMutex_);
                    bound_[channel - 1] = true;
                    bound = true;
                    stateChanged_.notify_all();
                }
            } catch (const std::runtime_error&) {
                // discarded while rebinding
            }
        }
    }
}

// Reads in short slices from whatever socket is current. Binary frames are delivered, and an
// invalid one ends the thread by throwing. Any other non-close message is a protocol error. An
// error, a close frame or a missing socket leads to reconnect() once established, and to an error
// before that.
void RelayWebSocketCarrier::receive() {
    while (!closing_.load()) {
        const std::shared_ptr<NativeWebSocket> current = socket();
        int32_t status = NativeWebSocket::kStatusNoSocket;
        Bytes message;
        int type = NativeWebSocket::kBinaryMessage;
        if (current)
            status = current->receive(message, type, kWebSocketReceiveSliceMs);
        if (status == kHttpTimeout)
            continue;
        if (status == 0 && type == NativeWebSocket::kBinaryMessage) {
            if (const auto arrived = channels_->accept(message))
                deliver(*arrived);
            continue;
        }
        if (status == 0 && type != NativeWebSocket::kCloseFrame)
            throwInvalidProtocolData();
        if (closing_.load())
            return;
        if (!established_.load())
            throw std::runtime_error("Relay receive failed during setup");
        reconnect();
    }
}

}  // namespace qb

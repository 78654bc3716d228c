// The relay carrier of Transport: relay frames over UDP (with the STUN probe and the binding of
// every channel) or over a WebSocket (with binding, reconnection and rebinding), the datagram
// sender with its would-block rule, and the receiving thread of both.
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "transport/native_errors.h"
#include "transport/native_websocket.h"
#include "transport/stun.h"
#include "transport/transport.h"

namespace qb {
namespace {

constexpr uint64_t kResolutionBudgetMs = 4000;
constexpr uint64_t kResolutionPerEndpointMs = 3000;
constexpr uint64_t kProbeBudgetMs = 4000;
constexpr uint64_t kStunWaitMs = 350;
constexpr uint64_t kChannelBindBudgetMs = 3000;
constexpr uint64_t kBindAnswerWaitMs = 300;
constexpr int kBindPollMs = 25;
constexpr size_t kMaxRelayAddresses = 16;
constexpr uint64_t kWebSocketAttemptMs = 5000;
constexpr uint64_t kWebSocketBindBudgetMs = 4000;
constexpr uint64_t kReconnectBudgetMs = 15000;
constexpr uint64_t kRebindBudgetMs = 3000;
constexpr auto kRebindResendInterval = std::chrono::milliseconds(500);
constexpr uint64_t kDataSendBudgetMs = 2000;
constexpr uint64_t kCloseSendBudgetMs = 100;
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

std::shared_ptr<NativeWebSocket> Transport::currentWebSocket() const {
    std::lock_guard lock(socketMutex_);
    return webSocket_;
}

void Transport::setWebSocket(std::shared_ptr<NativeWebSocket> socket) {
    std::shared_ptr<NativeWebSocket> previous;
    {
        std::lock_guard lock(socketMutex_);
        previous = std::exchange(webSocket_, std::move(socket));
    }
    if (previous)
        previous->close();
}

void Transport::transmit(Channel& channel, ByteView envelope, bool isClose) {
    switch (carrier_) {
        case Carrier::Linked:
            linkSink_(channel.number, envelope);
            return;
        case Carrier::RelayUdp: {
            const Bytes frame = buildRelayFrame(*channel.relaySend, kRelayKindData, channel.number,
                                                role_, envelope);
            sendDatagram(relayAddresses_[relayIndex_.load()], frame, &channel, isClose);
            return;
        }
        case Carrier::RelayWebSocket: {
            const Bytes frame = buildRelayFrame(*channel.relaySend, kRelayKindData, channel.number,
                                                role_, envelope);
            const std::shared_ptr<NativeWebSocket> socket = currentWebSocket();
            if (socket && socket->send(frame) == 0)
                return;
            if (!started_.load())
                throw std::runtime_error("Relay send failed during setup");
            // Abandon the socket: the receiving thread reconnects, retransmission repairs the loss.
            if (socket)
                socket->close();
            return;
        }
        case Carrier::None:
            break;
    }
    throw NativeConnectivityFailure("Transport closed");
}

void Transport::waitForCarrierSpace() {
    if (carrier_ != Carrier::RelayWebSocket)
        return;
    if (const std::shared_ptr<NativeWebSocket> socket = currentWebSocket())
        socket->waitForSpace(kWebSocketSendWaitMs);
}

void Transport::sendDatagram(const SocketAddress& to, ByteView bytes, const Channel* channel,
                             bool isClose) {
    if (closing_.load() || (channel != nullptr && channel->closed.load() && !isClose))
        throw std::runtime_error("Datagram send cancelled");
    const uint64_t start = monotonicMillis();
    const uint64_t budget = isClose ? kCloseSendBudgetMs : kDataSendBudgetMs;
    for (;;) {
        const int error = udp_->sendTo(to, bytes);
        if (error == 0) {
            if (sendBlocked_) {
                sendBlocked_ = false;
                if (diagnostics_ != nullptr)
                    diagnostics_->post("transport_failure", 6, kErrorWouldBlock);
            }
            return;
        }
        if (error != EAGAIN)
            throw NativeDatagramSendError(socketErrorNumber(error));
        if (!sendBlocked_) {
            sendBlocked_ = true;
            if (diagnostics_ != nullptr)
                diagnostics_->post("transport_failure", 5, kErrorWouldBlock);
        }
        if (closing_.load())
            throw std::runtime_error("Datagram send cancelled");
        const uint64_t elapsed = monotonicMillis() - start;
        if (elapsed >= budget)
            throw NativeDatagramSendError(kErrorWouldBlock);
        udp_->waitWritable(static_cast<int>(std::min<uint64_t>(25, budget - elapsed)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Transport::sendBindRequest(Channel& channel, const SocketAddress* to) {
    std::lock_guard send(sendMutex_);
    const Bytes frame =
        buildRelayFrame(*channel.relaySend, kRelayKindBindRequest, channel.number, role_, {});
    if (carrier_ == Carrier::RelayUdp) {
        sendDatagram(to != nullptr ? *to : relayAddresses_[relayIndex_.load()], frame, &channel,
                     false);
        return;
    }
    const std::shared_ptr<NativeWebSocket> socket = currentWebSocket();
    if (!socket || socket->send(frame) != 0) {
        if (!started_.load())
            throw std::runtime_error("Relay send failed during setup");
        if (socket)
            socket->close();
    }
}

bool Transport::probeRelayUdp(const std::atomic<bool>& cancel) {
    if (datagramEndpoints_.empty())
        return false;
    std::vector<SocketAddress> addresses;
    const uint64_t resolutionStart = monotonicMillis();
    try {
        for (const std::string& text : datagramEndpoints_) {
            const auto endpoint = datagramEndpoint(text);
            if (!endpoint)
                continue;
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
        return false;
    }

    const uint64_t budgetEnd = monotonicMillis() + kProbeBudgetMs;
    Bytes buffer(2048);
    for (const SocketAddress& address : addresses) {
        if (cancel.load() || closing_.load() || monotonicMillis() >= budgetEnd)
            break;
        std::unique_ptr<NativeUdpSocket> socket;
        try {
            socket = std::make_unique<NativeUdpSocket>(address.family());
        } catch (const std::runtime_error&) {
            continue;
        }
        bool answered = false;
        for (int attempt = 0; attempt < 2 && !answered && !cancel.load(); ++attempt) {
            StunTransactionId transaction{};
            randomBytes(transaction);
            if (socket->sendTo(address, buildStunBindingRequest(transaction)) != 0)
                continue;
            const uint64_t waitEnd = monotonicMillis() + kStunWaitMs;
            while (!answered && monotonicMillis() < waitEnd) {
                SocketAddress source;
                const auto size = socket->receiveFrom(buffer, source, kBindPollMs);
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
            carrier_ = Carrier::RelayUdp;
        }
        if (bindOverUdp(cancel, budgetEnd)) {
            lastReceiveMs_ = monotonicMillis();
            return true;
        }
        std::lock_guard send(sendMutex_);
        udp_.reset();
        carrier_ = Carrier::None;
    }
    std::lock_guard state(stateMutex_);
    relayAddresses_.clear();
    relayIndex_ = 0;
    for (const auto& channel : channels_) {
        if (channel)
            channel->bound = false;
    }
    return false;
}

bool Transport::bindOverUdp(const std::atomic<bool>& cancel, uint64_t budgetEndMs) {
    Bytes buffer(2048);
    const auto allocationFor = [this](uint8_t number) -> RelayAllocation* {
        Channel* channel = channelRecord(number);
        return channel != nullptr ? channel->relayReceive.get() : nullptr;
    };
    for (const auto& channel : channels_) {
        if (!channel)
            continue;
        const auto bound = [&] {
            std::lock_guard state(stateMutex_);
            return channel->bound;
        };
        {
            std::lock_guard state(stateMutex_);
            channel->bound = false;
        }
        const uint64_t deadline = std::min(monotonicMillis() + kChannelBindBudgetMs, budgetEndMs);
        while (!bound()) {
            if (cancel.load() || closing_.load() || monotonicMillis() >= deadline)
                return false;
            try {
                sendBindRequest(*channel, nullptr);
            } catch (const std::runtime_error&) {
                return false;
            }
            const uint64_t waitEnd = monotonicMillis() + kBindAnswerWaitMs;
            while (!bound() && monotonicMillis() < waitEnd) {
                SocketAddress source;
                const auto size = udp_->receiveFrom(buffer, source, kBindPollMs);
                if (!size || !(source == relayAddresses_[relayIndex_.load()]))
                    continue;
                const ByteView frame = ByteView(buffer).first(*size);
                try {
                    if (checkRelayFrame(frame, role_, allocationFor) == channel->number &&
                        readRelayFrame(frame).kind == kRelayKindBindAck) {
                        processRelayFrame(frame, &source, false);
                    }
                } catch (const std::runtime_error&) {
                    // other datagrams are ignored while binding
                }
            }
        }
    }
    return true;
}

std::shared_ptr<NativeWebSocket> Transport::connectRelayWebSocket(const std::atomic<bool>* cancel,
                                                                  bool reconnect) {
    std::exception_ptr last;
    for (const std::string& url : webSocketEndpoints_) {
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
                options.allowPrivateLanTest = allowPrivateLanTest_;
                options.extraTrustFile = extraTrustFile_;
                std::shared_ptr<NativeWebSocket> socket = NativeWebSocket::connect(options);
                lastProxyMode_ = mode;
                return socket;
            } catch (const std::exception&) {
                last = std::current_exception();
            }
        }
    }
    if (last)
        std::rethrow_exception(last);
    throw std::runtime_error(reconnect ? "WebSocket reconnect failed"
                                       : "No WebSocket endpoint available");
}

void Transport::bindOverWebSocket(const std::atomic<bool>& cancel) {
    for (const auto& channel : channels_) {
        if (!channel)
            continue;
        sendBindRequest(*channel, nullptr);
        const uint64_t deadline = monotonicMillis() + kWebSocketBindBudgetMs;
        std::unique_lock state(stateMutex_);
        while (!channel->bound) {
            if (failure_)
                std::rethrow_exception(failure_);
            if (cancel.load() || closing_.load() || monotonicMillis() >= deadline)
                throw std::runtime_error("Relay binding timed out");
            stateChanged_.wait_for(state, std::chrono::milliseconds(50));
        }
    }
}

void Transport::reconnectRelayWebSocket() {
    reconnecting_ = true;
    setWebSocket(nullptr);
    const uint64_t deadline = monotonicMillis() + kReconnectBudgetMs;
    std::shared_ptr<NativeWebSocket> socket = connectRelayWebSocket(nullptr, true);
    rebind(*socket, deadline);
    if (closing_.load()) {
        socket->close();
        throw std::runtime_error("Transport closed");
    }
    setWebSocket(std::move(socket));
    reconnecting_ = false;
}

void Transport::rebind(NativeWebSocket& socket, uint64_t deadlineMs) {
    const auto allocationFor = [this](uint8_t number) -> RelayAllocation* {
        Channel* channel = channelRecord(number);
        return channel != nullptr ? channel->relayReceive.get() : nullptr;
    };
    for (const auto& channel : channels_) {
        if (!channel || channel->closed.load())
            continue;
        std::mutex helperMutex;
        std::condition_variable helperWake;
        bool stop = false;
        std::thread helper([&] {
            std::unique_lock lock(helperMutex);
            while (!stop) {
                lock.unlock();
                {
                    std::lock_guard send(sendMutex_);
                    try {
                        socket.send(buildRelayFrame(*channel->relaySend, kRelayKindBindRequest,
                                                    channel->number, role_, {}));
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
            if (type != NativeWebSocket::kBinaryMessage || message.size() > kRelayFrameMaxSize)
                continue;
            try {
                if (checkRelayFrame(message, role_, allocationFor) != channel->number)
                    continue;
                const RelayFrameView view = readRelayFrame(message);
                if (view.kind == kRelayKindBindAck &&
                    channel->relayWindow.accept(view.relaySequence)) {
                    std::lock_guard state(stateMutex_);
                    channel->bound = true;
                    bound = true;
                    stateChanged_.notify_all();
                }
            } catch (const std::runtime_error&) {
                // discarded while rebinding
            }
        }
    }
}

void Transport::processRelayFrame(ByteView frame, const SocketAddress* source, bool dropMalformed) {
    const auto allocationFor = [this](uint8_t number) -> RelayAllocation* {
        Channel* channel = channelRecord(number);
        return channel != nullptr ? channel->relayReceive.get() : nullptr;
    };
    uint8_t number = 0;
    try {
        number = checkRelayFrame(frame, role_, allocationFor);
    } catch (const std::runtime_error&) {
        if (dropMalformed)
            return;
        throw;
    }
    Channel& channel = *channelRecord(number);
    const RelayFrameView view = readRelayFrame(frame);
    if (!channel.relayWindow.accept(view.relaySequence))
        return;
    if (source != nullptr) {
        for (size_t i = 0; i < relayAddresses_.size(); ++i) {
            if (relayAddresses_[i] == *source)
                relayIndex_ = i;
        }
    }
    if (view.kind == kRelayKindBindAck) {
        std::lock_guard state(stateMutex_);
        channel.bound = true;
        stateChanged_.notify_all();
        return;
    }
    if (view.payload.size() < kEnvelopeMinSize || view.payload[5] != number)
        throw std::runtime_error("Relay channel binding mismatch");
    processEnvelope(channel, view.payload);
}

void Transport::receiveLoop() {
    try {
        if (carrier_ == Carrier::RelayUdp) {
            receiveUdp();
        } else {
            receiveWebSocket();
        }
    } catch (const std::exception&) {
        if (!closing_.load())
            fail(std::current_exception());
    }
}

void Transport::receiveUdp() {
    Bytes buffer(2048);
    while (!closing_.load()) {
        SocketAddress source;
        const auto size = udp_->receiveFrom(buffer, source, 50);
        if (!size)
            continue;
        bool fromRelay = false;
        for (const SocketAddress& address : relayAddresses_)
            fromRelay = fromRelay || address == source;
        const ByteView datagram = ByteView(buffer).first(*size);
        if (!fromRelay || looksLikeStun(datagram))
            continue;
        processRelayFrame(datagram, &source, true);
    }
}

void Transport::receiveWebSocket() {
    while (!closing_.load()) {
        const std::shared_ptr<NativeWebSocket> socket = currentWebSocket();
        int32_t status = NativeWebSocket::kStatusNoSocket;
        Bytes message;
        int type = NativeWebSocket::kBinaryMessage;
        if (socket)
            status = socket->receive(message, type, kWebSocketReceiveSliceMs);
        if (status == kHttpTimeout)
            continue;
        if (status == 0 && type == NativeWebSocket::kBinaryMessage) {
            if (message.size() > kRelayFrameMaxSize)
                throwInvalidProtocolData();
            processRelayFrame(message, nullptr, false);
            continue;
        }
        if (status == 0 && type != NativeWebSocket::kCloseFrame)
            throwInvalidProtocolData();
        if (closing_.load())
            return;
        if (!started_.load())
            throw std::runtime_error("Relay receive failed during setup");
        reconnectRelayWebSocket();
    }
}

void Transport::dropWebSocketForTest() {
    if (const std::shared_ptr<NativeWebSocket> socket = currentWebSocket())
        socket->close();
}

}  // namespace qb

/*
 * Runs the direct listener. The constructor binds a non-blocking IPv4 socket, creates the
 * certificate and possibly a firewall rule, and only then starts acceptLoop. That loop polls in 25
 * ms steps and gives each accepted socket its own serveConnection thread, which runs TLS, reads
 * one request, and either answers discovery or claims a session slot. A slot goes from Waiting to
 * Connecting when a connection reserves it, then gets its stream, which takeChannel hands out
 * once; takeChannel can instead turn Waiting into GivenUp at its deadline, and closeSession marks
 * slots Closed. Every slot change happens under mutex_.
 */
#include "direct/direct_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "crypto/crypto.h"
#include "direct/direct_message_stream.h"

namespace qb {

namespace {

bool privateOrLinkLocal(uint32_t address) {
    return (address >> 24) == 10 || (address >> 24) == 127 || (address >> 20) == 0xAC1 ||
           (address >> 16) == 0xC0A8 || (address >> 16) == 0xA9FE;
}

std::string endpointText(uint32_t address, uint16_t port) {
    in_addr in{htonl(address)};
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, host, sizeof host);
    std::string text = "tls://";
    text += host;
    text += ":";
    text += std::to_string(port);
    text += "/";
    return text;
}

// Bit 1 opens channel 1 and bit 2 channel 2; either 4 or 8 opens channel 3. For example, allowed
// 1|8 = 9 permits channels 1 and 3 but not 2.
bool channelAllowed(uint32_t allowed, uint8_t channel) {
    switch (channel) {
    case 1:
        return (allowed & 1) != 0;
    case 2:
        return (allowed & 2) != 0;
    case 3:
        return (allowed & (4 | 8)) != 0;
    default:
        return false;
    }
}

}  // namespace

NativeDirectHostListener::NativeDirectHostListener(DirectListenerConfig config)
    : config_(std::move(config)) {
    socket_ = SocketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket_)
        throw NativeConnectivityFailure("Socket unavailable");
    // Linux never lets a second socket bind a port that one listens on; this only lets a
    // restarted listener take its port back while old connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config_.port);
    address.sin_addr.s_addr = htonl(config_.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 16) != 0) {
        throw std::runtime_error(kDirectListenerUnavailable);
    }
    // Reads back the bound port, which is how a configured port of 0 learns the ephemeral port the
    // kernel picked.
    socklen_t size = sizeof address;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(kDirectListenerUnavailable);
    port_ = ntohs(address.sin_port);
    // Non-blocking, so that accept4 after a poll returns at once rather than blocking when the
    // pending connection has gone, leaving the loop free to see stopping_.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(kDirectListenerUnavailable);

    certificate_ = DirectCertificate::create();
    // The rule is only attempted on the default port with every address bound. If executablePath
    // throws or gives an empty path, firewallRule_ stays null and the listener still starts.
    if (port_ == kDirectListenerPort && !config_.loopbackOnly) {
        std::string path;
        try {
            path = executablePath();
        } catch (const std::exception&) {
        }
        if (!path.empty()) {
            firewallRule_ = FirewallRuleLease::create(port_, config_.loopbackOnly,
                                                      config_.firewallApply, path);
        }
    }
    // Started last, because connection threads dereference certificate_ and the loop uses socket_.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

NativeDirectHostListener::~NativeDirectHostListener() {
    stop();
}

void NativeDirectHostListener::stop() {
    // The order matters. Closing sessions and notifying wakes any takeChannel callers. The accept
    // thread is joined, and it joins every connection thread. Only then are the certificate and
    // socket released, since those threads use them until they end.
    std::call_once(stopOnce_, [this] {
        stopping_.store(true);
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, session] : sessions_)
                closeSession(*session);
            sessions_.clear();
            proofs_.clear();
            wipeString(hostLocator_);
        }
        changed_.notify_all();
        if (acceptThread_.joinable())
            acceptThread_.join();
        firewallRule_.reset();
        socket_ = SocketFd();
        certificate_.reset();
    });
}

void NativeDirectHostListener::closeSession(Session& session) {
    for (Slot& slot : session.slots) {
        // A Closed slot makes takeChannel return nullptr. It also makes a serveConnection that
        // reserved the slot fail its recheck and close its own stream.
        slot.state = SlotState::Closed;
        if (slot.stream)
            slot.stream->close();
        slot.stream.reset();
    }
}

std::vector<std::string> NativeDirectHostListener::endpoints() const {
    std::vector<std::string> out;
    auto add = [&](uint32_t address) {
        std::string text = endpointText(address, port_);
        if (out.size() < kMaxEndpoints && std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(std::move(text));
    };
    if (!config_.loopbackOnly) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            throw std::runtime_error(kLanAdaptersUnavailable);
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // Skips entries with no address, non-IPv4 entries, adapters that are down and loopback
            // adapters. Loopback is added once at the end instead.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            const uint32_t address =
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            if (privateOrLinkLocal(address))
                add(address);
        }
        ::freeifaddrs(list);
    }
    add(INADDR_LOOPBACK);
    return out;
}

void NativeDirectHostListener::setHostLocator(const std::string& locator) {
    // The size is checked before taking the lock, so an oversized locator changes nothing.
    if (locator.size() > kMaxHostLocator)
        throwInvalidProtocolData();
    std::lock_guard lock(mutex_);
    hostLocator_ = locator;
    // Clearing the proofs ties each proof to the locator it was issued alongside.
    proofs_.clear();
}

bool NativeDirectHostListener::consumeProof(const std::string& proof) {
    std::lock_guard lock(mutex_);
    // stop() clears proofs_ too; this check also refuses a call made after the flag is set.
    if (stopping_.load())
        return false;
    return proofs_.consume(proof, config_.clock->nowMillis());
}

void NativeDirectHostListener::registerSession(const std::string& sessionId,
                                               const std::string& token,
                                               uint32_t allowedChannels) {
    // Checked before the lock. allowedChannels below 32 keeps to bits 1 to 16, and anything above
    // is refused.
    if (sessionId.empty() || sessionId.size() > kMaxDirectSessionId || token.empty() ||
        token.size() > kMaxDirectToken || allowedChannels >= 32 || stopping_.load()) {
        throwInvalidProtocolData();
    }
    auto session = std::make_shared<Session>();
    session->token = SecretString(token);
    session->allowed = allowedChannels;
    {
        std::lock_guard lock(mutex_);
        // Rechecked under the lock, because stop() may have run between the first check and
        // acquiring mutex_.
        if (stopping_.load())
            throwInvalidProtocolData();
        auto existing = sessions_.find(sessionId);
        // A replacement closes the old session's streams and does not count toward the budget. A
        // connection that reserved a slot of the old session then finds found->second != reserved
        // and closes its stream.
        if (existing != sessions_.end()) {
            closeSession(*existing->second);
            existing->second = std::move(session);
        } else {
            if (sessions_.size() >= kMaxSessions)
                throw std::runtime_error(kDirectSessionBudgetExceeded);
            sessions_.emplace(sessionId, std::move(session));
        }
    }
    changed_.notify_all();
}

void NativeDirectHostListener::unregisterSession(const std::string& sessionId) {
    {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(sessionId);
        // An unknown ID is a no-op, with no notification.
        if (found == sessions_.end())
            return;
        closeSession(*found->second);
        sessions_.erase(found);
    }
    changed_.notify_all();
}

std::shared_ptr<NativeMessageStream> NativeDirectHostListener::takeChannel(
    const std::string& sessionId, uint8_t channel, const std::atomic<bool>& stop,
    uint64_t deadlineMs) {
    if (channel < 1 || channel > 3)
        throwInvalidProtocolData();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop.load() || stopping_.load())
            return nullptr;
        const auto found = sessions_.find(sessionId);
        if (found == sessions_.end())
            return nullptr;
        // Slots are indexed channel - 1; the range check above keeps this within the three slots.
        Slot& slot = found->second->slots[channel - 1];
        if (slot.state == SlotState::GivenUp || slot.state == SlotState::Closed)
            return nullptr;
        // The first take marks the slot and returns the stream. The stream stays in the slot so
        // that closeSession can still close it; every later take returns nullptr.
        if (slot.stream) {
            if (slot.taken)
                return nullptr;
            slot.taken = true;
            return slot.stream;
        }
        // The deadline only applies to a Waiting slot. While a connection holds the slot as
        // Connecting, the take keeps waiting until the stream arrives or the slot reverts to
        // Waiting, bounded by that connection's own 8 s deadline.
        if (slot.state == SlotState::Waiting && monotonicMillis() >= deadlineMs) {
            slot.state = SlotState::GivenUp;
            return nullptr;
        }
        // The timed wait rechecks the caller's `stop` flag and the deadline every 25 ms, because
        // neither sends a notification.
        changed_.wait_for(lock, std::chrono::milliseconds(kStepMs));
    }
}

void NativeDirectHostListener::acceptLoop() {
    while (!stopping_.load()) {
        // Reaps finished threads on each step, so connections_.size() counts only live connections
        // against kMaxConnections.
        std::erase_if(connections_, [](Connection& connection) {
            if (!connection.done->load())
                return false;
            connection.thread.join();
            return true;
        });
        pollfd entry{socket_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(kStepMs)) <= 0)
            continue;
        SocketFd accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        // Over the limit, `accepted` goes out of scope here, closing the socket without any
        // answer.
        if (connections_.size() >= kMaxConnections)
            continue;  // closed at once
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Held outside the thread's closure so that a thread that cannot start still closes it.
        auto held = std::make_shared<SocketFd>(std::move(accepted));
        // std::thread throws system_error when a thread cannot start; `held` then still owns the
        // socket and closes it.
        try {
            std::thread thread([this, done, held] {
                serveConnection(std::move(*held));
                done->store(true);
            });
            connections_.push_back({std::move(thread), std::move(done)});
        } catch (const std::system_error&) {
        }
    }
    for (Connection& connection : connections_)
        connection.thread.join();
    connections_.clear();
}

std::string NativeDirectHostListener::discoveryAnswer() {
    std::lock_guard lock(mutex_);
    // stop() wipes hostLocator_, so this branch also covers a discovery that arrives during
    // shutdown.
    if (hostLocator_.empty() || stopping_.load())
        return refusedAnswerJson(kDirectRefusedNotReady);
    DiscoveryRecord record;
    // Each discovery answer issues a fresh proof, timed by the configured clock.
    record.proof = proofs_.issue(config_.clock->nowMillis());
    record.hostLocator = hostLocator_;
    record.computerName = config_.computerName;
    record.version = config_.version;
    return discoveryAnswerJson(record);
}

void NativeDirectHostListener::serveConnection(SocketFd socket) noexcept {
    // A single deadline, set at accept, covers TLS, the request and the answer. A client that
    // sends nothing is dropped after kConnectionDeadlineMs.
    const uint64_t deadline = monotonicMillis() + kConnectionDeadlineMs;
    std::shared_ptr<Session> reserved;
    DirectRequest request;
    try {
        std::unique_ptr<NativeTlsStream> tls =
            NativeTlsStream::accept(std::move(socket), *certificate_, stopping_, deadline);
        {
            // The scope ends the SecretString holding the raw request as soon as it has been
            // parsed.
            SecretString message = receiveHandshakeMessage(*tls, stopping_, deadline);
            request = parseDirectRequest(message.get());
        }
        if (request.discover) {
            const std::string answer = discoveryAnswer();
            sendHandshakeMessage(*tls, answer, stopping_, deadline);
            return;
        }
        const char* refusal = kDirectRefusedNotAuthorized;
        if (request.wellFormedChannel) {
            std::lock_guard lock(mutex_);
            const auto found = sessions_.find(request.sessionId);
            // Unknown session, disallowed channel and wrong token all give the same
            // "not_authorized" answer. The token comparison is constantTimeEquals.
            if (!stopping_.load() && found != sessions_.end() &&
                channelAllowed(found->second->allowed, request.channel) &&
                constantTimeEquals(asBytes(request.token.get()),
                                   asBytes(found->second->token.get()))) {
                Slot& slot = found->second->slots[request.channel - 1];
                // Connecting, an attached slot (still Connecting with its stream set), GivenUp and
                // Closed are all answered "channel_already_connected".
                if (slot.state != SlotState::Waiting) {
                    refusal = kDirectRefusedAlreadyConnected;
                } else {
                    // The slot is reserved before the accept is sent, so a second concurrent
                    // attach of the same channel is refused.
                    slot.state = SlotState::Connecting;
                    reserved = found->second;
                    refusal = nullptr;
                }
            }
        }
        if (refusal != nullptr) {
            sendHandshakeMessage(*tls, refusedAnswerJson(refusal), stopping_, deadline);
            return;
        }
        sendHandshakeMessage(*tls, acceptedAnswerJson(), stopping_, deadline);
        auto stream = std::make_shared<NativeDirectMessageStream>(std::move(tls));
        {
            std::lock_guard lock(mutex_);
            // The session may have been replaced, unregistered or stopped since the reservation.
            // The stream is installed only if this exact Session object still holds the slot as
            // Connecting.
            const auto found = sessions_.find(request.sessionId);
            Slot& slot = reserved->slots[request.channel - 1];
            if (!stopping_.load() && found != sessions_.end() && found->second == reserved &&
                slot.state == SlotState::Connecting) {
                slot.stream = std::move(stream);
                reserved.reset();
            }
        }
        // Reached with a non-null stream only when the install was refused above.
        if (stream)
            stream->close();
        changed_.notify_all();
    } catch (...) {
        // Whatever failed ends this connection only.
    }
    // A reservation still held here means the accept was not delivered or the stream was not
    // installed. The slot returns to Waiting, so the viewer may retry, unless closeSession already
    // marked it Closed.
    if (reserved) {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = reserved->slots[request.channel - 1];
            if (slot.state == SlotState::Connecting && !slot.stream)
                slot.state = SlotState::Waiting;
        }
        changed_.notify_all();
    }
}

}  // namespace qb

// Reliable delivery: sending messages as tracked fragments with window, pacing and acknowledgement
// waits, retransmission with RTT estimation and congestion window, and receiving with reassembly
// limits, deferred acknowledgements, channel close and keep-alive.
#include "transport/delivery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "crypto/crypto.h"

namespace qb {
namespace {

constexpr size_t kMaxUnacked = 256;
constexpr double kMinCwnd = 8;
constexpr double kMaxCwnd = 256;
constexpr uint64_t kAckWaitMs = 25000;
constexpr uint32_t kMaxRetransmissions = 9;
constexpr size_t kMaxAssemblies = 16;
constexpr size_t kMaxAssemblyBytesPerChannel = 16777216;
constexpr size_t kMaxGivenAcks = 4096;
constexpr size_t kMaxControlMessage = 28;
constexpr uint64_t kRetransmissionTickMs = 25;
constexpr uint64_t kIdleWaitMs = 1000;
constexpr uint64_t kProbeDelayMs = 2000;
constexpr uint64_t kProbeLifetimeMs = 1400;
constexpr uint32_t kProbeSizes[] = {1340, 1452};
// A retransmitted envelope longer than this lowers a direct UDP path's envelope limit back to it.
constexpr uint32_t kPlainUdpEnvelopeLimit = 1232;
constexpr uint64_t kCloseResendIntervalMs = 100;
constexpr uint64_t kCloseBudgetMs = 500;
// A retransmission is sealed again under a fresh sequence once the channel has sent this many
// envelopes since, well before the envelope would fall out of the peer's 4096-entry window.
constexpr uint64_t kResealDistance = 2048;
constexpr size_t kMaxDeliveredOwed = 4096;
// Acknowledgements of later envelopes that prove an envelope lost: one on a stream (it keeps
// order), three on a datagram path (which may reorder a little).
constexpr uint32_t kStreamLossEvidence = 1;
constexpr uint32_t kDatagramLossEvidence = 3;
// Fragment buffers a channel keeps for its next assemblies. A bound of about 1.2 MB a channel: an
// allocation per fragment beyond it costs little beside the fragment's cryptography, and a session
// should not hold the room of its largest message's fragments for the rest of its life.
constexpr size_t kMaxPooledFragments = 1024;
// A stream sender whose window is full resumes once this many envelopes have been acknowledged,
// and sends them together: one wake-up per batch instead of one per acknowledgement.
constexpr size_t kStreamResumeRoom = 16;
// The tail probe: two round-trip estimates without progress, at least this long.
constexpr uint64_t kMinTailProbeUs = 2000;

struct AssemblyLimit {
    size_t bytes;
    uint16_t fragments;
};

AssemblyLimit assemblyLimit(uint8_t channel, uint8_t role) {
    switch (channel) {
        case 3:
            return {8388644, 8192};
        case 2:
            return {52, 1};
        default:
            return role == 1 ? AssemblyLimit{176, 2} : AssemblyLimit{8388608, 8192};
    }
}

// Screen frames on channel 1 over UDP may be abandoned after a short lifetime.
std::optional<uint64_t> fragmentLifetimeMs(uint8_t channel, ByteView message) {
    if (channel != 1 || message.size() < 6)
        return std::nullopt;
    const std::string_view magic = asText(message.first(4));
    if (magic == "QBV1")
        return (message[5] & 1) == 0 ? std::optional<uint64_t>(700) : std::nullopt;
    if (magic == "QBS4") {
        if (message[5] == 3)
            return 200;
        if (message[5] == 2)
            return 700;
    }
    return std::nullopt;
}

// A bulk sender's hold on its carrier's sends (Carrier::holdSends): on from hold() until
// release(); the destructor releases it without reporting a failure (the send is ending anyway).
class HeldSends {
public:
    explicit HeldSends(Carrier& carrier) : carrier_(carrier) {}
    ~HeldSends() {
        try {
            release();
        } catch (const std::exception&) {
            // the transport's own failure or close ends the send
        }
    }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

    void hold() {
        if (!on_) {
            carrier_.holdSends(true);
            on_ = true;
        }
    }
    void release() {
        if (on_) {
            on_ = false;
            carrier_.holdSends(false);
        }
    }

private:
    Carrier& carrier_;
    bool on_ = false;
};

}  // namespace

Delivery::Delivery(uint8_t role, Clock& clock) : role_(role), clock_(clock) {}

Delivery::~Delivery() {
    // The owner has closed the delivery and its carrier; the carrier may be gone by now.
    closing_ = true;
    {
        std::lock_guard state(stateMutex_);
        stateChanged_.notify_all();
        tick_.notify_all();
    }
    join();
}

void Delivery::addChannel(uint8_t number, std::unique_ptr<EnvelopeState> envelope) {
    if (number < 1 || number > 3 || !envelope)
        throwInvalidProtocolData();
    auto channel = std::make_unique<Channel>(number);
    channel->envelope = std::move(envelope);
    channels_[number - 1] = std::move(channel);
}

void Delivery::start() {
    retransmitThread_ = std::thread([this] { retransmissionLoop(); });
}

void Delivery::startPathProbing() {
    probeThread_ = std::thread([this] { pathProbeLoop(); });
}

void Delivery::join() {
    for (std::thread* thread : {&retransmitThread_, &probeThread_}) {
        if (!thread->joinable())
            continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

Delivery::Channel* Delivery::firstChannel() const {
    for (const auto& channel : channels_)
        if (channel)
            return channel.get();
    return nullptr;
}

void Delivery::pathProbeLoop() {
    Channel* channel = firstChannel();
    if (channel == nullptr)
        return;
    {
        std::unique_lock state(stateMutex_);
        if (clock_.waitFor(state, stateChanged_, kProbeDelayMs,
                           [&] { return closing_.load() || channel->closed.load(); }))
            return;
    }
    for (const uint32_t size : kProbeSizes)
        if (!probePath(size))
            return;
}

bool Delivery::probePath(uint32_t size) {
    Channel* channel = firstChannel();
    if (channel == nullptr || size <= kEnvelopeOverhead + kSegmentHeaderSize)
        return false;
    try {
        // A probe takes a message sequence, so it goes between the channel's messages.
        std::lock_guard sending(channel->sendMutex);
        SecretBytes payload(size - kEnvelopeOverhead - kSegmentHeaderSize);
        randomBytes(payload);
        Segment probe;
        probe.type = SegmentType::PathProbe;
        probe.channel = channel->number;
        probe.sequence = ++channel->messageSequence;
        probe.payload = ByteView(payload.data(), payload.size());
        const uint64_t key = sendSegment(*channel, probe, true, kProbeLifetimeMs);

        std::unique_lock state(stateMutex_);
        clock_.waitFor(state, stateChanged_, kProbeLifetimeMs, [&] {
            return closing_.load() || channel->closed.load() || channel->unacked.count(key) == 0;
        });
        const auto entry = channel->unacked.find(key);
        if (entry != channel->unacked.end()) {
            for (const uint64_t alias : entry->second.aliases)
                channel->aliasOf.erase(alias);
            channel->unacked.erase(entry);
            stateChanged_.notify_all();
        }
        if (channel->probeAcknowledged != key || closing_.load())
            return false;
        envelopeLimit_ = size;
        return true;
    } catch (const std::exception&) {
        return false;  // the transport is closing: its failure is reported elsewhere
    }
}

void Delivery::close() {
    closing_ = true;
    {
        std::lock_guard state(stateMutex_);
        stateChanged_.notify_all();
        tick_.notify_all();
    }
    if (carrier_ != nullptr)
        carrier_->close();
}

void Delivery::fail(std::exception_ptr failure) {
    {
        std::lock_guard state(stateMutex_);
        if (!failure_)
            failure_ = std::move(failure);
    }
    close();
}

std::exception_ptr Delivery::failure() const {
    std::lock_guard state(stateMutex_);
    return failure_;
}

void Delivery::rethrowFailure() const {
    std::exception_ptr failure;
    {
        std::lock_guard state(stateMutex_);
        failure = failure_;
    }
    if (failure)
        std::rethrow_exception(failure);
}

void Delivery::envelopeArrived(uint8_t channel, ByteView envelope) {
    if (closing_.load())
        return;
    envelopesReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(envelope.size(), std::memory_order_relaxed);
    try {
        Channel* record = channelRecord(channel);
        if (record == nullptr)
            throwInvalidProtocolData();
        processEnvelope(*record, envelope);
    } catch (const std::exception&) {
        if (!closing_.load())
            fail(std::current_exception());
    }
}

bool Delivery::unverifiedEnvelopeArrived(uint8_t channel, ByteView envelope) {
    if (closing_.load())
        return false;
    envelopesReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(envelope.size(), std::memory_order_relaxed);
    Channel* record = channelRecord(channel);
    if (record == nullptr)
        return false;
    try {
        return processEnvelope(*record, envelope, true);
    } catch (const std::exception&) {
        if (!closing_.load())
            fail(std::current_exception());
        return false;
    }
}

void Delivery::carrierFailed(std::exception_ptr failure) {
    if (!closing_.load())
        fail(std::move(failure));
}

Delivery::Channel* Delivery::channelRecord(uint8_t channel) const {
    if (channel < 1 || channel > 3)
        return nullptr;
    return channels_[channel - 1].get();
}

uint64_t Delivery::sendSegment(Channel& channel, const Segment& segment, bool tracked,
                               std::optional<uint64_t> lifetimeMs) {
    SecretBytes plain = buildSegment(segment);
    const bool isClose = segment.type == SegmentType::ChannelClose;
    std::unique_lock state(stateMutex_, std::defer_lock);
    if (tracked)
        state.lock();
    std::lock_guard send(sendMutex_);
    if (closing_.load())
        throw NativeConnectivityFailure("Transport closed");
    if ((channel.closed.load() && !isClose) ||
        (channel.sendsStopped.load() && segment.type == SegmentType::Fragment)) {
        throw NativeChannelClosed();
    }
    Bytes& envelope = sendRoom_;
    sealEnvelope(*channel.envelope, channel.number, plain, envelope);
    const uint64_t sequence = channel.envelope->sendSequence();
    if (tracked) {
        if (channel.unacked.size() >= kMaxUnacked)
            throwInvalidProtocolData();
        Unacked entry;
        entry.envelope = envelope;
        entry.segment = std::move(plain);
        entry.sentUs = clock_.nowMicros();
        entry.sentOrder = ++channel.transmissions;
        channel.lastProgressUs = entry.sentUs;
        channel.tailProbed = false;
        if (lifetimeMs)
            entry.expiryUs = entry.sentUs + *lifetimeMs * 1000;
        entry.isClose = isClose;
        entry.isProbe = segment.type == SegmentType::PathProbe;
        channel.unacked.emplace(sequence, std::move(entry));
        if (segment.type == SegmentType::Fragment)
            reportMilestone(channel, Milestone::FirstFragmentSent, sequence);
        if (channel.unacked.size() == 1)
            tick_.notify_all();  // the retransmission thread may be waiting for work
        state.unlock();
    }
    transmit(channel, envelope, isClose);
    return sequence;
}

void Delivery::sendFragment(Channel& channel, ByteView message, uint64_t sequence, size_t index,
                            size_t count, size_t fragmentSize, std::optional<uint64_t> lifetimeMs) {
    const size_t offset = index * fragmentSize;
    Segment fragment;
    fragment.type = SegmentType::Fragment;
    fragment.channel = channel.number;
    fragment.sequence = sequence;
    fragment.index = static_cast<uint16_t>(index);
    fragment.count = static_cast<uint16_t>(count);
    fragment.payload = message.subspan(offset, std::min(fragmentSize, message.size() - offset));
    sendSegment(channel, fragment, true, lifetimeMs);
}

void Delivery::sendAck(Channel& channel, uint64_t envelopeSequence) {
    if (channel.closed.load())
        return;
    Segment ack;
    ack.type = SegmentType::Ack;
    ack.channel = channel.number;
    ack.sequence = envelopeSequence;
    try {
        sendSegment(channel, ack, false, std::nullopt);
    } catch (const NativeChannelClosed&) {
        // closed meanwhile: a closed channel sends nothing but its close
    }
}

bool Delivery::send(ByteView message, uint8_t channel) {
    const bool allowed = channel == 1 || channel == 3 || (channel == 2 && role_ == 2);
    Channel* record = allowed ? channelRecord(channel) : nullptr;
    if (record == nullptr || message.empty() || message.size() > kMaxMessageBytes)
        throwInvalidProtocolData();
    std::lock_guard channelLock(record->sendMutex);
    const uint64_t sequence = ++record->messageSequence;
    if (datagram())
        return sendMessageDatagram(*record, message, sequence);
    sendMessageStream(*record, message, sequence);
    return true;
}

bool Delivery::sendMessageDatagram(Channel& channel, ByteView message, uint64_t sequence) {
    const size_t fragmentSize = envelopeLimit_.load() - kEnvelopeOverhead - kSegmentHeaderSize;
    const size_t count = (message.size() + fragmentSize - 1) / fragmentSize;
    if (count > kMaxFragments)
        throwInvalidProtocolData();
    const std::optional<uint64_t> lifetime =
        ordered_.load() ? std::nullopt : fragmentLifetimeMs(channel.number, message);
    const auto stopped = [&] {
        return channel.closed.load() || channel.sendsStopped.load() || closing_.load();
    };
    // One message per channel at a time: every entry given up from here on is one of its own.
    uint64_t abandonedBefore = 0;
    {
        std::lock_guard state(stateMutex_);
        abandonedBefore = channel.abandoned;
    }

    // The fragments that go out between two waits leave the carrier together. A send that ends
    // while they are held ends as it would have at its next fragment.
    HeldSends held(*carrier_);
    const auto release = [&] {
        try {
            held.release();
        } catch (const std::exception&) {
            std::lock_guard state(stateMutex_);
            if (stopped())
                throwSendStopped();
            throw;
        }
    };
    for (size_t index = 0; index < count; ++index) {
        double paceMs = 0;
        {
            std::unique_lock state(stateMutex_);
            const auto ready = [&] {
                return static_cast<double>(channel.unacked.size()) < channel.cwnd || stopped();
            };
            if (!ready()) {
                // What is held goes out first: the acknowledgements waited for answer it.
                state.unlock();
                release();
                state.lock();
            }
            const bool open = clock_.waitFor(state, stateChanged_, kAckWaitMs, ready);
            if (stopped())
                throwSendStopped();
            if (failure_)
                std::rethrow_exception(failure_);
            if (!open)
                throw NativeConnectivityFailure("Direct send window timed out");
            paceMs = std::min(channel.srttMs / std::max(channel.cwnd, 4.0), 5.0);
        }
        if (paceMs >= 1) {
            release();
            clock_.sleepForMicros(static_cast<uint64_t>(paceMs * 1000));
        }
        held.hold();
        sendFragment(channel, message, sequence, index, count, fragmentSize, lifetime);
    }
    release();
    std::unique_lock state(stateMutex_);
    const bool acknowledged = clock_.waitFor(state, stateChanged_, kAckWaitMs,
                                             [&] { return channel.unacked.empty() || stopped(); });
    if (stopped())
        throwSendStopped();
    if (failure_)
        std::rethrow_exception(failure_);
    if (!acknowledged || !channel.unacked.empty())
        throw NativeConnectivityFailure("Direct acknowledgement timed out");
    return channel.abandoned == abandonedBefore;
}

void Delivery::sendMessageStream(Channel& channel, ByteView message, uint64_t sequence) {
    const size_t fragmentSize = envelopeLimit_.load() - kEnvelopeOverhead - kSegmentHeaderSize;
    const size_t count = (message.size() + fragmentSize - 1) / fragmentSize;
    if (count > kMaxFragments)
        throwInvalidProtocolData();
    const auto stopped = [&] {
        return channel.closed.load() || channel.sendsStopped.load() || closing_.load();
    };
    // Waits (state lock held) until `ready` or the transport, the channel or the send ends;
    // 25 s without the peer acknowledging enough is a timeout.
    const auto await = [&](std::unique_lock<std::mutex>& state, auto ready) {
        const bool done =
            clock_.waitFor(state, stateChanged_, kAckWaitMs, [&] { return ready() || stopped(); });
        if (stopped())
            throwSendStopped();
        if (!done || !ready()) {
            if (failure_)
                std::rethrow_exception(failure_);
            throw NativeConnectivityFailure("Viewer acknowledgement timed out");
        }
    };

    // A sliding window of unacknowledged fragments: each fragment goes out as soon as fewer than
    // the channel's bound are unacknowledged, instead of batch after batch.
    for (size_t index = 0; index < count; ++index) {
        {
            std::unique_lock state(stateMutex_);
            const size_t bound = channel.unacked.size() >= kMaxUnacked
                                     ? kMaxUnacked - kStreamResumeRoom
                                     : kMaxUnacked;
            await(state, [&] { return channel.unacked.size() < bound; });
        }
        carrier_->waitForSpace();
        sendFragment(channel, message, sequence, index, count, fragmentSize, std::nullopt);
    }
    std::unique_lock state(stateMutex_);
    await(state, [&] { return channel.unacked.empty(); });
}

void Delivery::throwSendStopped() const {
    if (failure_)
        std::rethrow_exception(failure_);
    if (closing_.load())
        throw NativeConnectivityFailure("Transport closed");
    throw NativeChannelClosed();
}

bool Delivery::processEnvelope(Channel& channel, ByteView envelope, bool unverified) {
    // The plaintext is wiped from the channel's reused room once the envelope is processed.
    struct Wipe {
        SecretBytes& room;
        ~Wipe() { wipeBytes(room.data(), room.size()); }
    } wipe{channel.opened};
    uint64_t envelopeSequence = 0;
    try {
        envelopeSequence = openEnvelope(*channel.envelope, channel.number, envelope, channel.opened);
    } catch (const std::exception&) {
        if (unverified)
            return false;  // not the peer's: anyone may send to a direct UDP socket
        throw;
    }
    const Segment segment = parseSegment(channel.opened);
    if (segment.channel != channel.number)
        throwInvalidProtocolData();
    if (channel.closed.load() && segment.type != SegmentType::Ack)
        return false;

    const uint64_t highest = channel.envelopeWindow.highest();
    const bool inWindow =
        highest < ReplayWindow::kWindow || envelopeSequence > highest - ReplayWindow::kWindow;
    const bool fresh = channel.envelopeWindow.accept(envelopeSequence);
    if (fresh)
        lastReceiveMs_ = clock_.nowMillis();
    // A fragment too old for the window may never have been taken; acknowledging it would report
    // data as delivered that never was. It is acknowledged only when its bytes are known here.
    if (!fresh && !inWindow && segment.type == SegmentType::Fragment) {
        const auto assembly = channel.assemblies.find(segment.sequence);
        const bool taken = !channel.completedMessages.wouldAccept(segment.sequence) ||
                           (assembly != channel.assemblies.end() &&
                            segment.index < assembly->second.fragments.size() &&
                            !assembly->second.fragments[segment.index].empty());
        if (!taken) {
            // On the ordered bridge nothing may be skipped: the message can never complete.
            if (ordered_.load() && channel.completedMessages.wouldAccept(segment.sequence))
                throw std::runtime_error("Ordered UDP fragment outside replay window");
            return fresh;
        }
    }
    const bool withheld = segment.type == SegmentType::Fragment &&
                          segment.index == segment.count - 1 &&
                          (channel.number == 3 || ordered_.load());
    if (segment.type != SegmentType::Ack && !withheld)
        sendAck(channel, envelopeSequence);
    if (!fresh) {
        if (withheld) {
            bool given = false;
            {
                std::lock_guard state(stateMutex_);
                given = channel.givenAcks.count(envelopeSequence) != 0;
            }
            if (given)
                sendAck(channel, envelopeSequence);
        }
        return fresh;
    }

    switch (segment.type) {
        case SegmentType::Ack:
            processAck(channel, segment.sequence);
            break;
        case SegmentType::ChannelClose: {
            {
                std::lock_guard state(stateMutex_);
                markChannelClosed(channel);
            }
            if (channel.number == 1) {
                close();
            } else {
                delivery_(channel.number, {}, 0);
            }
            break;
        }
        case SegmentType::Fragment:
            reportMilestone(channel, Milestone::FirstFragmentReceived, envelopeSequence);
            processFragment(channel, segment, envelopeSequence, withheld);
            break;
        case SegmentType::KeepAlive:
        case SegmentType::PathHello:
        case SegmentType::PathProbe:
            break;
    }
    return fresh;
}

void Delivery::processAck(Channel& channel, uint64_t envelopeSequence) {
    std::vector<Resend> resends;
    std::unique_lock send(sendMutex_, std::defer_lock);
    {
        std::lock_guard state(stateMutex_);
        auto entry = channel.unacked.find(envelopeSequence);
        if (entry == channel.unacked.end()) {
            const auto alias = channel.aliasOf.find(envelopeSequence);
            if (alias == channel.aliasOf.end())
                return;
            entry = channel.unacked.find(alias->second);
            if (entry == channel.unacked.end())
                return;
        }
        const uint64_t nowUs = clock_.nowMicros();
        channel.lastProgressUs = nowUs;
        channel.tailProbed = false;
        // Round-trip samples come from every carrier (never from a retransmitted entry): with a
        // fixed estimate a stream whose acknowledgements take longer than the resulting timeout
        // would be retransmitted spuriously until delivery failed. The window grows on UDP only.
        if (entry->second.retransmissions == 0) {
            const double sampleMs =
                std::max(static_cast<double>(nowUs - entry->second.sentUs) / 1000.0, 0.1);
            channel.rttvarMs = 0.75 * channel.rttvarMs + 0.25 * std::abs(channel.srttMs - sampleMs);
            channel.srttMs = 0.875 * channel.srttMs + 0.125 * sampleMs;
        }
        if (datagram()) {
            const double m =
                std::max(static_cast<double>(entry->second.envelope.size()) / 1232.0, 1.0);
            channel.cwnd =
                std::min(channel.cwnd + std::max(m / std::sqrt(channel.cwnd), 0.1), kMaxCwnd);
        }
        reportMilestone(channel, Milestone::FirstAckReceived, envelopeSequence);
        // Fast retransmission: an earlier envelope still unacknowledged although envelopes sent
        // after it have been acknowledged was lost; it goes again now, about one round trip after
        // it was sent, instead of after the retransmission timeout. Only an envelope sent once
        // is evidence (an acknowledgement of a retransmitted one may answer its first sending).
        const uint64_t ackedOrder = entry->second.sentOrder;
        const uint32_t evidence = datagram() ? kDatagramLossEvidence : kStreamLossEvidence;
        std::vector<uint64_t> lost;
        const auto firstEarlier =
            entry->second.retransmissions == 0 ? channel.unacked.begin() : entry;
        for (auto earlier = firstEarlier; earlier != entry; ++earlier) {
            Unacked& candidate = earlier->second;
            if (candidate.sentOrder > ackedOrder || candidate.isProbe ||
                candidate.retransmissions >= kMaxRetransmissions)
                continue;
            if (++candidate.laterAcks == evidence)
                lost.push_back(earlier->first);
        }
        if (entry->second.isProbe)
            channel.probeAcknowledged = entry->first;
        // Who waits for an acknowledgement: a stream sender for a batch of room or for the end
        // of its message, a datagram sender for its window, a close or a path probe for its own.
        const bool wakeWaiters = datagram() || entry->second.isClose || entry->second.isProbe ||
                                 channel.unacked.size() <= kMaxUnacked - kStreamResumeRoom;
        for (const uint64_t alias : entry->second.aliases)
            channel.aliasOf.erase(alias);
        channel.unacked.erase(entry);
        if (!lost.empty()) {
            // The send lock is kept until the envelopes are out, so that nothing sent after them
            // can overtake them (its acknowledgement would count as evidence again).
            send.lock();
            for (const uint64_t key : lost) {
                noteRetransmission(channel, key, nowUs, true);
                resends.push_back(resendOf(channel, key));
            }
        }
        if (wakeWaiters)
            stateChanged_.notify_all();
    }
    transmitResends(resends);
}

void Delivery::noteRetransmission(Channel& channel, uint64_t key, uint64_t nowUs, bool fast) {
    Unacked& entry = channel.unacked.at(key);
    (fast ? fastRetransmissions_ : timeoutRetransmissions_).fetch_add(1, std::memory_order_relaxed);
    reportMilestone(channel, Milestone::FirstRetransmission, key);
    ++entry.retransmissions;
    entry.sentUs = nowUs;
    entry.sentOrder = ++channel.transmissions;
    entry.laterAcks = 0;
    // A long envelope lost on a datagram path: the path may not carry it. (A probe's loss only
    // ends probing: the sizes proven before stay.)
    if (!entry.isProbe && entry.envelope.size() > kPlainUdpEnvelopeLimit && datagram())
        envelopeLimit_ = std::min(envelopeLimit_.load(), kPlainUdpEnvelopeLimit);
    const double sinceLossMs = static_cast<double>(nowUs - channel.lastLossUs) / 1000.0;
    if (sinceLossMs >= std::max(channel.srttMs, 50.0)) {
        channel.cwnd = std::max(0.75 * channel.cwnd, kMinCwnd);
        channel.lastLossUs = nowUs;
    }
}

Delivery::Resend Delivery::resendOf(Channel& channel, uint64_t key) {
    Unacked& entry = channel.unacked.at(key);
    const uint64_t last = entry.aliases.empty() ? key : entry.aliases.back();
    if (!entry.isClose && channel.envelope->sendSequence() - last >= kResealDistance) {
        try {
            entry.envelope = sealEnvelope(*channel.envelope, channel.number, entry.segment);
            entry.aliases.push_back(channel.envelope->sendSequence());
            channel.aliasOf[channel.envelope->sendSequence()] = key;
        } catch (const std::exception&) {
            // the channel is at its sequence limit: the old envelope goes again
        }
    }
    return Resend{&channel, entry.envelope, entry.isClose};
}

void Delivery::transmitResends(const std::vector<Resend>& resends) {
    for (const Resend& resend : resends) {
        if (closing_.load())
            return;
        try {
            transmit(*resend.channel, resend.envelope, resend.isClose);
        } catch (const std::exception&) {
            // A full socket or a closed channel: the next round tries again or drops it.
        }
    }
}

void Delivery::processFragment(Channel& channel, const Segment& segment, uint64_t envelopeSequence,
                               bool withheld) {
    const uint64_t message = segment.sequence;
    if (!channel.completedMessages.wouldAccept(message)) {
        if (!withheld)
            return;
        // The completing fragment again, under another sequence: its acknowledgement still
        // waits for the confirmation of the delivered message (which acknowledges the first
        // sequence, an alias of this one at the sender).
        const auto delivered = channel.deliveredOwed.find(message);
        if (delivered != channel.deliveredOwed.end()) {
            std::lock_guard state(stateMutex_);
            if (channel.owedAcks.count(delivered->second) != 0)
                return;
        }
        sendAck(channel, envelopeSequence);
        return;
    }
    const uint64_t nowMs = clock_.nowMillis();
    const uint64_t lifetimeMs = kAssemblyLifetimeMs;
    for (auto it = channel.assemblies.begin(); it != channel.assemblies.end();) {
        if (nowMs - it->second.lastProgressMs > lifetimeMs) {
            if (ordered_.load())
                throw std::runtime_error("Ordered UDP assembly timed out");
            channel.assemblyBytes -= it->second.bytes;
            it = channel.assemblies.erase(it);
        } else {
            ++it;
        }
    }
    const AssemblyLimit limit = assemblyLimit(channel.number, role_);
    auto found = channel.assemblies.find(message);
    if (found == channel.assemblies.end()) {
        if (channel.assemblies.size() >= kMaxAssemblies || segment.count > limit.fragments)
            throwInvalidProtocolData();
        Assembly fresh;
        fresh.count = segment.count;
        fresh.lastProgressMs = nowMs;
        fresh.fragments.resize(segment.count);
        found = channel.assemblies.emplace(message, std::move(fresh)).first;
    }
    Assembly& assembly = found->second;
    if (assembly.count != segment.count)
        throwInvalidProtocolData();
    SecretBytes& slot = assembly.fragments[segment.index];
    if (!slot.empty()) {
        if (!std::equal(slot.begin(), slot.end(), segment.payload.begin(), segment.payload.end()))
            throwInvalidProtocolData();
    } else {
        if (segment.payload.size() > limit.bytes - assembly.bytes ||
            segment.payload.size() > kMaxAssemblyBytesPerChannel - channel.assemblyBytes) {
            throwInvalidProtocolData();
        }
        if (!channel.fragmentPool.empty()) {
            slot = std::move(channel.fragmentPool.back());
            channel.fragmentPool.pop_back();
        }
        slot.assign(segment.payload.begin(), segment.payload.end());
        assembly.lastProgressMs = nowMs;
        assembly.bytes += slot.size();
        channel.assemblyBytes += slot.size();
        ++assembly.received;
    }
    if (withheld)
        assembly.owedEnvelope = envelopeSequence;
    if (assembly.received < assembly.count)
        return;

    // The message is put together in the channel's reused room, and its fragments' buffers go
    // back to the pool, each wiped.
    SecretBytes& whole = channel.whole;
    struct Wipe {
        SecretBytes& room;
        ~Wipe() {
            wipeBytes(room.data(), room.size());
            room.clear();
        }
    } wipeWhole{whole};
    whole.clear();
    whole.reserve(assembly.bytes);
    for (SecretBytes& part : assembly.fragments) {
        whole.insert(whole.end(), part.begin(), part.end());
        wipeBytes(part.data(), part.size());
        part.clear();
        if (channel.fragmentPool.size() < kMaxPooledFragments)
            channel.fragmentPool.push_back(std::move(part));
    }
    const uint64_t owedEnvelope = assembly.owedEnvelope;
    channel.assemblyBytes -= assembly.bytes;
    channel.assemblies.erase(found);

    if (channel.number == 2 && whole.size() > kMaxControlMessage)
        throw std::runtime_error("Unexpected control transport payload");
    if (!channel.completedMessages.accept(message))
        throwInvalidProtocolData();
    uint64_t owed = 0;
    if (channel.number == 3) {
        owed = owedEnvelope;
        channel.deliveredOwed[message] = owed;
        while (channel.deliveredOwed.size() > kMaxDeliveredOwed)
            channel.deliveredOwed.erase(channel.deliveredOwed.begin());
        std::lock_guard state(stateMutex_);
        channel.owedAcks.insert(owed);
    } else if (ordered_.load()) {
        // The completion acknowledgement: the sender learns the message is whole.
        if (owedEnvelope == 0)
            throw std::runtime_error("Ordered UDP completion ACK missing");
        {
            std::lock_guard state(stateMutex_);
            rememberGiven(channel, owedEnvelope);
        }
        reportMilestone(channel, Milestone::FirstCompletionAckSent, owedEnvelope);
        sendAck(channel, owedEnvelope);
    }
    delivery_(channel.number, whole, owed);
}

void Delivery::rememberGiven(Channel& channel, uint64_t envelopeSequence) {
    channel.givenAcks.insert(envelopeSequence);
    while (channel.givenAcks.size() > kMaxGivenAcks)
        channel.givenAcks.erase(channel.givenAcks.begin());
}

void Delivery::confirmDelivery(uint64_t sequence) {
    Channel* channel = channelRecord(3);
    if (channel == nullptr || closing_.load() || channel->closed.load())
        return;
    {
        std::lock_guard state(stateMutex_);
        if (channel->owedAcks.erase(sequence) == 0)
            return;  // never owed: an acknowledgement for it could drop unreceived data
        rememberGiven(*channel, sequence);
    }
    reportMilestone(*channel, Milestone::FirstCompletionAckSent, sequence);
    sendAck(*channel, sequence);
}

void Delivery::stopSends(uint8_t number) {
    Channel* channel = channelRecord(number);
    if (channel == nullptr)
        return;
    std::lock_guard state(stateMutex_);
    channel->sendsStopped = true;
    stateChanged_.notify_all();
}

void Delivery::closeChannel(uint8_t number) {
    if (!(number == 2 || number == 3 || (number == 1 && role_ == 1)))
        throwInvalidProtocolData();
    Channel* channel = channelRecord(number);
    if (channel == nullptr)
        return;
    {
        std::lock_guard state(stateMutex_);
        if (channel->closed.load())
            return;
        channel->sendsStopped = true;
        if (number != 1)
            markChannelClosed(*channel);
        channel->unacked.clear();
        channel->aliasOf.clear();
        stateChanged_.notify_all();
    }
    const auto markClosed = [&](std::optional<uint64_t> entry) {
        std::lock_guard state(stateMutex_);
        if (entry)
            channel->unacked.erase(*entry);
        markChannelClosed(*channel);
    };
    Segment close;
    close.type = SegmentType::ChannelClose;
    close.channel = number;
    uint64_t sequence = 0;
    try {
        sequence = sendSegment(*channel, close, true, std::nullopt);
    } catch (const std::exception&) {
        markClosed(std::nullopt);
        return;
    }
    const uint64_t start = clock_.nowMillis();
    for (;;) {
        Bytes envelope;
        {
            std::unique_lock state(stateMutex_);
            clock_.waitFor(state, stateChanged_, kCloseResendIntervalMs, [&] {
                return channel->unacked.count(sequence) == 0 || closing_.load();
            });
            const auto entry = channel->unacked.find(sequence);
            if (entry == channel->unacked.end() || closing_.load() ||
                clock_.nowMillis() - start >= kCloseBudgetMs) {
                break;
            }
            envelope = entry->second.envelope;
        }
        try {
            std::lock_guard send(sendMutex_);
            transmit(*channel, envelope, true);
        } catch (const std::exception&) {
            break;
        }
    }
    markClosed(sequence);
}

bool Delivery::awaitingAcknowledgement() const {
    std::lock_guard state(stateMutex_);
    for (const auto& channel : channels_) {
        if (channel && !channel->unacked.empty())
            return true;
    }
    return false;
}

void Delivery::keepAlive() {
    if (closing_.load()) {
        rethrowFailure();
        throw NativeConnectivityFailure("Peer no longer reachable");
    }
    if (silenceMs() >= kReachabilityMs)
        throw NativeConnectivityFailure("Peer no longer reachable");
    carrier_->refresh();
    for (const auto& channel : channels_) {
        if (!channel || channel->closed.load())
            continue;
        Segment alive;
        alive.type = SegmentType::KeepAlive;
        alive.channel = channel->number;
        sendSegment(*channel, alive, false, std::nullopt);
    }
}

void Delivery::markChannelClosed(Channel& channel) {
    channel.closed = true;
    stateChanged_.notify_all();
    if (carrier_)
        carrier_->channelClosed(channel.number);
}

void Delivery::transmit(Channel& channel, ByteView envelope, bool isClose) {
    if (!carrier_)
        throw NativeConnectivityFailure("Transport closed");
    carrier_->transmit(channel.number, envelope, isClose);
    envelopesSent_.fetch_add(1, std::memory_order_relaxed);
    bytesSent_.fetch_add(envelope.size(), std::memory_order_relaxed);
}

Delivery::Metrics Delivery::metrics() const {
    Metrics metrics;
    metrics.envelopesSent = envelopesSent_.load(std::memory_order_relaxed);
    metrics.bytesSent = bytesSent_.load(std::memory_order_relaxed);
    metrics.envelopesReceived = envelopesReceived_.load(std::memory_order_relaxed);
    metrics.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
    metrics.timeoutRetransmissions = timeoutRetransmissions_.load(std::memory_order_relaxed);
    metrics.fastRetransmissions = fastRetransmissions_.load(std::memory_order_relaxed);
    metrics.tailProbes = tailProbes_.load(std::memory_order_relaxed);
    const bool datagramCarrier = datagram();
    std::lock_guard state(stateMutex_);
    for (const auto& channel : channels_) {
        if (!channel)
            continue;
        Metrics::PerChannel record;
        record.number = channel->number;
        record.unacknowledged = channel->unacked.size();
        record.window = datagramCarrier ? channel->cwnd : static_cast<double>(kMaxUnacked);
        record.srttMs = channel->srttMs;
        record.rttvarMs = channel->rttvarMs;
        metrics.channels.push_back(record);
    }
    return metrics;
}

std::string Delivery::describe(const Metrics& metrics) {
    std::string line;
    char part[256];
    std::snprintf(part, sizeof part,
                  "sent %llu env %llu B; received %llu env %llu B; retransmitted %llu (timeout "
                  "%llu, fast %llu), tail probes %llu",
                  static_cast<unsigned long long>(metrics.envelopesSent),
                  static_cast<unsigned long long>(metrics.bytesSent),
                  static_cast<unsigned long long>(metrics.envelopesReceived),
                  static_cast<unsigned long long>(metrics.bytesReceived),
                  static_cast<unsigned long long>(metrics.timeoutRetransmissions +
                                                  metrics.fastRetransmissions),
                  static_cast<unsigned long long>(metrics.timeoutRetransmissions),
                  static_cast<unsigned long long>(metrics.fastRetransmissions),
                  static_cast<unsigned long long>(metrics.tailProbes));
    line += part;
    for (const Metrics::PerChannel& channel : metrics.channels) {
        std::snprintf(part, sizeof part,
                      "; ch%u window %.1f unacked %zu srtt %.2f ms rttvar %.2f ms",
                      static_cast<unsigned>(channel.number), channel.window,
                      channel.unacknowledged, channel.srttMs, channel.rttvarMs);
        line += part;
    }
    return line;
}

void Delivery::reportMilestone(const Channel& channel, Milestone kind, uint64_t sequence) {
    if (diagnostics_ == nullptr || !ordered_.load())
        return;
    const uint32_t index = 3 * static_cast<uint32_t>(kind) + channel.number - 1;
    if ((milestonesReported_.fetch_or(1U << index) & (1U << index)) != 0)
        return;
    diagnostics_->post("transport_failure", 16 + 4 * static_cast<uint32_t>(kind) + channel.number,
                       static_cast<uint32_t>(sequence));
}

uint64_t Delivery::tailProbeDueUs(const Channel& channel) const {
    if (channel.unacked.empty() || channel.tailProbed)
        return 0;
    const auto waitUs = static_cast<uint64_t>(2 * channel.srttMs * 1000);
    return channel.lastProgressUs + std::max(waitUs, kMinTailProbeUs);
}

void Delivery::retransmissionLoop() {
    const auto awaitingAcknowledgement = [this] {
        for (const auto& channel : channels_)
            if (channel && !channel->unacked.empty())
                return true;
        return false;
    };
    while (!closing_.load()) {
        {
            std::unique_lock state(stateMutex_);
            // Nothing unacknowledged: nothing can fall due before the next send, which wakes
            // this thread, so an idle session costs no timer wake-ups here.
            while (!closing_.load() && !awaitingAcknowledgement())
                clock_.waitFor(state, tick_, kIdleWaitMs,
                               [&] { return closing_.load() || awaitingAcknowledgement(); });
            // The next round: one tick on, or sooner when a tail probe falls due before.
            uint64_t wakeUs = clock_.nowMicros() + kRetransmissionTickMs * 1000;
            for (const auto& channel : channels_) {
                if (channel && !channel->closed.load()) {
                    if (const uint64_t due = tailProbeDueUs(*channel); due != 0)
                        wakeUs = std::min(wakeUs, due);
                }
            }
            if (clock_.waitUntilMicros(state, tick_, wakeUs, [&] { return closing_.load(); }))
                return;
        }
        const uint64_t nowUs = clock_.nowMicros();
        std::vector<Resend> resends;
        bool exhausted = false;
        std::unique_lock send(sendMutex_, std::defer_lock);
        {
            std::lock_guard state(stateMutex_);
            std::vector<std::pair<Channel*, uint64_t>> due;  // entries by their key
            for (const auto& channel : channels_) {
                if (!channel || channel->closed.load())
                    continue;
                Channel& c = *channel;
                for (auto it = c.unacked.begin(); it != c.unacked.end() && !exhausted;) {
                    Unacked& entry = it->second;
                    if (entry.expiryUs && nowUs >= *entry.expiryUs) {
                        if (!entry.isProbe)
                            ++c.abandoned;
                        for (const uint64_t alias : entry.aliases)
                            c.aliasOf.erase(alias);
                        it = c.unacked.erase(it);
                        stateChanged_.notify_all();
                        continue;
                    }
                    double rtoMs =
                        std::clamp(c.srttMs + std::max(4 * c.rttvarMs, 20.0), 100.0, 2000.0);
                    rtoMs = std::min(rtoMs * std::pow(1.5, entry.retransmissions), 2500.0);
                    if (static_cast<double>(nowUs - entry.sentUs) >= rtoMs * 1000) {
                        if (entry.retransmissions >= kMaxRetransmissions) {
                            reportMilestone(c, Milestone::DeliveryGivenUp, it->first);
                            exhausted = true;
                            break;
                        }
                        noteRetransmission(c, it->first, nowUs, false);
                        due.emplace_back(&c, it->first);
                    }
                    // A stream keeps order: the timeout repairs its oldest envelope only, and the
                    // acknowledgements that follow prove any later loss (fast retransmission).
                    // Resending the whole window on a timeout that merely found the stream slow
                    // would only queue it deeper.
                    if (!datagram())
                        break;
                    ++it;
                }
                // The tail probe: the newest envelope again, once per quiet spell, so that its
                // acknowledgement (or its peer's repeated one) comes back, or proves it lost
                // with the probe, about two round trips after the channel fell silent instead of
                // after the retransmission timeout. It counts as one of its retransmissions.
                const uint64_t probeDue = exhausted ? 0 : tailProbeDueUs(c);
                if (probeDue != 0 && nowUs >= probeDue) {
                    c.tailProbed = true;
                    const auto newest = std::prev(c.unacked.end());
                    Unacked& entry = newest->second;
                    if (!entry.isClose && !entry.isProbe && entry.sentUs != nowUs &&
                        entry.retransmissions < kMaxRetransmissions) {
                        ++entry.retransmissions;
                        entry.sentUs = nowUs;
                        entry.sentOrder = ++c.transmissions;
                        entry.laterAcks = 0;
                        tailProbes_.fetch_add(1, std::memory_order_relaxed);
                        due.emplace_back(&c, newest->first);
                    }
                }
            }
            if (!exhausted && !due.empty()) {
                // State lock, then send lock: sealing again takes the channel's next sequence.
                // The send lock is kept until the envelopes are out (see processAck).
                send.lock();
                for (const auto& [c, key] : due)
                    resends.push_back(resendOf(*c, key));
            }
        }
        if (exhausted) {
            fail(std::make_exception_ptr(NativeConnectivityFailure("Direct delivery timed out")));
            return;
        }
        transmitResends(resends);
    }
}

}  // namespace qb

// The relay data plane: authenticated frames in, reframed frames out to the peer side, with the
// faults the test controls inject.
#include <algorithm>
#include <stdexcept>

#include "broker_records.h"
#include "core/clock.h"

namespace qb::broker {
namespace {

// How long a reorder fault keeps a frame when no later frame to the same side arrives; it is
// measured against clock_.nowMillis().
constexpr uint64_t kReorderHoldMs = 50;

// A roll from 0 to 99; a fault with percent p fires when the roll is below p, so 100 always fires.
int percentRoll(std::minstd_rand& random) {
    return static_cast<int>(random() % 100);
}

}  // namespace

// Frames a reorder fault held back for kReorderHoldMs go out without waiting for a successor.
void BrokerState::releaseHeld(RelayOutputs& out) {
    const uint64_t now = clock_.nowMillis();
    for (auto& [id, allocation] : allocations_) {
        // At most one frame is held per allocation. It is taken out and cleared before the route
        // check, so a frame whose side has no live sink or UDP address is discarded here.
        if (allocation->held && now - allocation->heldSinceMs >= kReorderHoldMs) {
            Bytes frame = std::move(*allocation->held);
            allocation->held.reset();
            RelayOutput output;
            output.carrier = allocation->carrier;
            if (allocation->carrier == Carrier::WebSocket) {
                output.sink = allocation->webSocket.lock();
                if (!output.sink)
                    continue;
            } else {
                if (!allocation->udp)
                    continue;
                output.udp = *allocation->udp;
            }
            output.frame = std::move(frame);
            output.toSide = static_cast<int8_t>(allocation->side);
            out.push_back(std::move(output));
        }
    }
}

// Checks run in order: parse, shape, allocation, channel and role, MAC, live session, replay. Each
// failure only counts a stat and returns, so a frame that fails the MAC never advances the replay
// window or moves the route.
void BrokerState::relayReceive(const RelaySource& source, ByteView frame, RelayOutputs& out) {
    std::lock_guard lock(mu_);
    ++stats_.received;
    RelayFrameView view;
    try {
        view = readRelayFrame(frame);
    } catch (const std::runtime_error&) {
        ++stats_.droppedMalformed;
        return;
    }
    // A bind request carries no payload and is exactly the minimum frame size; a data frame must
    // carry at least one payload byte. Sequence 0 is never valid.
    const bool shapeOk =
        (view.kind == kRelayKindBindRequest && frame.size() == kRelayFrameMinSize) ||
        (view.kind == kRelayKindData && frame.size() > kRelayFrameMinSize);
    if (!shapeOk || view.relaySequence == 0) {
        ++stats_.droppedMalformed;
        return;
    }
    RelayAllocationId id{};
    std::copy(view.allocationId.begin(), view.allocationId.end(), id.begin());
    auto it = allocations_.find(id);
    if (it == allocations_.end()) {
        ++stats_.droppedUnknown;
        return;
    }
    Allocation& own = *it->second;
    // The sender names its own role and the allocation's channel; anything else is not its frame.
    if (view.channel != own.channel || view.role != roleOf(own.side)) {
        ++stats_.droppedUnknown;
        return;
    }
    // macMatches may throw on a frame it cannot check; that counts as a MAC failure too.
    try {
        if (!own.frames->macMatches(frame)) {
            ++stats_.droppedMac;
            return;
        }
    } catch (const std::runtime_error&) {
        ++stats_.droppedMac;
        return;
    }
    auto sessionIt = sessions_.find(own.sessionId);
    const int64_t now = unixMillisNow();
    if (sessionIt == sessions_.end() || !sessionActive(*sessionIt->second, now)) {
        ++stats_.droppedInactive;
        return;
    }
    // A replayed frame must not move the side's route (or be forwarded twice).
    if (!own.inbound.accept(view.relaySequence)) {
        ++stats_.droppedReplay;
        return;
    }
    // Each authenticated, fresh frame moves the side's route to the carrier and address it came
    // on. bound marks the side as reachable, which forwarding from the peer requires.
    own.carrier = source.carrier;
    if (source.carrier == Carrier::Udp) {
        own.udp = source.udp;
    } else {
        own.webSocket = source.sink;
    }
    own.bound = true;

    try {
        // The bind acknowledgement goes straight back over the carrier the request came on,
        // outside deliver, so relay faults never touch it.
        if (view.kind == kRelayKindBindRequest) {
            RelayOutput ack;
            ack.carrier = source.carrier;
            ack.udp = source.udp;
            ack.sink = source.sink;
            ack.frame =
                buildRelayFrame(*own.frames, kRelayKindBindAck, own.channel, roleOf(own.side), {});
            out.push_back(std::move(ack));
            ++stats_.bindAcks;
            return;
        }
        // The peer is the other side's allocation on the same channel. Data is dropped until that
        // side has opened it and sent an authenticated frame.
        const auto& peerSlot = sessionIt->second->relay[1 - own.side][own.channel];
        if (!peerSlot) {
            ++stats_.droppedNoPeer;
            return;
        }
        Allocation& peer = *allocations_.at(*peerSlot);
        if (!peer.bound) {
            ++stats_.droppedNoPeer;
            return;
        }
        // The payload is framed again under the peer's own allocation, key and role before it
        // leaves.
        deliver(peer,
                buildRelayFrame(*peer.frames, kRelayKindData, peer.channel, roleOf(peer.side),
                                view.payload),
                out);
    } catch (const std::runtime_error&) {
        ++stats_.droppedMalformed;  // a sequence counter at its end
    }
}

// Picks the target's current route, then applies that carrier's faults in a fixed order: drop,
// reorder, delay, duplicate. Each enabled fault draws one roll from faultRandom_.
void BrokerState::deliver(Allocation& target, Bytes frame, RelayOutputs& out) {
    RelayOutput output;
    output.carrier = target.carrier;
    output.toSide = static_cast<int8_t>(target.side);
    // A WebSocket route whose sink has gone falls back to the side's last UDP address, if it has
    // one.
    if (target.carrier == Carrier::WebSocket) {
        output.sink = target.webSocket.lock();
        if (!output.sink) {
            if (!target.udp) {
                ++stats_.droppedNoPeer;
                return;
            }
            output.carrier = Carrier::Udp;
        }
    }
    if (output.carrier == Carrier::Udp) {
        if (!target.udp) {
            ++stats_.droppedNoPeer;
            return;
        }
        output.udp = *target.udp;
    }

    const RelayFaults::PerCarrier& faults =
        relayFaults_->carriers[static_cast<size_t>(output.carrier)];
    if (faults.dropPercent > 0 && percentRoll(faultRandom_) < faults.dropPercent) {
        ++stats_.droppedFault;
        return;
    }
    // Only one frame can be held per side; while one is held the reorder fault does not fire.
    if (faults.reorderPercent > 0 && !target.held &&
        percentRoll(faultRandom_) < faults.reorderPercent) {
        // Held back until the next frame to this side has gone out (or 50 ms have passed).
        target.held = std::move(frame);
        target.heldSinceMs = clock_.nowMillis();
        ++stats_.reordered;
        return;
    }
    if (faults.delayPercent > 0 && percentRoll(faultRandom_) < faults.delayPercent) {
        output.delayMs = static_cast<uint32_t>(faults.delayMs);
        ++stats_.delayed;
    }
    const bool duplicate =
        faults.duplicatePercent > 0 && percentRoll(faultRandom_) < faults.duplicatePercent;
    output.frame = std::move(frame);
    // The duplicate is queued before the original and carries the same delay; forwarded counts the
    // frame once.
    if (duplicate) {
        out.push_back(output);
        ++stats_.duplicated;
    }
    out.push_back(std::move(output));
    ++stats_.forwarded;
    // The held frame goes out right after its successor, on the same route but with no delay,
    // which swaps their order.
    if (target.held) {
        RelayOutput late = out.back();
        late.delayMs = 0;
        late.frame = std::move(*target.held);
        target.held.reset();
        out.push_back(std::move(late));
    }
}

}  // namespace qb::broker

/*
 * Implements the link emulator. admit runs on the caller's thread and, under one mutex, decides
 * each shaped frame's loss, its rate-cap departure time and its delay and jitter, then appends it
 * to its link's queue. run works on the emulator's own thread, started by the constructor: it
 * sleeps until the earliest queue head is due and hands every due frame to the sender with the
 * mutex released. parseLinkShape turns the --relay-link text into the LinkShape that configure
 * installs.
 */
#include "link_emulator.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>

namespace qb::broker {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// Floor of the default queue limit: at 100,000 bytes/s a tenth of the rate is 10,000 bytes, so the
// limit becomes 65,536 instead.
constexpr uint64_t kMinQueueBytes = 64 * 1024;

// steady_clock, so due times only move forward and a wall-clock change cannot release or stall
// frames.
uint64_t nowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The whole value must be decimal digits: an empty value, a sign such as "-1", trailing text or a
// number above max all throw, and the message names the key and its maximum.
uint64_t parseField(std::string_view key, std::string_view value, uint64_t max) {
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (error != std::errc() || end != value.data() + value.size() || n > max) {
        std::string what = "--relay-link ";
        what += key;
        what += " must be a number up to ";
        what += std::to_string(max);
        throw std::invalid_argument(what);
    }
    return n;
}

}  // namespace

LinkShape parseLinkShape(std::string_view text) {
    LinkShape shape;
    // Empty text skips the loop and yields a shape that shapes nothing. A trailing comma, as in
    // "delay=20,", leaves an empty last item with no '=', which throws. A repeated key keeps its
    // last value.
    for (bool more = !text.empty(); more;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        more = comma != std::string_view::npos;
        text = more ? text.substr(comma + 1) : std::string_view();
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            throw std::invalid_argument("--relay-link expects KEY=N[,KEY=N...]");
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        if (key == "delay") {
            shape.delayMs = static_cast<uint32_t>(parseField(key, value, 10000));
        } else if (key == "jitter") {
            shape.jitterMs = static_cast<uint32_t>(parseField(key, value, 10000));
        } else if (key == "loss") {
            shape.lossPermille = static_cast<uint32_t>(parseField(key, value, 1000));
        } else if (key == "rate") {
            shape.rateBytesPerSecond = parseField(key, value, 100'000'000'000);
        } else if (key == "queue") {
            shape.queueBytes = parseField(key, value, 1'000'000'000);
        } else {
            throw std::invalid_argument("--relay-link keys: delay, jitter, loss, rate, queue");
        }
    }
    return shape;
}

LinkEmulator::LinkEmulator(Sender send) : send_(std::move(send)) {
    // Started in the body, after every member is built, because run reads the links and the mutex
    // at once.
    thread_ = std::thread([this] { run(); });
}

LinkEmulator::~LinkEmulator() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so run cannot test stopping_ and then start waiting after the
        // notify. Frames still queued are never sent once run returns.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before any member is destroyed, since the worker uses them all.
    thread_.join();
}

void LinkEmulator::configure(Carrier carrier, int side, const LinkShape& shape) {
    std::lock_guard lock(mu_);
    for (int s = 0; s < 2; ++s) {
        // Side -1 matches both directions of the carrier.
        if (side < 0 || side == s)
            links_[indexOf(carrier, s)].shape = shape;
    }
    // Recomputed on every change so admit's lock-free check matches the current shapes.
    any_ = std::any_of(links_.begin(), links_.end(),
                       [](const Link& link) { return link.shape.shapes(); });
}

bool LinkEmulator::admit(RelayOutput& output) {
    // Fast path without the lock while nothing is shaped. A negative toSide covers the relay's own
    // answers and frames this emulator has already queued once.
    if (!any_.load(std::memory_order_relaxed) || output.toSide < 0)
        return false;
    std::unique_lock lock(mu_);
    Link& link = links_[indexOf(output.carrier, output.toSide)];
    const LinkShape& shape = link.shape;
    if (!shape.shapes())
        return false;
    ++stats_.shaped;
    // With loss=10, about 10 in 1000 draws are below the limit; loss=1000 loses every frame.
    // Returning true tells the caller the frame is taken, so it is simply not sent.
    if (shape.lossPermille > 0 && random_() % 1000 < shape.lossPermille) {
        ++stats_.lost;
        return true;
    }
    const uint64_t now = nowNs();
    uint64_t due = now;
    if (shape.rateBytesPerSecond > 0) {
        const uint64_t rate = shape.rateBytesPerSecond;
        // Example: rate 100,000 bytes/s with queue 10,000. Each 1,000-byte frame holds the cap for
        // 10 ms. A burst's tenth frame sees a 9,000-byte backlog and fits exactly; the eleventh
        // sees 10,000 and is dropped.
        const uint64_t queueLimit =
            shape.queueBytes != 0 ? shape.queueBytes : std::max(rate / 10, kMinQueueBytes);
        // The frame starts when the cap has finished everything queued before it, or now if it is
        // idle.
        const uint64_t start = std::max(now, link.busyUntilNs);
        // What the cap still has to send: the backlog in front of this frame.
        const uint64_t backlogBytes =
            static_cast<uint64_t>(static_cast<double>(start - now) * static_cast<double>(rate) /
                                  static_cast<double>(kNanosPerSecond));
        if (backlogBytes + output.frame.size() > queueLimit) {
            ++stats_.queueDropped;
            return true;
        }
        // Serialisation time in whole nanoseconds: 1,000 bytes at 100,000 bytes/s gives 10,000,000
        // ns.
        link.busyUntilNs = start + output.frame.size() * kNanosPerSecond / rate;
        due = link.busyUntilNs;
    }
    due += static_cast<uint64_t>(shape.delayMs) * 1'000'000;
    if (shape.jitterMs > 0)
        due += random_() % (static_cast<uint64_t>(shape.jitterMs) * 1'000'000 + 1);
    // Jitter may draw a smaller delay than the previous frame got; clamping to lastDueNs keeps
    // each link's queue in due order, which run's in-order release relies on.
    due = std::max(due, link.lastDueNs);
    link.lastDueNs = due;
    Pending pending;
    pending.dueNs = due;
    pending.output = std::move(output);
    // Marks the frame so a second admit on it returns false at the first check.
    pending.output.toSide = -1;  // shaped once
    // Only an empty queue needs a wake-up: otherwise this link's head is due no later than the new
    // frame, so the worker's current deadline still holds.
    const bool wasEmpty = link.queue.empty();
    link.queue.push_back(std::move(pending));
    lock.unlock();
    if (wasEmpty)
        wake_.notify_one();
    return true;
}

LinkStats LinkEmulator::stats() {
    std::lock_guard lock(mu_);
    return stats_;
}

void LinkEmulator::run() {
    // Reused across rounds; cleared after each send.
    RelayOutputs due;
    std::unique_lock lock(mu_);
    while (!stopping_) {
        uint64_t earliest = UINT64_MAX;
        for (const Link& link : links_) {
            if (!link.queue.empty())
                earliest = std::min(earliest, link.queue.front().dueNs);
        }
        if (earliest == UINT64_MAX) {
            // Nothing queued anywhere: sleep until admit or the destructor notifies. A spurious
            // wake just rescans.
            wake_.wait(lock);
            continue;
        }
        const uint64_t now = nowNs();
        if (earliest > now) {
            // A timeout or an earlier new head both lead back to the rescan.
            wake_.wait_for(lock, std::chrono::nanoseconds(earliest - now));
            continue;
        }
        for (Link& link : links_) {
            // Each queue is in due order, so the scan stops at the first head not yet due.
            while (!link.queue.empty() && link.queue.front().dueNs <= now) {
                due.push_back(std::move(link.queue.front().output));
                link.queue.pop_front();
            }
        }
        // Released while sending, so admit and configure are not blocked behind the sender.
        lock.unlock();
        send_(due);
        due.clear();
        lock.lock();
    }
}

}  // namespace qb::broker

// A wide-area link between the relay and each side, for tests and benchmarks. Every relayed data
// frame bound for one side over one carrier passes that (carrier, side) link: random loss, then a
// rate cap (a token bucket in bytes/s) whose bounded queue drops at its tail, then a one-way delay
// with optional jitter. Frames leave a link in the order they entered it. The relay's own answers
// (bind acknowledgements, STUN) are not shaped.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "relay_route.h"

namespace qb::broker {

struct LinkShape {
    uint32_t delayMs = 0;             // added to every frame, one way
    uint32_t jitterMs = 0;            // a further uniform 0..jitterMs (the order is kept)
    uint32_t lossPermille = 0;        // random loss, 0..1000
    uint64_t rateBytesPerSecond = 0;  // 0: no cap
    uint64_t queueBytes = 0;          // the cap's queue; 0: 100 ms at the rate, at least 64 KiB

    bool shapes() const {
        return delayMs != 0 || jitterMs != 0 || lossPermille != 0 || rateBytesPerSecond != 0;
    }
};

// "delay=20,jitter=2,loss=10,rate=6250000,queue=131072" (milliseconds, permille, bytes/s, bytes;
// every key optional). Throws std::invalid_argument naming the mistake.
LinkShape parseLinkShape(std::string_view text);

struct LinkStats {
    uint64_t shaped = 0;        // frames that entered a shaping link
    uint64_t lost = 0;          // dropped by the random loss
    uint64_t queueDropped = 0;  // dropped at the tail of a full rate queue
};

// Thread-safe. Frames whose time has come go to `send` from the emulator's own thread.
class LinkEmulator {
public:
    using Sender = std::function<void(RelayOutputs&)>;

    explicit LinkEmulator(Sender send);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    // side: kHost (0), kOperator (1), or -1 for both directions. Frames already queued keep the
    // times they were given.
    void configure(Carrier carrier, int side, const LinkShape& shape);

    // Takes a relayed data frame (output.toSide >= 0) whose link shapes traffic: it is queued or
    // lost, and true is returned. Anything else is left alone and false is returned.
    bool admit(RelayOutput& output);

    LinkStats stats();

private:
    struct Pending {
        uint64_t dueNs = 0;
        RelayOutput output;
    };
    struct Link {
        LinkShape shape;
        uint64_t busyUntilNs = 0;  // when the rate cap has sent everything queued so far
        uint64_t lastDueNs = 0;
        std::deque<Pending> queue;
    };

    void run();
    static size_t indexOf(Carrier carrier, int side) {
        return static_cast<size_t>(carrier) * 2 + static_cast<size_t>(side);
    }

    Sender send_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::array<Link, 4> links_;
    std::minstd_rand random_{20260};
    LinkStats stats_;
    std::atomic<bool> any_{false};  // some link shapes traffic
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qb::broker

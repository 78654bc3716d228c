// The emulated wide-area link: what it loses, how long it holds frames, the order they leave in,
// and its rate cap's tail drops.
#include "link_emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qb::broker {
namespace {

using SteadyClock = std::chrono::steady_clock;

class LinkEmulatorTest : public ::testing::Test {
protected:
    struct Arrival {
        uint8_t tag;
        SteadyClock::time_point at;
    };

    LinkEmulator link{[this](RelayOutputs& outputs) {
        std::lock_guard lock(mu);
        for (const RelayOutput& output : outputs) {
            EXPECT_EQ(output.toSide, -1);  // shaped once only
            arrivals.push_back(Arrival{output.frame.at(0), SteadyClock::now()});
        }
        arrived.notify_all();
    }};
    std::mutex mu;
    std::condition_variable arrived;
    std::vector<Arrival> arrivals;

    // Offers a 1,000-byte frame tagged `tag` to the host's UDP link; true when the link took it.
    bool offer(uint8_t tag, int8_t toSide = 0, Carrier carrier = Carrier::Udp) {
        RelayOutput output;
        output.carrier = carrier;
        output.toSide = toSide;
        output.frame = Bytes(1000, tag);
        return link.admit(output);
    }

    std::vector<Arrival> awaitArrivals(size_t count) {
        std::unique_lock lock(mu);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals.size() >= count; });
        return arrivals;
    }
};

TEST_F(LinkEmulatorTest, DelaysInOrderAndLeavesOtherLinksAlone) {
    LinkShape shape;
    shape.delayMs = 40;
    shape.jitterMs = 30;
    link.configure(Carrier::Udp, 0, shape);
    // The relay's own answers, the other direction and the other carrier are not shaped.
    EXPECT_FALSE(offer(99, -1));
    EXPECT_FALSE(offer(99, 1));
    EXPECT_FALSE(offer(99, 0, Carrier::WebSocket));
    const auto start = SteadyClock::now();
    for (uint8_t tag = 0; tag < 50; ++tag)
        ASSERT_TRUE(offer(tag));
    const std::vector<Arrival> got = awaitArrivals(50);
    ASSERT_EQ(got.size(), 50u);
    for (uint8_t tag = 0; tag < 50; ++tag) {
        EXPECT_EQ(got[tag].tag, tag);  // jitter never reorders
        EXPECT_GE(got[tag].at - start, std::chrono::milliseconds(40));
    }
    EXPECT_EQ(link.stats().shaped, 50u);
}

TEST_F(LinkEmulatorTest, LossAndTheRateCapsTailDrops) {
    LinkShape lossy;
    lossy.lossPermille = 1000;
    link.configure(Carrier::WebSocket, -1, lossy);
    EXPECT_TRUE(offer(1, 1, Carrier::WebSocket));
    EXPECT_EQ(link.stats().lost, 1u);

    // 100 kB/s with a 10,000-byte queue: a burst of 30 frames keeps about ten (the backlog in
    // front of a frame is what the cap has not sent yet) and sends them 10 ms apart.
    LinkShape capped;
    capped.rateBytesPerSecond = 100'000;
    capped.queueBytes = 10'000;
    link.configure(Carrier::Udp, -1, capped);
    const auto start = SteadyClock::now();
    for (uint8_t tag = 0; tag < 30; ++tag)
        ASSERT_TRUE(offer(tag));
    const LinkStats stats = link.stats();
    EXPECT_GE(stats.queueDropped, 19u);
    EXPECT_LE(stats.queueDropped, 21u);
    const size_t kept = 30 - stats.queueDropped;
    const std::vector<Arrival> got = awaitArrivals(kept);
    ASSERT_EQ(got.size(), kept);
    EXPECT_EQ(got.front().tag, 0);  // the head goes first, the tail was dropped
    EXPECT_GE(got.back().at - start, std::chrono::milliseconds(10 * (kept - 1)));
}

TEST(LinkShapeTest, CommandLineText) {
    const LinkShape shape = parseLinkShape("delay=20,jitter=2,loss=10,rate=6250000,queue=131072");
    EXPECT_EQ(shape.delayMs, 20u);
    EXPECT_EQ(shape.jitterMs, 2u);
    EXPECT_EQ(shape.lossPermille, 10u);
    EXPECT_EQ(shape.rateBytesPerSecond, 6250000u);
    EXPECT_EQ(shape.queueBytes, 131072u);
    EXPECT_FALSE(parseLinkShape("").shapes());
    for (const char* wrong : {"delay", "delay=x", "loss=1001", "delay=20,", "speed=1", "rate=-1"})
        EXPECT_THROW(parseLinkShape(wrong), std::invalid_argument) << wrong;
}

}  // namespace
}  // namespace qb::broker

// Input over a recording injector: the sequence rule, enabling, the display barrier, held keys
// and buttons and their release, and the synthetic count.
#include "input/input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "input/input_injector.h"
#include "input/native_desktop_api.h"

namespace qb {
namespace {

// Records every call as a line of text; the display list can be changed by the test.
struct Recording {
    // Flushes are recorded in order with the rest, so a test can see where each packet ends.
    std::vector<std::string> calls;
    // Display A is primary. B sits to its right and is shorter, and desktop() reports their union,
    // 3200x1080.
    std::vector<DisplayTarget> displays{{"A", {0, 0, 1920, 1080}, true},
                                        {"B", {1920, 0, 3200, 1024}, false}};
    // The thread of the last lookUp, so a test can tell that Input resolves displays off the test
    // thread.
    std::thread::id thread;
};

class RecordingInjector final : public InputInjector {
public:
    explicit RecordingInjector(Recording& r) : r_(r) {}
    DisplayRect desktop() override { return {0, 0, 3200, 1080}; }
    DisplayTarget lookUp(const DisplayTarget& target) override {
        r_.thread = std::this_thread::get_id();
        // Resolved against the test's current list, so a test can remove a display between
        // packets.
        return refindIn(r_.displays, target);
    }
    void moveTo(PointerPosition p) override {
        r_.calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void button(uint32_t b, bool pressed) override {
        r_.calls.push_back("button " + std::to_string(b) + (pressed ? " down" : " up"));
    }
    void wheel(int32_t delta, bool) override {
        r_.calls.push_back("wheel " + std::to_string(delta));
    }
    void key(uint32_t vk, bool extended, bool pressed) override {
        r_.calls.push_back("key " + std::to_string(vk) + (extended ? "e" : "") +
                           (pressed ? " down" : " up"));
    }
    void text(uint32_t scalar) override { r_.calls.push_back("text " + std::to_string(scalar)); }
    void flush() override { r_.calls.push_back("flush"); }

private:
    Recording& r_;
};

// Goes through buildInputPacket, so a test packet that breaks a kind's rules throws here instead
// of reaching Input.
Bytes packet(InputKind kind, int64_t sequence, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
             uint16_t flags = 0) {
    return buildInputPacket({kind, flags, sequence, a, b, c});
}
// Sets the pressed and extended bits from the two booleans.
Bytes key(int64_t sequence, uint32_t vk, bool pressed, bool extended = false) {
    return packet(
        InputKind::kKey, sequence, vk, 0, 0,
        static_cast<uint16_t>((pressed ? kInputPressed : 0) | (extended ? kInputExtended : 0)));
}

class InputTest : public ::testing::Test {
protected:
    // The null second argument sits beside a recording injector. Display A with tag 0, followed by
    // enable(), lets sequences from 1 on apply.
    InputTest() : input_(std::make_unique<RecordingInjector>(r_), nullptr) {
        input_.setDisplay(r_.displays[0], 0);
        input_.enable();
    }
    // The calls since the last look, without the flushes.
    std::vector<std::string> calls() {
        // Flushes are dropped so that expectations list only injected events. Clearing means each
        // call sees only what happened since the previous one.
        std::vector<std::string> out;
        for (const std::string& call : r_.calls) {
            if (call != "flush")
                out.push_back(call);
        }
        r_.calls.clear();
        return out;
    }
    Recording r_;
    Input input_;
};

using Calls = std::vector<std::string>;

TEST_F(InputTest, AppliesInSequenceOrderOnTheWorkerWithOneFlushPerPacket) {
    // A positioned button first moves the pointer. (65535,65535) on A is pixel (1919,1079), and
    // one flush closes the packet.
    EXPECT_TRUE(input_.applyConfirmed(packet(InputKind::kButton, 7, 65535, 65535, 1, 1)));
    // The look-up ran on Input's worker, not on the calling thread.
    EXPECT_NE(r_.thread, std::this_thread::get_id());
    EXPECT_EQ(r_.calls, (Calls{"move 1919,1079", "button 1 down", "flush"}));
    r_.calls.clear();
    // Older or repeated sequences are ignored without error.
    EXPECT_FALSE(input_.applyConfirmed(packet(InputKind::kMove, 5)));
    EXPECT_FALSE(input_.applyConfirmed(packet(InputKind::kMove, 7)));
    EXPECT_TRUE(
        input_.applyConfirmed(packet(InputKind::kWheel, 8, 0, 0, static_cast<uint32_t>(-1200))));
    EXPECT_TRUE(input_.applyConfirmed(packet(InputKind::kText, 9, 0x1F600)));
    // The wheel packet at (0,0) moves the pointer before turning the wheel. The text call shows
    // 0x1F600 in decimal, 128512.
    EXPECT_EQ(calls(), (Calls{"move 0,0", "wheel -1200", "text 128512"}));
    EXPECT_EQ(input_.highestSequence(), 9);
    // Sequences 7, 8 and 9 were applied. The two stale moves are not counted.
    EXPECT_EQ(input_.applied(), 3u);
    // Secure attention is the barrier's, not applyConfirmed's.
    EXPECT_THROW(input_.applyConfirmed(packet(InputKind::kSecureAttention, 10, 1)),
                 std::runtime_error);
    // acceptBarrier follows the same rule: 9 is not above the highest, 9.
    EXPECT_FALSE(input_.acceptBarrier(packet(InputKind::kSecureAttention, 9, 1)));
    EXPECT_TRUE(input_.acceptBarrier(packet(InputKind::kSecureAttention, 10, 1)));
    // Once the barrier has taken 10, a move with sequence 10 is stale.
    EXPECT_FALSE(input_.applyConfirmed(packet(InputKind::kMove, 10)));
    // The barrier takes only secure-attention packets and throws for any other kind.
    EXPECT_THROW(input_.acceptBarrier(packet(InputKind::kMove, 11)), std::runtime_error);
}

TEST_F(InputTest, ReleaseLetsGoOfWhatIsHeldOnceAndDisables) {
    // Key 0x11 stays held, while 0x41 is pressed and released. Buttons 2 and 4 are pressed, giving
    // one held key and two held buttons.
    input_.applyConfirmed(key(1, 0x11, true, true));  // right Ctrl
    input_.applyConfirmed(key(2, 0x41, true));
    input_.applyConfirmed(key(3, 0x41, false));
    input_.applyConfirmed(packet(InputKind::kButton, 4, 10, 10, 2, 1));
    input_.applyConfirmed(packet(InputKind::kButton, 5, 10, 10, 4, 1));
    EXPECT_EQ(input_.heldKeys(), 1u);
    EXPECT_EQ(input_.heldButtons(), 2u);
    calls();
    input_.release();
    // Buttons are let go before keys, and each held item gets exactly one release.
    EXPECT_EQ(calls(), (Calls{"button 2 up", "button 4 up", "key 17e up"}));
    // A second release finds nothing held and injects nothing.
    input_.release();
    EXPECT_TRUE(calls().empty());
    // Disabled: the sequence counts, nothing is injected until enabled again.
    EXPECT_FALSE(input_.applyConfirmed(packet(InputKind::kMove, 6)));
    EXPECT_EQ(input_.highestSequence(), 6);
    EXPECT_TRUE(calls().empty());
    input_.enable();
    EXPECT_TRUE(input_.applyConfirmed(packet(InputKind::kMove, 7)));
}

TEST_F(InputTest, DisplaySwitchReleasesAndIgnoresInputUpToItsTag) {
    input_.applyConfirmed(key(1, 0x10, true));
    calls();
    // Switching displays releases the held key at once. The test then enables again before sending
    // more.
    input_.setDisplay(r_.displays[1], 100);
    EXPECT_EQ(calls(), (Calls{"key 16 up"}));
    input_.enable();
    // The switch's tag is 100, so sequence 100 is ignored and 101 is the first one applied.
    EXPECT_FALSE(input_.applyConfirmed(packet(InputKind::kMove, 100)));
    EXPECT_TRUE(input_.applyConfirmed(packet(InputKind::kMove, 101, 65535, 65535)));
    EXPECT_TRUE(input_.applyConfirmed(packet(InputKind::kMove, 102, 0, 0)));
    // On B (1920,0)-(3200,1024), 65535 maps to (3199,1023) and 0 maps to its origin.
    EXPECT_EQ(calls(), (Calls{"move 3199,1023", "move 1920,0"}));
}

TEST_F(InputTest, AGoneDisplayReleasesEverythingAndBlocks) {
    input_.applyConfirmed(packet(InputKind::kButton, 1, 0, 0, 1, 1));
    calls();
    // Removes A, the current display, so Input's next look-up finds it gone.
    r_.displays.erase(r_.displays.begin());
    try {
        input_.applyConfirmed(packet(InputKind::kMove, 2));
        ADD_FAILURE() << "input on a gone display was applied";
    } catch (const NativeInputBlocked& e) {
        EXPECT_STREQ(e.what(), "Windows rejected remote input");
    }
    // Before throwing, Input released the left button that was held.
    EXPECT_EQ(calls(), (Calls{"button 1 up"}));
    EXPECT_EQ(input_.heldButtons(), 0u);
}

TEST(SyntheticInput, CountsEventsOnThePrimarySyntheticDisplay) {
    // Without an injector, Input runs synthetic on a primary synthetic display.
    Input input;
    EXPECT_TRUE(input.synthetic());
    EXPECT_TRUE(input.display().primary);
    // Input has not been enabled yet, so nothing is applied or counted.
    EXPECT_FALSE(input.applyConfirmed(packet(InputKind::kMove, 1)));  // not enabled yet
    input.enable();
    input.applyConfirmed(packet(InputKind::kMove, 2));
    input.applyConfirmed(packet(InputKind::kText, 3, 0x1F600));
    input.applyConfirmed(packet(InputKind::kText, 4, 0xE9));
    input.applyConfirmed(key(5, 0x41, true));
    // The expected sum counts 1 for the move, 4 for U+1F600, 2 for U+00E9 and 1 for the key press.
    EXPECT_EQ(input.syntheticEvents(), 1u + 4u + 2u + 1u);
    input.release();
    // release adds one event for the held 0x41. A second release adds none.
    EXPECT_EQ(input.syntheticEvents(), 9u);  // the key-up
    input.release();
    EXPECT_EQ(input.syntheticEvents(), 9u);
}

}  // namespace
}  // namespace qb

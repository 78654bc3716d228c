/*
 * Checks the display selection rules on hand-made lists. d() builds a display of the given width
 * at `left`, with top 0 and height 600, so cases vary only the name, horizontal placement, width
 * and primary flag.
 */
#include "screen/displays.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qb {
namespace {

DisplayTarget d(const char* name, int32_t left, int32_t width, bool primary = false) {
    return {name, {left, 0, left + width, 600}, primary};
}

TEST(Displays, InitialChoice) {
    const std::vector<DisplayTarget> none = {d("DP-1", 0, 800), d("DP-2", 800, 800)};
    const std::vector<DisplayTarget> second = {d("DP-1", 0, 800), d("DP-2", 800, 800, true),
                                               d("DP-3", 1600, 800, true)};
    EXPECT_EQ(chooseInitialFrom(none, "").name, "DP-1");        // no primary: the first
    EXPECT_EQ(chooseInitialFrom(second, "").name, "DP-2");      // the first primary
    EXPECT_EQ(chooseInitialFrom(second, "dp-3").name, "DP-3");  // case ignored
    // A wanted name that matches nothing throws, even though primaries exist.
    EXPECT_THROW(chooseInitialFrom(second, "HDMI-1"), std::runtime_error);
}

TEST(Displays, ListKeepsSystemOrderUpToSixteenAndSelectsLastMatch) {
    std::vector<DisplayTarget> many;
    for (int i = 0; i < 17; ++i)
        many.push_back(d(("M" + std::to_string(i)).c_str(), i * 100, 100));
    // With two primaries, makeListFrom keeps the last match, so selected is 5, where
    // chooseInitialFrom would take 3.
    many[3].primary = true;
    many[5].primary = true;
    const DisplayList list = makeListFrom(many, "");
    ASSERT_EQ(list.displays.size(), 16u);
    EXPECT_EQ(list.displays[15].name, "M15");
    EXPECT_EQ(list.selected, 5u);
    // Lower-case m4 still selects M4. A list without any primary selects index 0.
    EXPECT_EQ(makeListFrom(many, "m4").selected, 4u);
    EXPECT_EQ(makeListFrom({d("A", 0, 10), d("B", 10, 10)}, "").selected, 0u);
    EXPECT_THROW(makeListFrom(many, "M16"), std::runtime_error);  // dropped as the 17th

    // B is second and primary, so selected is 1 and its entry carries width 20 and d()'s height of
    // 600.
    const DisplayListFields fields =
        listPacket(makeListFrom({d("A", 0, 10), d("B", 10, 20, true)}, ""));
    EXPECT_EQ(fields.selected, 1u);
    ASSERT_EQ(fields.entries.size(), 2u);
    EXPECT_EQ(fields.entries[1].width, 20u);
    EXPECT_EQ(fields.entries[1].height, 600u);
    EXPECT_TRUE(fields.entries[1].primary);
}

TEST(Displays, SyntheticFixtures) {
    const DisplayList list = makeListFrom(syntheticDisplays(), "");
    ASSERT_EQ(list.displays.size(), 2u);
    EXPECT_EQ(list.displays[0], (DisplayTarget{"fixture-primary", {0, 0, 640, 360}, true}));
    EXPECT_EQ(list.displays[1], (DisplayTarget{"fixture-secondary", {-800, 0, 0, 450}, false}));
    // Only fixture-primary is flagged primary, so index 0 is selected.
    EXPECT_EQ(list.selected, 0u);
}

TEST(Displays, SwitchAndRefindFollowTheNameOnly) {
    DisplayList list = makeListFrom({d("A", 0, 100, true), d("B", 100, 100)}, "");
    // B moved and grew: the stored entry takes the fresh geometry.
    EXPECT_TRUE(switchDisplay(list, 1, 7, {d("A", 0, 100, true), d("B", 200, 300)}));
    EXPECT_EQ(list.selected, 1u);
    EXPECT_EQ(list.switchDone, 7u);
    EXPECT_EQ(list.displays[1].rect.left, 200);
    // Renamed by the system: gone (the switch compares exactly).
    EXPECT_FALSE(switchDisplay(list, 0, 8, {d("a", 0, 100, true)}));
    // Index 5 is past the two-entry list, and neither failed switch changes switchDone.
    EXPECT_FALSE(switchDisplay(list, 5, 9, {d("A", 0, 100, true)}));
    EXPECT_EQ(list.switchDone, 7u);

    // refindIn ignores case, so the lower-case b is found and its fresh left edge of 5 is
    // returned.
    EXPECT_EQ(refindIn({d("X", 0, 1), d("b", 5, 50)}, d("B", 100, 100)).rect.left, 5);
    EXPECT_THROW(refindIn({d("C", 0, 1)}, d("B", 100, 100)), std::runtime_error);
}

TEST(Displays, CaptureBounds) {
    struct Case {
        DisplayRect rect;
        bool usable;
    } cases[] = {
        {{0, 0, 1, 1}, true},        {{0, 0, 0, 10}, false},    {{10, 0, 5, 10}, false},
        {{0, 0, 16384, 4096}, true}, {{0, 0, 16385, 1}, false}, {{0, 0, 16384, 4097}, false},
        {{-100, -100, 0, 0}, true},
    };
    // The rows are: 1x1, zero width, reversed edges, exactly the area cap, one column over the
    // side limit, 16384 x 4097 = 67,125,248 pixels over the area cap, and a display lying wholly
    // at negative coordinates.
    for (const auto& c : cases) {
        EXPECT_EQ(usableForCapture(c.rect), c.usable) << c.rect.left << "," << c.rect.right;
    }
}

}  // namespace
}  // namespace qb

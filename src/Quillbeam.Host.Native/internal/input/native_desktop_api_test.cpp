/*
 * Tests followInputDesktop against FakeDesktops, a delegate that names desktops, counts attaches
 * and records which handles are still open. Each case checks either the result or the failure
 * code, then checks that every opened handle was closed and that the thread ended back on home
 * desktop 1. The tests cover decisions by name, consent and predicate, re-attaching only on a name
 * change, the code and error carried by each failing primitive, binding to the first thread, and
 * the built-in X11 primitives.
 */
#include "input/native_desktop_api.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/errors.h"

namespace qb {
namespace {

// A platform with named desktops: the input desktop's name, the foreground program, failing steps,
// and a record of attachments and open handles.
struct FakeDesktops : NativeDesktopApi {
    std::string inputName = "Default";
    bool consent = false;
    bool failHome = false;
    bool failOpen = false;
    bool failAttach = false;
    int attaches = 0;
    DesktopHandle attachedTo = 0;
    // Starts at 100 so opened handles are easy to tell apart from the home handle 1 returned by
    // currentThreadDesktop.
    DesktopHandle nextHandle = 100;
    std::map<DesktopHandle, std::string> open;  // handles not yet closed

    DesktopHandle currentThreadDesktop() override { return failHome ? 0 : 1; }
    DesktopHandle openInputDesktop() override {
        if (failOpen)
            return 0;
        open[nextHandle] = inputName;
        return nextHandle++;
    }
    bool attachThread(DesktopHandle d) override {
        if (failAttach)
            return false;
        ++attaches;
        attachedTo = d;
        return true;
    }
    void closeDesktop(DesktopHandle d) override { open.erase(d); }
    // map::at throws for a handle that is closed or was never opened, so naming a closed desktop
    // fails the test.
    std::string desktopName(DesktopHandle d) override { return open.at(d); }
    bool consentInForeground() override { return consent; }
    // A fixed value that the failure test expects to find in the exception, showing lastError is
    // forwarded.
    int32_t lastError() override { return 1314; }
};

// Returns the NativeDesktopUnavailable code, or 0 when the follow returns normally.
int32_t followCode(NativeDesktopApi& api) {
    try {
        api.followInputDesktop();
    } catch (const NativeDesktopUnavailable& e) {
        return e.code;
    }
    return 0;
}

TEST(NativeDesktopApi, FollowDecisionsByDesktop) {
    struct Case {
        const char* name;
        bool consent;
        bool predicate;
        int32_t code;  // 0: served
        bool secure;
    } cases[] = {
        {"Default", false, false, 0, false},   {"default", false, false, 0, false},
        {"Winlogon", true, false, 0, true},    {"Winlogon", false, false, 6, false},
        {"Winlogon", false, true, 0, true},    {"ScreenSaver", true, false, 6, false},
        {"screensaver", false, true, 0, true}, {"Sbox_Alternate", false, true, 4, false},
    };
    // For example, ScreenSaver with consent but no predicate gives 6, because consent counts only
    // for Winlogon; Sbox_Alternate gives 4 before any attach.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.consent ? " consent" : "") +
                     (c.predicate ? " pred" : ""));
        FakeDesktops platform;
        platform.inputName = c.name;
        platform.consent = c.consent;
        {
            // The inner scope destroys api before the checks below, so its destructor's restore
            // and close are what gets observed.
            NativeDesktopApi api([&] { return c.predicate; }, &platform);
            if (c.code == 0) {
                EXPECT_EQ(api.followInputDesktop(), c.secure);
            } else {
                EXPECT_EQ(followCode(api), c.code);
            }
        }
        // Every handle is closed once the follower is gone, on every path.
        EXPECT_TRUE(platform.open.empty());
        // Code 4 throws before any attach, so attachedTo stays 0; every other case attached (code
        // 6 included), and the destructor then re-attached home handle 1.
        EXPECT_EQ(platform.attachedTo, c.code == 4 ? 0u : 1u);  // back home after destruction
    }
}

TEST(NativeDesktopApi, ReattachesOnlyWhenTheDesktopChanges) {
    FakeDesktops platform;
    NativeDesktopApi api({}, &platform);
    EXPECT_FALSE(api.followInputDesktop());
    EXPECT_FALSE(api.followInputDesktop());
    // The second follow sees the same name and skips attaching; the guard closes its candidate,
    // leaving only the attached handle open.
    EXPECT_EQ(platform.attaches, 1);
    EXPECT_EQ(platform.open.size(), 1u);  // only the attached desktop stays open
    platform.inputName = "Winlogon";
    platform.consent = true;
    // The name change forces a second attach and closes the Default handle.
    EXPECT_TRUE(api.followInputDesktop());
    EXPECT_EQ(platform.attaches, 2);
    EXPECT_EQ(platform.open.size(), 1u);
    EXPECT_EQ(api.attachedName(), "Winlogon");
}

TEST(NativeDesktopApi, FailingStepsCarryTheirCodeAndError) {
    struct Case {
        bool failHome, failOpen, failAttach;
        int32_t code;
    } cases[] = {{true, false, false, 2}, {false, true, false, 3}, {false, false, true, 5}};
    for (const auto& c : cases) {
        FakeDesktops platform;
        platform.failHome = c.failHome;
        platform.failOpen = c.failOpen;
        platform.failAttach = c.failAttach;
        NativeDesktopApi api({}, &platform);
        try {
            api.followInputDesktop();
            ADD_FAILURE() << "no failure for code " << c.code;
        } catch (const NativeDesktopUnavailable& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.error, 1314);
        }
        // Even when attach fails, the guard has closed the candidate.
        EXPECT_TRUE(platform.open.empty());
    }
}

TEST(NativeDesktopApi, BoundToTheFirstFollowingThread) {
    FakeDesktops platform;
    NativeDesktopApi api({}, &platform);
    ASSERT_FALSE(api.followInputDesktop());
    int32_t code = 0;
    // Another thread gets code 1 and changes nothing: no extra attach, and the attached name is
    // unchanged.
    std::thread([&] { code = followCode(api); }).join();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(platform.attaches, 1);
    EXPECT_EQ(api.attachedName(), "Default");
}

TEST(NativeDesktopApi, X11HasOneDefaultDesktop) {
    // With no delegate, the object's own primitives always report Default, so each follow returns
    // false.
    NativeDesktopApi api;
    EXPECT_FALSE(api.followInputDesktop());
    EXPECT_FALSE(api.followInputDesktop());
    EXPECT_TRUE(isInputDesktopDefault());
}

}  // namespace
}  // namespace qb

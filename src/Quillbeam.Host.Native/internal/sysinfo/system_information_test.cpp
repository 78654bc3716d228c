/*
 * Tests the system information helpers and the report they feed. The first test pins the pure
 * rules: uptime as days.hh:mm:ss with seven fractional digits, joining two values while dropping a
 * second one that only differs in case, the processor count under a quota, and interface type
 * names. The second test runs the collector with a display enumerator it supplies. It checks the
 * order of the report's members and a few parsed values. It also checks that an enumerator that
 * throws still yields a report, with an empty display array.
 */
#include "sysinfo/system_information.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json.h"

namespace qb::sysinfo {
namespace {

TEST(SystemInformation, Rules) {
    // (3 * 24 + 4) * 60 + 5 = 4565 minutes; times 60000 gives the milliseconds of 3 days, 4 h and
    // 5 min. Adding 6789 ms gives 6.789 s, printed with seven fractional digits.
    EXPECT_EQ(formatUptime(((3 * 24 + 4) * 60 + 5) * 60'000ull + 6789), "3.04:05:06.7890000");
    EXPECT_EQ(formatUptime(0), "0.00:00:00.0000000");
    EXPECT_EQ(joinValues("Acme", "ACME"), "Acme");
    EXPECT_EQ(joinValues("Acme", "Board 1"), "Acme Board 1");
    EXPECT_EQ(joinValues("", "Board 1"), "Board 1");
    EXPECT_EQ(joinValues("Acme", ""), "Acme");
    // With no quota the affinity count stands. With one, quota divided by period is rounded up and
    // capped at the affinity count, and the result is never below 1.
    EXPECT_EQ(logicalProcessorCount(4, std::nullopt, 0), 4u);
    EXPECT_EQ(logicalProcessorCount(16, 400000, 100000), 4u);  // a quarter of 16
    EXPECT_EQ(logicalProcessorCount(16, 150000, 100000), 2u);  // rounded up
    EXPECT_EQ(logicalProcessorCount(2, 800000, 100000), 2u);   // never above the affinity
    EXPECT_EQ(logicalProcessorCount(0, std::nullopt, 0), 1u);
    // A type number with no name comes back as its decimal text.
    EXPECT_EQ(interfaceTypeName(6), "Ethernet");
    EXPECT_EQ(interfaceTypeName(71), "Wireless80211");
    EXPECT_EQ(interfaceTypeName(999), "999");
}

TEST(SystemInformation, ReportMembersInOrder) {
    // The collector takes the display enumerator as a callable, so the test supplies one fixed
    // primary display instead of the machine's own.
    const std::string report = collectSystemInformation([] {
        DisplayTarget display;
        display.name = "DP-1";
        display.rect = {0, 0, 1920, 1080};
        display.primary = true;
        return std::vector<DisplayTarget>{display};
    });
    const char* members[] = {"CollectedUtc",
                             "ComputerName",
                             "UserName",
                             "UserDomain",
                             "OperatingSystem",
                             "OperatingSystemVersion",
                             "OperatingSystemArchitecture",
                             "ProcessArchitecture",
                             "Manufacturer",
                             "Model",
                             "Baseboard",
                             "Bios",
                             "Processor",
                             "LogicalProcessorCount",
                             "Memory",
                             "Uptime",
                             "TimeZone",
                             "Drives",
                             "NetworkAdapters",
                             "Displays"};
    // Each key is searched with its quotes and a trailing colon, so only a member name matches and
    // not equal text inside a value. Positions must rise strictly, and because last starts at 0
    // the first key must also come after the opening brace.
    size_t last = 0;
    for (const char* name : members) {
        std::string key = quoteJson(name);
        key += ':';
        const size_t at = report.find(key);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    const Json parsed = parseJson(report, {8388608, 16});
    EXPECT_GE(integer(member(parsed, "LogicalProcessorCount")), 1);
    EXPECT_GT(integer(member(member(parsed, "Memory"), "TotalBytes")), 0);
    // Expects the root file system to be the first drive listed.
    EXPECT_EQ(member(member(parsed, "Drives").items.at(0), "Name").text, "/");
    // BitsPerPixel is expected as 32 although the test never sets it. The members come out in
    // alphabetical order.
    EXPECT_EQ(serializeJson(member(parsed, "Displays")),
              "[{\"BitsPerPixel\":32,\"DeviceName\":\"DP-1\",\"Height\":1080,\"Primary\":true,"
              "\"Width\":1920}]");

    // A display list that cannot be read leaves the array empty.
    const std::string without = collectSystemInformation([]() -> std::vector<DisplayTarget> {
        // A failing enumerator must not fail the whole collection.
        throw std::runtime_error("Cannot enumerate displays");
    });
    EXPECT_NE(without.find("\"Displays\":[]"), std::string::npos);
}

}  // namespace
}  // namespace qb::sysinfo

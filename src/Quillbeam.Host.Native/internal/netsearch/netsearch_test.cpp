/*
 * Tests the network search's pure parts with table-driven GoogleTest cases. They cover the plan's
 * networks and targets built from hand-made adapter lists, the sort collator's order across
 * locales, its locale-name and environment rules, the tailoring rules text, and the exact JSON of
 * the report and failure texts. The helpers build inputs and reduce sorted hosts to the key each
 * was sorted by. UserLocaleFromTheEnvironment changes LC_ALL, LC_COLLATE and LANG, which are
 * process-wide, and unsets all three at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "failure_message.h"
#include "netsearch/network_search.h"
#include "netsearch/sort_collator.h"

namespace qb::netsearch {
namespace {

using qb::testing::failureOf;

// Packs four octets into a host-order IPv4 value, the form AdapterAddress holds; for example
// ip(10, 0, 0, 5) is 0x0A000005.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Fields go in aggregate order: eligibility first, then the addresses with their prefix lengths.
AdapterEntry adapter(bool eligible, std::vector<AdapterAddress> addresses) {
    return {eligible, std::move(addresses)};
}

// Networks and targets are compared as whole vectors, so every case fixes their order and shows
// where duplicates are dropped.
TEST(SearchPlanTest, NetworksAndTargets) {
    struct Case {
        const char* name;
        std::vector<AdapterEntry> adapters;
        std::vector<std::string> networks;
        std::vector<std::string> targets;
    };
    // Eight eligible adapters without a private address use up the adapters the plan looks at.
    std::vector<AdapterEntry> ninth;
    // The ineligible adapters interleaved here carry private 10.9.i.1 addresses, which shows that
    // they neither count toward the eight nor add a network.
    for (uint32_t i = 0; i < 8; ++i) {
        ninth.push_back(adapter(false, {{ip(10, 9, i, 1), 30}}));  // ineligible: not counted
        ninth.push_back(adapter(true, {{ip(100, 64, i, 1), 30}}));
    }
    // The only private eligible address comes ninth, so the empty expected lists show the plan
    // stops looking after eight eligible adapters.
    ninth.push_back(adapter(true, {{ip(10, 8, 0, 1), 30}}));
    // Five eligible adapters with one /30 each; only the first four appear in the expected lists.
    std::vector<AdapterEntry> five;
    for (uint32_t i = 1; i <= 5; ++i)
        five.push_back(adapter(true, {{ip(10, 0, i, 1), 30}}));
    const Case cases[] = {
        {"/31 and /32 are scanned as /30, own addresses skipped",
         {adapter(true, {{ip(10, 0, 0, 5), 31}, {ip(192, 168, 7, 9), 32}})},
         {"10.0.0.4/30", "192.168.7.8/30"},
         {"10.0.0.6", "192.168.7.10"}},
        {"non-private addresses give no network",
         {adapter(true, {{ip(100, 64, 0, 1), 10},
                         {ip(8, 8, 8, 8), 24},
                         {ip(172, 32, 0, 1), 30},
                         {ip(169, 254, 3, 1), 30},
                         {ip(172, 31, 9, 1), 30}})},
         {"172.31.9.0/30"},
         {"172.31.9.2"}},
        {"the same network twice is listed once; another adapter's address is own",
         {adapter(true, {{ip(10, 1, 1, 1), 30}}), adapter(true, {{ip(10, 1, 1, 2), 30}})},
         {"10.1.1.0/30"},
         {}},
        {"an ineligible adapter gives no network, but its addresses are own",
         {adapter(false, {{ip(10, 2, 0, 2), 30}, {ip(10, 3, 0, 1), 30}}),
          adapter(true, {{ip(10, 2, 0, 1), 29}})},
         {"10.2.0.0/29"},
         {"10.2.0.3", "10.2.0.4", "10.2.0.5", "10.2.0.6"}},
        {"an overlapping network is listed but its addresses are planned once",
         {adapter(true, {{ip(10, 4, 0, 1), 30}, {ip(10, 4, 0, 2), 28}})},
         {"10.4.0.0/30", "10.4.0.0/28"},
         {"10.4.0.3", "10.4.0.4", "10.4.0.5", "10.4.0.6", "10.4.0.7", "10.4.0.8", "10.4.0.9",
          "10.4.0.10", "10.4.0.11", "10.4.0.12", "10.4.0.13", "10.4.0.14"}},
        {"a fifth network is not listed",
         five,
         {"10.0.1.0/30", "10.0.2.0/30", "10.0.3.0/30", "10.0.4.0/30"},
         {"10.0.1.2", "10.0.2.2", "10.0.3.2", "10.0.4.2"}},
        {"only the first 8 eligible adapters count", ninth, {}, {}},
        {"no adapter", {}, {}, {}},
    };
    // SCOPED_TRACE puts the case name on any failure inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SearchPlan plan = buildSearchPlan(c.adapters);
        EXPECT_EQ(plan.networks, c.networks);
        EXPECT_EQ(plan.targets, c.targets);
    }
}

TEST(SearchPlanTest, ShortPrefixesAreClampedToTheAddresss24) {
    const SearchPlan plan = buildSearchPlan({adapter(true, {{ip(192, 168, 1, 23), 16}})});
    EXPECT_EQ(plan.networks, std::vector<std::string>{"192.168.1.0/24"});
    ASSERT_EQ(plan.targets.size(), 253u);
    EXPECT_EQ(plan.targets.front(), "192.168.1.1");
    EXPECT_EQ(plan.targets.back(), "192.168.1.254");
    EXPECT_EQ(std::count(plan.targets.begin(), plan.targets.end(), "192.168.1.23"), 0);

    // Four full networks are the most a plan holds: 4 x 254 addresses stay below 1,024.
    std::vector<AdapterEntry> adapters;
    // Each 172.16.i.0/8 clamps to 172.16.i.0/24, and its own address .0 is not a host, so all 254
    // hosts stay and the total is 1,016.
    for (uint32_t i = 0; i < 4; ++i)
        adapters.push_back(adapter(true, {{ip(172, 16, i, 0), 8}}));
    EXPECT_EQ(buildSearchPlan(adapters).targets.size(), 4u * 254u);
}

// Takes the hosts by value, so the case table is not changed. It returns the key each host was
// sorted by: the computer name, or the address when there is none.
std::vector<std::string> sortedKeys(const std::string& locale, std::vector<SearchHost> hosts) {
    const SortCollator collator(locale);
    sortSearchHosts(hosts, collator);
    std::vector<std::string> out;
    for (const SearchHost& host : hosts)
        out.push_back(host.computerName ? *host.computerName : host.address);
    return out;
}

// SearchHost fields in aggregate order are address, locator, computer name and version; the
// version is left empty.
SearchHost named(const std::string& name, const std::string& address = "10.0.0.1") {
    return {address, "locator", name, std::nullopt};
}

// sortSearchHosts uses std::stable_sort, so hosts the collator finds equal keep their found order.
// For example, "bob", "BOB" and "Bob" compare equal when case is ignored and come out as found.
TEST(SortCollatorTest, Orders) {
    struct Case {
        const char* name;
        const char* locale;
        std::vector<SearchHost> found;  // in the order found
        std::vector<std::string> sorted;
    };
    SearchHost unnamed{"10.0.0.7", "locator", std::nullopt, std::nullopt};
    const Case cases[] = {
        {"accents are secondary, byte order is not the order",
         "en-US",
         {named("Zoe"), named("eve"), named("Émile")},
         {"Émile", "eve", "Zoe"}},
        {"case is ignored and equal keys keep the order found",
         "en-US",
         {named("bob"), named("Alice"), named("BOB"), named("Bob")},
         {"Alice", "bob", "BOB", "Bob"}},
        {"a host without a name sorts by its address",
         "en-US",
         {named("zed"), unnamed, named("Alpha")},
         {"10.0.0.7", "Alpha", "zed"}},
        {"Hiragana before Katakana, both before the next letter",
         "ja-JP",
         {named("い"), named("ア"), named("あ")},
         {"あ", "ア", "い"}},
        {"halfwidth Katakana after the full form", "en-US", {named("ｱ"), named("ア")}, {"ア", "ｱ"}},
        {"fullwidth after ASCII; fullwidth capitals equal small letters",
         "en-US",
         {named("ｂ"), named("ａ"), named("Ａ"), named("a"), named("b")},
         {"a", "ａ", "Ａ", "b", "ｂ"}},
        {"fullwidth punctuation after its ASCII form",
         "en-US",
         {named("！"), named("!")},
         {"!", "！"}},
        {"Swedish sorts Ö after Z", "sv-SE", {named("Öl"), named("Zoo")}, {"Zoo", "Öl"}},
        {"German does not", "de-DE", {named("Zoo"), named("Öl")}, {"Öl", "Zoo"}},
        {"a sort suffix selects the ICU collation",
         "de-DE_phonebook",
         {named("Äb"), named("Ad")},
         {"Ad", "Äb"}},
        {"without it Ä is an A", "de-DE", {named("Ad"), named("Äb")}, {"Äb", "Ad"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sortedKeys(c.locale, c.found), c.sorted);
    }
}

// Each name is paired with the failure text expected from constructing a SortCollator; an empty
// text means construction succeeds. The cases show that 84 characters passes the name checks but
// has no ICU locale, while 85 fails on length. Parts must be non-empty and joined by a single
// hyphen or underscore, a second underscore part is refused, and spaces, dots and non-ASCII
// letters are refused.
TEST(SortCollatorTest, LocaleNameRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"en-US", ""},
        {"de-DE_phonebook", ""},
        {std::string(84, 'a'), kInvalidIcuCulture},  // a valid name ICU has no locale for
        {std::string(85, 'a'), kInvalidSortCulture},
        {"-de", kInvalidProtocolData},
        {"de-", kInvalidProtocolData},
        {"de--DE", kInvalidProtocolData},
        {"de-_DE", kInvalidProtocolData},
        {"de_DE_x", kInvalidProtocolData},
        {"de DE", kInvalidProtocolData},
        {"de.DE", kInvalidProtocolData},
        {"dé-DE", kInvalidProtocolData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(failureOf([&] { SortCollator collator(c.first); }), c.second);
    }
}

// The cases show the order LC_ALL, then LC_COLLATE, then LANG, with an empty value counted as
// unset. A codeset or modifier is dropped and an underscore becomes a hyphen. C, C.UTF-8 and POSIX
// give en-US, and a set LC_ALL of C wins over LC_COLLATE.
TEST(SortCollatorTest, UserLocaleFromTheEnvironment) {
    struct Case {
        const char* all;
        const char* collate;
        const char* lang;
        const char* locale;
    };
    const Case cases[] = {
        {nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", "de-DE"},
        {"sv_SE.UTF-8@euro", "de_DE", nullptr, "sv-SE"},
        {"", "", "pt_BR", "pt-BR"},
        {nullptr, nullptr, nullptr, "en-US"},
        {"C", "de_DE", nullptr, "en-US"},
        {nullptr, nullptr, "C.UTF-8", "en-US"},
        {nullptr, nullptr, "POSIX", "en-US"},
        {nullptr, nullptr, "fr", "fr"},
    };
    // A null value unsets the variable; any other value overwrites it.
    const auto put = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.all ? c.all : "-") << " " << (c.collate ? c.collate : "-") << " "
                     << (c.lang ? c.lang : "-"));
        put("LC_ALL", c.all);
        put("LC_COLLATE", c.collate);
        put("LANG", c.lang);
        EXPECT_EQ(userSortLocale(), c.locale);
    }
    // Through the environment, an 85-character name fails as invalid protocol data, not as
    // kInvalidSortCulture as the direct constructor does.
    put("LC_ALL", std::string(85, 'a').c_str());
    EXPECT_EQ(failureOf([] { userSortLocale(); }), kInvalidProtocolData);
    // The variables are unset, not restored to their earlier values.
    put("LC_ALL", nullptr);
    put("LC_COLLATE", nullptr);
    put("LANG", nullptr);
}

TEST(SortCollatorTest, TailoringRules) {
    const std::u16string rules = searchTailoringRules();
    // 61 Hiragana letters, 212 halfwidth and fullwidth forms, 26 fullwidth capitals, "&a=a"; one
    // more "&" is the escaped reset of the fullwidth ampersand.
    EXPECT_EQ(std::count(rules.begin(), rules.end(), u'&'), 61 + 212 + 26 + 1 + 1);
    // rfind with position 0 is a starts-with test: the rules open with each Hiragana letter reset,
    // then its Katakana form sorted after it.
    EXPECT_EQ(rules.rfind(u"&ぁ<ァ&あ<ア&ぃ<ィ", 0), 0u);
    for (const std::u16string_view expected :
         {u"&ゖ<ヶ&ゝ<ヽ&\\!<！", u"&\\'<＇", u"&\\~<～&¢<￠", u"&。<｡", u"&ア<ｱ", u"&\\&<＆", u"&ㅤ<ﾠ",
          u"&ａ=Ａ&ｂ=Ｂ", u"&ｚ=Ｚ&a=a"}) {
        // wideToUtf8 makes the missing piece readable in the failure message.
        EXPECT_NE(rules.find(expected), std::u16string::npos) << wideToUtf8(expected);
    }
    // Voiced letters, the excluded forms and the reverse solidus have no rule.
    for (const std::u16string_view absent : {u"&が", u"&ゔ", u"<＼", u"<ｰ", u"<ﾞ", u"<｟", u"<￨"})
        EXPECT_EQ(rules.find(absent), std::u16string::npos) << wideToUtf8(absent);
    // The rules must end with the identity rule "&a=a".
    EXPECT_EQ(rules.substr(rules.size() - 4), u"&a=a");
}

// Keys appear in a fixed order, a missing name or version becomes null, and quotes in a name are
// escaped. Error is null on success, while searchFailureJson gives the zeroed report with Error
// "search_failed"; a time of 0 is formatted with milliseconds and a +00:00 offset.
TEST(SearchReportTest, ExactText) {
    SearchResult result;
    result.addressesChecked = 16;
    result.durationMs = 1234;
    result.scannedNetworks = {"10.77.1.0/30", "192.168.7.0/24"};
    result.hosts = {
        {"10.77.1.2", "123-456-789", std::string("Émile \"E\""), std::string("0.28.0.0")},
        {"192.168.7.9", "987", std::nullopt, std::nullopt}};
    EXPECT_EQ(searchReportJson(result, 951868800123),
              "{\"CompletedUtc\":\"2000-03-01T00:00:00.123+00:00\",\"AddressesChecked\":16,"
              "\"DurationMilliseconds\":1234,\"ScannedNetworks\":[\"10.77.1.0/30\","
              "\"192.168.7.0/24\"],\"Hosts\":[{\"Address\":\"10.77.1.2\",\"Locator\":"
              "\"123-456-789\",\"ComputerName\":\"Émile \\\"E\\\"\",\"Version\":\"0.28.0.0\"},"
              "{\"Address\":\"192.168.7.9\",\"Locator\":\"987\",\"ComputerName\":null,"
              "\"Version\":null}],\"Error\":null}");
    EXPECT_EQ(searchReportJson(SearchResult{}, 0),
              "{\"CompletedUtc\":\"1970-01-01T00:00:00.000+00:00\",\"AddressesChecked\":0,"
              "\"DurationMilliseconds\":0,\"ScannedNetworks\":[],\"Hosts\":[],\"Error\":null}");
    EXPECT_EQ(searchFailureJson(951868800123),
              "{\"CompletedUtc\":\"2000-03-01T00:00:00.123+00:00\",\"AddressesChecked\":0,"
              "\"DurationMilliseconds\":0,\"ScannedNetworks\":[],\"Hosts\":[],"
              "\"Error\":\"search_failed\"}");
}

}  // namespace
}  // namespace qb::netsearch

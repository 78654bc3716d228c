// Offer rules, the offer JSON, building offers from local folders and the X file-list texts.
#include "clipboard/clip_offer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "temp_folder.h"

namespace qb::clipboard {
namespace {

// The offer Id in its canonical lowercase form. ParsesAndWritesTheOfferJson sends the uppercase
// spelling and expects this text back, so parseOffer has to lowercase the Id.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One entry's JSON (built in steps: GCC 12 -O3 misreads "literal" + std::string).
std::string entry(const std::string& name, bool directory, int64_t length,
                  int64_t ticks = 638000000000000000) {
    std::string json = "{\"Name\":";
    json += quoteJson(name);
    // Directory is written as a JSON boolean. The "Directory as a number" case below writes 0 in
    // its place and expects parseOffer to refuse it.
    json += directory ? ",\"Directory\":true" : ",\"Directory\":false";
    json += ",\"Length\":";
    // Length is signed here so the "negative length" case can put -1 into the JSON.
    json += std::to_string(length);
    json += ",\"LastWriteUtcTicks\":";
    json += std::to_string(ticks);
    json += '}';
    return json;
}

ClipOffer parse(const std::string& entries, const std::string& id = kId) {
    std::string json = "{\"Id\":\"";
    json += id;
    json += "\",\"Entries\":[";
    json += entries;
    json += "]}";
    // Every case goes through parseJson and then parseOffer, the same path a received offer takes,
    // so Id canonicalisation and validation both run.
    return parseOffer(parseJson(json, {2000000, 16}));
}

TEST(ClipOfferTest, ParsesAndWritesTheOfferJson) {
    const std::string entries =
        entry("Docs", true, 0) + "," + entry("Docs\\a.txt", false, 5) + "," + entry("b", false, 0);
    const ClipOffer offer = parse(entries, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(offer.id, kId);
    ASSERT_EQ(offer.entries.size(), 3u);
    EXPECT_EQ(offer.entries[1].name, "Docs\\a.txt");
    EXPECT_EQ(offer.entries[1].length, 5u);
    std::string expected = "{\"Id\":\"";
    expected += kId;
    expected += "\",\"Entries\":[";
    expected += entries;
    expected += "]}";
    // serializeOffer must reproduce the input byte for byte: members in the order Name, Directory,
    // Length, LastWriteUtcTicks, no whitespace, and no localPath.
    EXPECT_EQ(serializeOffer(offer), expected);
}

TEST(ClipOfferTest, RefusesOffersThatBreakTheRules) {
    const std::string many = [] {
        std::string all;
        // 10,001 entries is one more than kMaxOfferEntries.
        for (int i = 0; i < 10001; ++i) {
            if (i > 0)
                all += ',';
            all += entry(std::string("f").append(std::to_string(i)), false, 1);
        }
        return all;
    }();
    // Each case breaks exactly one rule, and numeric limits are passed by a single unit. For
    // example, the sum case is 2 × 107,374,182,400 + 53,687,091,201 = 268,435,456,001, one above
    // kMaxOfferTotalLength, while each file alone stays within kMaxOfferFileLength.
    struct Case {
        const char* what;
        std::string entries;
    } cases[] = {
        {"no entries", ""},
        {"10,001 entries", many},
        {"names equal but for case", entry("Readme", false, 1) + "," + entry("README", false, 1)},
        {"names equal but for non-ASCII case",
         entry("Ärger", false, 1) + "," + entry("ärger", false, 1)},
        {"child before its folder", entry("a\\b", false, 1) + "," + entry("a", true, 0)},
        {"child of a file", entry("a", false, 1) + "," + entry("a\\b", false, 1)},
        {"folder with a length", entry("a", true, 1)},
        {"reserved device name", entry("nul.txt", false, 1)},
        {"slash in a name", entry("a/b", false, 1)},
        {"empty component", entry("a", true, 0) + "," + entry("a\\", false, 1)},
        {"name of 241 units", entry(std::string(241, 'n'), false, 1)},
        {"time before 1970", entry("a", false, 1, 621355967999999999)},
        {"time after 9999", entry("a", false, 1, 3155378976000000000)},
        {"negative length", entry("a", false, -1)},
        {"file above 100 GiB", entry("a", false, 107374182401)},
        {"sum above 250 GiB", entry("a", false, 107374182400) + "," +
                                  entry("b", false, 107374182400) + "," +
                                  entry("c", false, 53687091201)},
        {"Directory as a number",
         R"({"Name":"a","Directory":0,"Length":1,"LastWriteUtcTicks":638000000000000000})"},
    };
    // c.what names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_THROW(parse(c.entries), std::runtime_error) << c.what;
    // Entries that are valid on their own still fail when the Id is not GUID text.
    EXPECT_THROW(parse(entry("a", false, 1), "not-a-guid"), std::runtime_error);
    // The limits themselves pass.
    EXPECT_NO_THROW(parse(entry(std::string(240, 'n'), false, 107374182400, 621355968000000000) +
                          "," + entry("b", false, 0, 3155378975999999999)));
}

TEST(ClipOfferTest, BuildsFoldersParentsFirstAndRefusesLinks) {
    qb::testing::TempFolder folder;
    folder.mkdir("top");
    folder.mkdir("top/inner");
    folder.write("top/inner/deep.txt", "deep");
    folder.write("single.bin", "123");
    const std::atomic<bool> stopping{false};
    // Entries follow the order of the given paths. The folder "top" expands to itself, then
    // top\inner, then top\inner\deep.txt, so there are four entries in all.
    const ClipOffer offer = buildOffer({folder / "single.bin", folder / "top"}, stopping);
    EXPECT_NO_THROW(validateOffer(offer));
    ASSERT_EQ(offer.entries.size(), 4u);
    EXPECT_EQ(offer.entries[0].name, "single.bin");
    EXPECT_EQ(offer.entries[0].length, 3u);
    EXPECT_EQ(offer.entries[0].localPath, folder / "single.bin");
    EXPECT_EQ(offer.entries[1].name, "top");
    EXPECT_TRUE(offer.entries[1].directory);
    EXPECT_EQ(offer.entries[2].name, "top\\inner");
    EXPECT_EQ(offer.entries[3].name, "top\\inner\\deep.txt");

    // "link" points at "top". The link itself is refused, and so is a path that only passes
    // through it, because links anywhere on a path are refused.
    folder.symlink(folder / "top", "link");
    EXPECT_THROW(buildOffer({folder / "link"}, stopping), std::runtime_error);
    EXPECT_THROW(buildOffer({folder / "link/inner"}, stopping), std::runtime_error);
    // A stop flag that is already set fails the build, even for a single plain file.
    const std::atomic<bool> stopped{true};
    EXPECT_THROW(buildOffer({folder / "single.bin"}, stopped), std::runtime_error);
}

TEST(ClipOfferTest, ReadsAndWritesFileLists) {
    // The input mixes a comment, a localhost host, a blank CR LF line, a single-slash "file:/"
    // form with ".." to normalise, and a last line ending in a bare LF.
    EXPECT_EQ(
        parseFileList("# a comment\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/%C3%BC\r\n"
                      "\r\nfile:/tmp/x/../y\n",
                      false),
        (std::vector<std::string>{"/tmp/a b.txt", "/tmp/ü", "/tmp/y"}));
    EXPECT_EQ(parseFileList("copy\nfile:///tmp/a\nfile:///tmp/b", true),
              (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
    // The refused inputs are a non-file scheme, a foreign host, no scheme at all, an invalid
    // percent escape, and a URI with no path.
    for (const char* refused : {"http://example.org/a", "file://otherhost/tmp/a", "relative/path",
                                "file:///tmp/%zz", "file://"}) {
        EXPECT_THROW(parseFileList(refused, false), std::runtime_error) << refused;
    }
    // The space becomes %20, and the two UTF-8 bytes of ü become %C3%BC. Every line ends in CR LF,
    // including the last.
    EXPECT_EQ(uriList({"/tmp/a b", "/tmp/ü"}), "file:///tmp/a%20b\r\nfile:///tmp/%C3%BC\r\n");
    // The round trip only holds if fileUri escapes '#' and '%'. Otherwise parseFileList would
    // misread them.
    EXPECT_EQ(parseFileList(uriList({"/tmp/a b", "/tmp/#ü%"}), false),
              (std::vector<std::string>{"/tmp/a b", "/tmp/#ü%"}));
}

}  // namespace
}  // namespace qb::clipboard

/*
 * Exercises listDirectory, operateOnFiles and NameOrder against a temporary folder. The fixture
 * fills that folder with four files, each with a chosen modification time, and two folders. The
 * tests check the entry order for every sort column and direction and the exact JSON of paging and
 * error replies. They also cover the drive list, listing through a link to a folder, the outcomes
 * and failure texts of each file operation, and the collation tie rule.
 */
#include "files/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "failure_message.h"
#include "files/file_guard.h"
#include "temp_folder.h"

namespace qb::files {
namespace {

using qb::testing::failureOf;
using qb::testing::TempFolder;

// Collects the Name of each entry in reply order.
std::vector<std::string> names(const Json& response) {
    std::vector<std::string> out;
    for (const Json& entry : member(response, "Entries").items)
        out.push_back(member(entry, "Name").text);
    return out;
}

// Sets both the access and modification times to whole seconds, which fixes the nanosecond part
// that the listing's timestamps show.
void setTime(const std::string& path, time_t seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes (file10 10, file2 2, File1 1, .hidden 3 bytes) and times (1000, 3000, 2000,
        // 4000 seconds) are chosen so that name, length and time each give a different file order.
        folder_.write("file10", "0123456789");
        folder_.write("file2", "01");
        folder_.write("File1", "0");
        folder_.write(".hidden", "012");
        folder_.mkdir("dirB");
        folder_.mkdir("dira");
        setTime(folder_ / "file10", 1000);
        setTime(folder_ / "file2", 3000);
        setTime(folder_ / "File1", 2000);
        setTime(folder_ / ".hidden", 4000);
    }
    Json list(const std::string& members) {
        const ListingReply reply = listDirectory("{\"Path\":" + quoteJson(folder_.path()) +
                                                 (members.empty() ? "" : "," + members) + "}");
        // Replies are parsed with the same 8 MiB limit the listing applies when PageSize is given.
        return parseJson(reply.json, {8388608, 16});
    }
    TempFolder folder_;
};

TEST_F(Listing, SortsFoldersFirstThenByCollation) {
    struct Case {
        std::string members;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"dira", "dirB", ".hidden", "File1", "file2", "file10"}},
        {"\"SortDescending\":true", {"dirB", "dira", "file10", "file2", "File1", ".hidden"}},
        {"\"SortColumn\":1", {"dira", "dirB", "File1", "file2", ".hidden", "file10"}},
        {"\"SortColumn\":1,\"SortDescending\":true",
         {"dirB", "dira", "file10", ".hidden", "file2", "File1"}},
        {"\"SortColumn\":2", {"dira", "dirB", "file10", "File1", "file2", ".hidden"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(list(c.members)), c.expected) << c.members;

    const Json all = list("");
    EXPECT_EQ(text(member(all, "Path"), 4096), folder_.path());
    // file10 is last in the default order, and 1000 seconds after the epoch is 00:16:40.
    const Json& file10 = member(all, "Entries").items[5];
    EXPECT_EQ(serializeJson(file10),
              serializeJson(
                  parseJson("{\"Name\":\"file10\",\"FullPath\":" + quoteJson(folder_ / "file10") +
                            ",\"IsDirectory\":false,\"Length\":10,"
                            "\"LastWriteUtc\":\"1970-01-01T00:16:40.000+00:00\"}")));
    const Json& dir = member(all, "Entries").items[0];
    EXPECT_EQ(member(dir, "Length").text, "0");
    EXPECT_EQ(member(dir, "IsDirectory").text, "true");
}

TEST_F(Listing, PagesAndExactTexts) {
    // The "/./" suffix is normalized away in the reply's Path. Offset 2 skips the two folders, and
    // a page size of 2 then takes the first two files, with more to follow. The 8 MiB limit
    // applies because PageSize was given.
    const ListingReply page = listDirectory("{\"Path\":" + quoteJson(folder_.path() + "/./") +
                                            ",\"Offset\":2,\"PageSize\":2}");
    EXPECT_EQ(page.limit, 8388608u);
    const std::string prefix = "{\"Path\":" + quoteJson(folder_.path()) + ",\"Entries\":[";
    EXPECT_EQ(page.json.rfind(prefix, 0), 0u) << page.json;
    EXPECT_NE(
        page.json.find("],\"Error\":null,\"Offset\":2,\"HasPrevious\":true,\"HasMore\":true}"),
        std::string::npos)
        << page.json;
    EXPECT_EQ(names(parseJson(page.json)), (std::vector<std::string>{".hidden", "File1"}));

    const std::string path = quoteJson(folder_.path());
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {"{\"Path\":" + path + ",\"Offset\":9}",
         "{\"Path\":" + path +
             ",\"Entries\":[],\"Error\":null,\"Offset\":9,\"HasPrevious\":true,\"HasMore\":false}"},
        {"{\"Path\":" + path + ",\"PageSize\":0}",
         "{\"Path\":" + path +
             ",\"Entries\":[],\"Error\":\"Invalid directory page\",\"Offset\":0,"
             "\"HasPrevious\":false,\"HasMore\":false}"},
        {"{\"Path\":" + path + ",\"PageSize\":501,\"Offset\":3}",
         "{\"Path\":" + path +
             ",\"Entries\":[],\"Error\":\"Invalid directory page\",\"Offset\":3,"
             "\"HasPrevious\":true,\"HasMore\":false}"},
        {"{\"Path\":" + path + ",\"Offset\":-5}",
         "{\"Path\":" + path +
             ",\"Entries\":[],\"Error\":\"Invalid directory page\",\"Offset\":0,"
             "\"HasPrevious\":false,\"HasMore\":false}"},
        {"{\"Path\":" + path + ",\"SortColumn\":3}",
         "{\"Path\":" + path +
             ",\"Entries\":[],\"Error\":\"Invalid directory sort\",\"Offset\":0,"
             "\"HasPrevious\":false,\"HasMore\":false}"},
        {"{\"Path\":" + quoteJson(folder_.path() + "//file2") + "}",
         "{\"Path\":" + quoteJson(folder_ / "file2") +
             ",\"Entries\":[],\"Error\":\"Directory is unavailable\",\"Offset\":0,"
             "\"HasPrevious\":false,\"HasMore\":false}"},
        {"{\"Path\":" + quoteJson(folder_ / "missing") + "}",
         "{\"Path\":" + quoteJson(folder_ / "missing") +
             ",\"Entries\":[],\"Error\":\"Directory is unavailable\",\"Offset\":0,"
             "\"HasPrevious\":false,\"HasMore\":false}"},
        {"{\"Path\":\"relative\"}",
         "{\"Path\":\"relative\",\"Entries\":[],\"Error\":\"A local absolute path is "
         "required\",\"Offset\":0,\"HasPrevious\":false,\"HasMore\":false}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listDirectory(c.request).json, c.expected) << c.request;
    // Members of the wrong kind are not answered as a listing.
    for (const char* request : {"{\"Path\":5}", "[]", "{\"Offset\":\"1\"}", "nope"})
        EXPECT_EQ(failureOf([&] { listDirectory(request); }), kInvalidProtocolData) << request;
}

TEST_F(Listing, DriveListAndLinkedFolder) {
    const ListingReply drives = listDirectory("{}");
    // No PageSize was given, so the smaller 1 MiB limit applies. "/" always comes first and
    // carries no time.
    EXPECT_EQ(drives.limit, 1048576u);
    const Json response = parseJson(drives.json);
    EXPECT_EQ(member(response, "Path").text, "");
    ASSERT_FALSE(member(response, "Entries").items.empty());
    const Json& first = member(response, "Entries").items[0];
    EXPECT_EQ(member(first, "Name").text, "/");
    EXPECT_EQ(member(first, "FullPath").text, "/");
    EXPECT_EQ(member(first, "IsDirectory").text, "true");
    EXPECT_EQ(member(first, "LastWriteUtc").text, kZeroTimestamp);
    EXPECT_EQ(member(response, "HasPrevious").text, "false");

    // A link to a folder is listed like the folder (links are refused only for changes).
    folder_.symlink(folder_ / "dira", "link");
    folder_.write("dira/inner", "x");
    const Json linked =
        parseJson(listDirectory("{\"Path\":" + quoteJson(folder_ / "link") + "}").json);
    // The link is resolved by the folder check, so the listing shows what was written into dira.
    EXPECT_EQ(names(linked), std::vector<std::string>{"inner"});
}

TEST_F(Listing, FileOperations) {
    const auto op = [&](const std::string& json) {
        return failureOf([&] { operateOnFiles(json); });
    };
    const std::string base = folder_.path();
    // Creating the same folders a second time succeeds. Moving onto an existing name fails and
    // leaves that file untouched, a second delete reports the source missing, and operations 0,
    // missing or 4 are unknown. A move without a target is a protocol error, and creating a folder
    // where a file stands reports kTargetExists.
    EXPECT_EQ(op("{\"Operation\":3,\"SourcePath\":" + quoteJson(base + "/new/deeper") + "}"), "");
    EXPECT_TRUE(folder_.exists("new/deeper"));
    EXPECT_EQ(op("{\"Operation\":3,\"SourcePath\":" + quoteJson(base + "/new") + "}"), "");
    EXPECT_EQ(op("{\"Operation\":1,\"SourcePath\":" + quoteJson(base + "/file2") +
                 ",\"TargetPath\":" + quoteJson(base + "/new/file2b") + "}"),
              "");
    EXPECT_EQ(folder_.read("new/file2b"), "01");
    EXPECT_EQ(op("{\"Operation\":1,\"SourcePath\":" + quoteJson(base + "/file10") +
                 ",\"TargetPath\":" + quoteJson(base + "/File1") + "}"),
              kMoveFailed);
    EXPECT_EQ(folder_.read("File1"), "0");
    EXPECT_EQ(op("{\"Operation\":2,\"SourcePath\":" + quoteJson(base + "/new") + "}"), "");
    EXPECT_FALSE(folder_.exists("new"));
    EXPECT_EQ(op("{\"Operation\":2,\"SourcePath\":" + quoteJson(base + "/new") + "}"),
              kSourceNotFound);
    EXPECT_EQ(op("{\"Operation\":0,\"SourcePath\":" + quoteJson(base) + "}"),
              kUnknownFileOperation);
    EXPECT_EQ(op("{\"SourcePath\":" + quoteJson(base) + "}"), kUnknownFileOperation);
    EXPECT_EQ(op("{\"Operation\":4,\"SourcePath\":" + quoteJson(base) + "}"),
              kUnknownFileOperation);
    EXPECT_EQ(op("{\"Operation\":1,\"SourcePath\":" + quoteJson(base + "/file10") + "}"),
              kInvalidProtocolData);
    EXPECT_EQ(op("{\"Operation\":3,\"SourcePath\":" + quoteJson(base + "/file10") + "}"),
              kTargetExists);
}

TEST(NameOrderTest, NumbersCaseAndTies) {
    NameOrder order;
    // Digit runs compare as numbers and case is ignored. "a" and "A" differ only through the
    // code-unit tie rule.
    EXPECT_LT(order.compare(u"file2", u"file10"), 0);
    EXPECT_LT(order.compare(u"file9", u"File10"), 0);
    EXPECT_LT(order.compare(u"abc", u"ABD"), 0);
    // Equal to the collation: the code units decide, a proper prefix first.
    EXPECT_NE(order.compare(u"a", u"A"), 0);
    EXPECT_EQ(order.compare(u"a", u"a"), 0);
    EXPECT_LT(order.compare(u"A", u"a"), 0);
}

}  // namespace
}  // namespace qb::files

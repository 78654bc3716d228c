/*
 * Tests the derived language file path, the initial language choice and the storing of a choice.
 * The environment is injected as a lookup function, so no real variable is read. Each fixture test
 * gets its own folder from mkdtemp and points XDG_DATA_HOME at it to derive file_; TearDown
 * removes the folder. The choice cases rewrite or delete the file one after another. The store
 * tests check the stored content, replacement by rename, and that no temporary file stays beside
 * the target.
 */
#include "language_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qb::quick {
namespace {

namespace fs = std::filesystem;

Environment fakeEnvironment(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the lookup still works after the caller's map is gone;
    // a missing name gives nullopt.
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Truncating means a shorter content fully replaces a longer one from an earlier case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class LanguageChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is a mutable string.
        std::string pattern = ::testing::TempDir() + "quick-host-language-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dataHome_ = pattern;
        file_ = languageFilePath(fakeEnvironment({{"XDG_DATA_HOME", dataHome_.string()}}));
    }
    void TearDown() override { fs::remove_all(dataHome_); }

    // Lists the folder that holds the language file, so a test can see whether a ".tmp" file
    // stayed behind.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(file_).parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path dataHome_;
    std::string file_;
};

TEST(LanguageFilePath, FollowsTheDataFolderSettings) {
    // A single path component of 32767 characters after "/" is expected to yield an empty path.
    const std::string tooLong(32767, 'a');
    const struct {
        std::map<std::string, std::string> environment;
        std::string path;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
         "/data/Quillbeam/Languages/native-quick.json"},
        {{{"XDG_DATA_HOME", "/data/"}}, "/data/Quillbeam/Languages/native-quick.json"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quillbeam/Languages/native-quick.json"},
        // A relative or empty data folder is not usable; the default under HOME is.
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/Quillbeam/Languages/native-quick.json"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.local/share/Quillbeam/Languages/native-quick.json"},
        {{{"XDG_DATA_HOME", "/" + tooLong}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageFilePath(fakeEnvironment(c.environment)), c.path);
    }
}

TEST_F(LanguageChoice, TheFileWinsOverTheDisplayLanguageOnlyWhenItIsExact) {
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<std::string> file;
        bool english;
    } cases[] = {
        {"German locale", {{"LANG", "de_DE.UTF-8"}}, std::nullopt, false},
        {"de-AT", {{"LANG", "de-AT"}}, std::nullopt, false},
        {"fr-FR", {{"LANG", "fr-FR"}}, std::nullopt, true},
        {"C locale", {{"LANG", "C"}}, std::nullopt, true},
        {"nothing set", {}, std::nullopt, true},
        {"LANGUAGE list comes first",
         {{"LANGUAGE", "fr:de"}, {"LANG", "de_DE"}},
         std::nullopt,
         true},
        {"empty values are skipped",
         {{"LANGUAGE", ""}, {"LC_ALL", "de_CH.UTF-8"}},
         std::nullopt,
         false},
        {"LC_ALL before LC_MESSAGES",
         {{"LC_ALL", "en_GB"}, {"LC_MESSAGES", "de_DE"}},
         std::nullopt,
         true},
        {"spaces trimmed, case ignored", {{"LC_MESSAGES", "\u00A0 DE_de\t"}}, std::nullopt, false},
        {"file says en", {{"LANG", "de_DE"}}, R"({"language":"en"})", true},
        {"file says de", {{"LANG", "fr_FR"}}, R"({"language":"de"})", false},
        {"file with a space", {{"LANG", "de_DE"}}, R"({"language": "en"})", false},
        {"file with a line end", {{"LANG", "de_DE"}}, "{\"language\":\"en\"}\n", false},
        {"file over 32 bytes",
         {{"LANG", "de_DE"}},
         R"({"language":"en"})" + std::string(16, ' '),
         false},
        {"file of other content", {{"LANG", "de_DE"}}, "\xff\xfe{", false},
        {"empty file", {{"LANG", "fr_FR"}}, "", true},
    };
    // Each case starts with no file, so a case without file content tests the environment alone.
    for (const auto& c : cases) {
        fs::remove(file_);
        if (c.file)
            writeFile(file_, *c.file);
        EXPECT_EQ(chooseInitialLanguage(fakeEnvironment(c.environment), file_), c.english)
            << c.name;
    }
}

TEST_F(LanguageChoice, StoringReplacesTheFileAtomically) {
    // Folders are created as needed, and the stored choice is what the next start reads.
    for (const bool english : {true, false}) {
        // English is stored first, then German. Each time the environment asks for the other
        // language, so the expected result can only come from the file.
        ASSERT_TRUE(storeLanguage(english, file_));
        EXPECT_EQ(readFile(file_), english ? R"({"language":"en"})" : R"({"language":"de"})");
        EXPECT_EQ(chooseInitialLanguage(fakeEnvironment({{"LANG", english ? "de" : "en"}}), file_),
                  english);
    }
    // The old file is replaced, not rewritten in place: another name for it keeps the old content.
    const fs::path otherName = dataHome_ / "old-choice.json";
    // A hard link shares the old file's data; if the store rewrote the file in place, otherName
    // would read "en" as well.
    fs::create_hard_link(file_, otherName);
    ASSERT_TRUE(storeLanguage(true, file_));
    // The last choice stored in the loop was German, so the link still shows it.
    EXPECT_EQ(readFile(otherName), R"({"language":"de"})");
    EXPECT_EQ(readFile(file_), R"({"language":"en"})");
    // otherName lives in dataHome_, not in this folder, so the single entry shows that no
    // temporary file is left.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"native-quick.json"});
}

TEST_F(LanguageChoice, FailedStoresLeaveNoTemporaryFile) {
    // An empty path is refused before anything is created.
    EXPECT_FALSE(storeLanguage(true, ""));

    // A folder where the file should be: the rename fails.
    fs::create_directories(fs::path(file_) / "inside");
    // Renaming a file over a non-empty folder fails, so the temporary file already written must
    // have been unlinked.
    EXPECT_FALSE(storeLanguage(true, file_));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"native-quick.json"});
    EXPECT_TRUE(fs::is_directory(file_));

    // A file where a parent folder should be.
    fs::remove_all(dataHome_ / "Quillbeam");
    writeFile(dataHome_ / "Quillbeam", "not a folder");
    // "Languages" cannot be created beneath a regular file, so makeFolders fails before any file
    // is opened.
    EXPECT_FALSE(storeLanguage(false, file_));
    EXPECT_EQ(readFile(dataHome_ / "Quillbeam"), "not a folder");
}

}  // namespace
}  // namespace qb::quick

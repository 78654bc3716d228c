/*
 * Checks the media paths against a temporary home folder: the videos folder comes from a user-dirs
 * file or falls back to ~/Videos, and file names are built from fixed timestamps in UTC.
 * ScopedVariable sets an environment variable for one scope and restores it afterwards, so each
 * test leaves the process environment as it found it.
 */
#include "media/media_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace qb::media {
namespace {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv, because the pointer getenv returned
        // may not survive the change.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        // A variable that was unset before is removed again rather than left empty.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The videos folder as xdg-user-dir names it, else ~/Videos (also when no videos folder is
// configured and xdg-user-dir answers with the home folder).
TEST(MediaPaths, TheVideosFolderFollowsTheUsersDirectories) {
    qb::testing::TempFolder home;
    ScopedVariable homeVariable("HOME", home.path());
    // This config folder does not exist yet, so the tool finds no user-dirs file and the first
    // checks reach the ~/Videos fallback.
    ScopedVariable config("XDG_CONFIG_HOME", home / "config");
    EXPECT_EQ(userVideosFolder(), home / "Videos");
    EXPECT_EQ(mediaFolder(), home / "Videos/Quillbeam");

    home.mkdir("config");
    // The tool expands "$HOME" with the HOME set above, so the answer lies inside the temporary
    // folder.
    home.write("config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(userVideosFolder(), home / "Filme");
    EXPECT_EQ(mediaFolder(), home / "Filme/Quillbeam");
}

TEST(MediaPaths, FileNamesCarryTheTimeSessionAndRequest) {
    // Forcing UTC and calling tzset makes localtime_r produce the same names on any machine.
    ScopedVariable zone("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(mediaFilePath("/v", MediaKind::kScreenshot, 1797240234123, 3, 7),
              "/v/Quillbeam screenshot 2026-12-14 09.23.54.123 s3-r7.png");
    EXPECT_EQ(mediaFilePath("/v", MediaKind::kRecording, 1797240234005, 1, 12),
              "/v/Quillbeam recording 2026-12-14 09.23.54.005 s1-r12.avi");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace qb::media

/*
 * Checks parseMediaCommand against a table: the three exact commands, then near misses that must
 * stay ordinary clipboard text.
 */
#include "media/media_command.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::media {
namespace {

TEST(MediaCommand, OnlyTheExactCommandTextsAreCommands) {
    const std::string prefix = "\x1EQUILLBEAM-MEDIA-V1:";
    // The case built with length 31 keeps a NUL byte after the 30-character command, which
    // constructing from a C string would drop.
    const struct {
        std::string text;
        MediaCommand expected;
    } cases[] = {
        {prefix + "Screenshot", MediaCommand::kScreenshot},
        {prefix + "RecordingStart", MediaCommand::kRecordingStart},
        {prefix + "RecordingStop", MediaCommand::kRecordingStop},
        // Anything else is clipboard text.
        {"", MediaCommand::kNone},
        {prefix, MediaCommand::kNone},
        {prefix + "screenshot", MediaCommand::kNone},
        {prefix + "Screenshot ", MediaCommand::kNone},
        {prefix + "Screenshot\n", MediaCommand::kNone},
        {prefix + "Screenshot:/tmp/a.png", MediaCommand::kNone},
        {prefix + "RecordingStar", MediaCommand::kNone},
        {" " + prefix + "Screenshot", MediaCommand::kNone},
        {"QUILLBEAM-MEDIA-V1:Screenshot", MediaCommand::kNone},
        {"\x1EQUILLBEAM-MEDIA-V2:Screenshot", MediaCommand::kNone},
        {std::string("\x1EQUILLBEAM-MEDIA-V1:Screenshot\0", 31), MediaCommand::kNone},
        {"Screenshot", MediaCommand::kNone},
    };
    // Streaming the text into the failure message names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(parseMediaCommand(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qb::media

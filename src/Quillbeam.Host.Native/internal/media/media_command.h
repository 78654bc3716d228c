// The viewer's screenshot and recording commands. They travel as clipboard text on the data
// channel: the byte 0x1E, "QUILLBEAM-MEDIA-V1:" and the command's name, nothing before or after.
// The command carries no path: the host chooses where its files go.
#pragma once

#include <string_view>

namespace qb::media {

enum class MediaCommand : int {
    kNone = 0,  // ordinary clipboard text
    kScreenshot = 1,
    kRecordingStart = 2,
    kRecordingStop = 3,
};

// The command that `text` is exactly; kNone for any other text, including a command name with
// anything before or after it or in another case.
MediaCommand parseMediaCommand(std::string_view text) noexcept;

}  // namespace qb::media

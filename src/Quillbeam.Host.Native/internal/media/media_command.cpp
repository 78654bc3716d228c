/*
 * Maps clipboard text to a media command by exact match: the versioned prefix, then exactly one of
 * three names, same case, with nothing after it.
 */
#include "media/media_command.h"

namespace qb::media {

MediaCommand parseMediaCommand(std::string_view text) noexcept {
    constexpr std::string_view kPrefix = "\x1EQUILLBEAM-MEDIA-V1:";
    if (!text.starts_with(kPrefix))
        return MediaCommand::kNone;
    const std::string_view name = text.substr(kPrefix.size());
    if (name == "Screenshot")
        return MediaCommand::kScreenshot;
    if (name == "RecordingStart")
        return MediaCommand::kRecordingStart;
    if (name == "RecordingStop")
        return MediaCommand::kRecordingStop;
    return MediaCommand::kNone;
}

}  // namespace qb::media

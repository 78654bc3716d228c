// parseMediaCommand on arbitrary clipboard text: a command only for the exact command texts, and
// the command named in the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/media_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qb::media::MediaCommand command = qb::media::parseMediaCommand(text);
    const std::string prefix = "\x1EQUILLBEAM-MEDIA-V1:";
    const qb::media::MediaCommand expected =
        text == prefix + "Screenshot"       ? qb::media::MediaCommand::kScreenshot
        : text == prefix + "RecordingStart" ? qb::media::MediaCommand::kRecordingStart
        : text == prefix + "RecordingStop"  ? qb::media::MediaCommand::kRecordingStop
                                            : qb::media::MediaCommand::kNone;
    if (command != expected)
        __builtin_trap();
    return 0;
}

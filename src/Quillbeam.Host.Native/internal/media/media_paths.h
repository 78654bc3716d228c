// Where the host puts screenshots and recordings: a "Quillbeam" folder in the user's videos folder
// (the XDG user directory VIDEOS, else ~/Videos), one file per screenshot or recording named by
// the local time, the session and the request.
#pragma once

#include <cstdint>
#include <string>

#include "media/media_request.h"

namespace qb::media {

// The user's videos folder: what `xdg-user-dir VIDEOS` prints (run directly, without a shell,
// for at most 2 s), unless that fails, prints nothing or names the home folder itself (the
// answer when no videos folder is configured); then $HOME/Videos. "" without a home folder.
std::string userVideosFolder();

// "<videos>/Quillbeam".
std::string mediaFolder();

// "Quillbeam screenshot 2026-12-14 09.23.54.123 s1-r2.png" (or "... recording ... .avi") in
// `folder`.
std::string mediaFilePath(const std::string& folder, MediaKind kind, int64_t unixMs,
                          uint64_t session, uint64_t request);

}  // namespace qb::media

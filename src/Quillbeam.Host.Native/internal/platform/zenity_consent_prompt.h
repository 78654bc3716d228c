// The consent question as a zenity dialog (Debian's "zenity" package, GTK) on the user's X
// display. zenity is started directly (posix_spawn, no shell) from its fixed path with fixed
// options; the question's texts travel as single arguments and are shown without markup. It gets
// no open descriptor of the host but /dev/null on its standard streams.
//
// Threading: as ConsentPrompt. The destructor ends a dialog still open and reaps it.
#pragma once

#include <memory>

#include "platform/consent_prompt.h"

namespace qb {

inline constexpr const char* kZenityPath = "/usr/bin/zenity";

// Null when DISPLAY is not set or the program cannot be started.
std::unique_ptr<ConsentPrompt> openZenityPrompt(const ConsentQuestion& question,
                                                const char* program = kZenityPath);

}  // namespace qb

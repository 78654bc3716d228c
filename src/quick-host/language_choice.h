// Where the window's language choice is read (core/window_language.h) and how the user's choice
// is stored.
//
// Threading: any thread; the functions share no state.
#pragma once

#include "core/window_language.h"

#include <string>

namespace qb::quick {

using qb::chooseInitialLanguage;
using qb::Environment;
using qb::languageFilePath;
using qb::processEnvironment;

// Replaces the language file atomically (a temporary file beside it, flushed, then renamed over
// it). False when it could not be stored; the file is then unchanged and no temporary file stays.
bool storeLanguage(bool english, const std::string& languageFile);

}  // namespace qb::quick

// Which language the host's own windows and questions use, and where the user's choice is kept:
// the file $XDG_DATA_HOME/Quillbeam/Languages/native-quick.json (XDG_DATA_HOME defaults to
// ~/.local/share), holding exactly {"language":"de"} or {"language":"en"}. Without a usable file
// the display language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG decides.
//
// Threading: any thread; the functions share no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Looks up an environment variable: nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment processEnvironment();

// The language file's two possible contents.
inline constexpr std::string_view kGermanLanguageFileContent = R"({"language":"de"})";
inline constexpr std::string_view kEnglishLanguageFileContent = R"({"language":"en"})";

// The language file's path; empty when neither XDG_DATA_HOME nor HOME gives an absolute folder
// of at most 32,766 bytes.
std::string languageFilePath(const Environment& environment);

// True when the window starts in English.
bool chooseInitialLanguage(const Environment& environment, const std::string& languageFile);

// The same choice from the process's own environment.
bool windowLanguageIsEnglish();

}  // namespace qb

// The order of a network search's hosts: the collation of the user's locale (ICU) with a fixed
// tailoring that tells Hiragana from Katakana and halfwidth from fullwidth forms, case ignored.
//
// Threading: a SortCollator is created, used and destroyed by one thread (the search's
// coordinator); it lives for one search.
#pragma once

#include <string>
#include <string_view>

namespace qb::netsearch {

inline constexpr const char* kInvalidSortCulture = "Invalid sort culture";
inline constexpr const char* kInvalidIcuCulture = "Invalid ICU culture";
inline constexpr const char* kIcuRulesRejected = "ICU comparison rules rejected";

inline constexpr size_t kMaxSortLocaleUnits = 84;

// The user's collation locale as a name of the form "de-DE" (optionally with a sort suffix after
// "_"), from the first non-empty of LC_ALL, LC_COLLATE and LANG: the codeset (".UTF-8") and the
// modifier ("@euro") are dropped and "_" between language and territory becomes "-"
// ("de_DE.UTF-8" -> "de-DE"). Unset, "C" and "POSIX" give "en-US". A name longer than 84 UTF-16
// units, or one that is not UTF-8, is "Invalid protocol data".
std::string userSortLocale();

// The rules appended to the locale's own tailoring, in order: each Hiragana letter without a
// canonical decomposition (and U+309D) before its Katakana letter; each halfwidth or fullwidth
// form after the character it stands for; fullwidth capitals equal to fullwidth small letters;
// "&a=a".
std::u16string searchTailoringRules();

class SortCollator {
public:
    // `localeName`: at most 84 UTF-16 units ("Invalid sort culture"); ASCII letters and digits
    // with single "-" or "_" between them, at most one "_" ("Invalid protocol data"). A "_"
    // introduces a sort suffix, which becomes the ICU collation keyword ("de-DE_phonebook" ->
    // "de-DE@collation=phonebook"). "Invalid ICU culture" when ICU has no collator for it, "ICU
    // comparison rules rejected" when the tailored rules do not build.
    explicit SortCollator(const std::string& localeName);
    ~SortCollator();
    SortCollator(const SortCollator&) = delete;
    SortCollator& operator=(const SortCollator&) = delete;

    // True when `a` sorts before `b` (secondary strength: case does not count).
    bool less(std::u16string_view a, std::u16string_view b) const;

private:
    void* collator_ = nullptr;  // UCollator*
};

}  // namespace qb::netsearch

/*
 * Builds the collator that orders search hosts. A checked locale name, with an optional collation
 * keyword, opens ICU's collator. A rule string generated from Unicode data is appended to that
 * collator's own rules, and the combination is compiled at secondary strength. userSortLocale
 * separately derives the name from the environment, and comparison goes through less.
 */
#include "netsearch/sort_collator.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "core/errors.h"
#include "core/json.h"

namespace qb::netsearch {
namespace {

bool asciiLetterOrDigit(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// afterSeparator records whether the last character was a separator, so a separator that comes
// first, is doubled or comes last is rejected, as is a second underscore; "de-DE_phonebook"
// passes, but "de--DE" and "a_b_c" do not.
void checkLocaleName(std::u16string_view name) {
    if (name.size() > kMaxSortLocaleUnits)
        throw std::runtime_error(kInvalidSortCulture);
    bool afterSeparator = true;  // the first character must not be one
    int underscores = 0;
    for (const char16_t c : name) {
        if (asciiLetterOrDigit(c)) {
            afterSeparator = false;
            continue;
        }
        if ((c != u'-' && c != u'_') || afterSeparator)
            throwInvalidProtocolData();
        if (c == u'_' && ++underscores > 1)
            throwInvalidProtocolData();
        afterSeparator = true;
    }
    if (afterSeparator && !name.empty())
        throwInvalidProtocolData();
}

// The single-character canonical or compatibility decomposition of `c`, or -1.
UChar32 singleDecomposition(const UNormalizer2* normalizer, UChar32 c) {
    UChar buffer[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unorm2_getRawDecomposition(normalizer, c, buffer, 8, &status);
    if (U_FAILURE(status) || length <= 0)
        return -1;
    UChar32 out = 0;
    int32_t at = 0;
    // Reads the mapping's first code point, which counts only if it uses up the whole mapping, so
    // a two-character mapping gives -1; a mapping longer than the buffer fails the status and also
    // gives -1.
    U16_NEXT(buffer, at, length, out);
    return at == length ? out : -1;
}

bool hasCanonicalDecomposition(const UNormalizer2* nfd, UChar32 c) {
    UChar buffer[8];
    UErrorCode status = U_ZERO_ERROR;
    return unorm2_getRawDecomposition(nfd, c, buffer, 8, &status) > 0 && U_SUCCESS(status);
}

void appendCodePoint(std::u16string& out, UChar32 c) {
    // Splits a supplementary code point into a surrogate pair: U+1F600 gives 0xD7C0 + 0x7D =
    // 0xD83D and 0xDC00 | 0x200 = 0xDE00.
    if (c > 0xFFFF) {
        out += static_cast<char16_t>(0xD7C0 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

void appendRule(std::u16string& rules, UChar32 reset, char16_t relation, UChar32 character) {
    rules += u'&';
    // ASCII punctuation is syntax in the rules: a printable character other than a letter, a
    // digit or the space stands for itself only behind a backslash.
    if (reset > 0x20 && reset < 0x7F && !asciiLetterOrDigit(static_cast<char16_t>(reset)))
        rules += u'\\';
    appendCodePoint(rules, reset);
    rules += relation;
    appendCodePoint(rules, character);
}

bool excludedForm(UChar32 c) {
    return c == 0xFF3C || c == 0xFF5F || c == 0xFF60 || c == 0xFF70 || c == 0xFF9E || c == 0xFF9F ||
           (c >= 0xFFE8 && c <= 0xFFEE);
}

// Closes its collator at scope end unless ownership was taken by nulling the pointer, so every
// throw in the constructor releases what was opened.
struct CollatorCloser {
    UCollator* collator;
    ~CollatorCloser() {
        if (collator != nullptr)
            ucol_close(collator);
    }
};

}  // namespace

std::string userSortLocale() {
    std::string value;
    for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* text = std::getenv(name);
        if (text != nullptr && *text != '\0') {
            value = text;
            break;
        }
    }
    // Cuts at the first '.' or '@', or keeps everything when neither occurs: "de_DE.UTF-8@euro"
    // becomes "de_DE" and then "de-DE".
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX")
        return "en-US";
    if (const size_t underscore = value.find('_'); underscore != std::string::npos)
        value[underscore] = '-';
    if (!isValidUtf8(value) || utf8ToWide(value).size() > kMaxSortLocaleUnits)
        throwInvalidProtocolData();
    return value;
}

std::u16string searchTailoringRules() {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status))
        throw std::runtime_error(kIcuRulesRejected);
    std::u16string rules;
    // Only base Hiragana letters get a rule, because one with a voiced mark, such as U+304C, has a
    // raw NFD mapping and is skipped. U+3042 plus 0x60 is U+30A2, its Katakana letter, which '<'
    // sorts one primary step after it.
    for (UChar32 hiragana = 0x3041; hiragana <= 0x3096; ++hiragana) {
        if (!hasCanonicalDecomposition(nfd, hiragana))
            appendRule(rules, hiragana, u'<', hiragana + 0x60);
    }
    appendRule(rules, 0x309D, u'<', 0x309D + 0x60);
    const UChar32 ranges[3][2] = {{0xFF01, 0xFF5E}, {0xFFE0, 0xFFE6}, {0xFF61, 0xFFDC}};
    for (const auto& range : ranges) {
        for (UChar32 form = range[0]; form <= range[1]; ++form) {
            if (excludedForm(form))
                continue;
            const auto type = u_getIntPropertyValue(form, UCHAR_DECOMPOSITION_TYPE);
            if (type != U_DT_WIDE && type != U_DT_NARROW)
                continue;
            // Places a wide or narrow form after its single compatibility base, for example U+FF01
            // after '!', which appendRule escapes.
            const UChar32 base = singleDecomposition(nfkd, form);
            if (base >= 0)
                appendRule(rules, base, u'<', form);
        }
    }
    // Fullwidth capital A (U+FF21) plus 0x20 is fullwidth small a (U+FF41), and '=' makes the two
    // equal.
    for (UChar32 capital = 0xFF21; capital <= 0xFF3A; ++capital)
        appendRule(rules, capital + 0x20, u'=', capital);
    rules += u"&a=a";
    return rules;
}

SortCollator::SortCollator(const std::string& localeName) {
    checkLocaleName(utf8ToWide(localeName));
    std::string icuLocale = localeName;
    // Only the first '_' is replaced: "de-DE_phonebook" opens "de-DE@collation=phonebook".
    if (const size_t underscore = icuLocale.find('_'); underscore != std::string::npos)
        icuLocale.replace(underscore, 1, "@collation=");
    UErrorCode status = U_ZERO_ERROR;
    CollatorCloser base{ucol_open(icuLocale.c_str(), &status)};
    if (U_FAILURE(status) || base.collator == nullptr)
        throw std::runtime_error(kInvalidIcuCulture);
    int32_t ownLength = 0;
    const UChar* own = ucol_getRules(base.collator, &ownLength);
    std::u16string rules(reinterpret_cast<const char16_t*>(own), static_cast<size_t>(ownLength));
    rules += searchTailoringRules();
    if (rules.size() > static_cast<size_t>(INT32_MAX))
        throw std::runtime_error(kIcuRulesRejected);
    UParseError where{};
    status = U_ZERO_ERROR;
    CollatorCloser tailored{ucol_openRules(reinterpret_cast<const UChar*>(rules.data()),
                                           static_cast<int32_t>(rules.size()), UCOL_DEFAULT,
                                           UCOL_SECONDARY, &where, &status)};
    if (U_FAILURE(status) || tailored.collator == nullptr)
        throw std::runtime_error(kIcuRulesRejected);
    // Ownership passes to the object, and nulling the guard keeps it from closing the collator;
    // base is still closed on return.
    collator_ = tailored.collator;
    tailored.collator = nullptr;
}

SortCollator::~SortCollator() {
    ucol_close(static_cast<UCollator*>(collator_));
}

bool SortCollator::less(std::u16string_view a, std::u16string_view b) const {
    if (a.size() > static_cast<size_t>(INT32_MAX) || b.size() > static_cast<size_t>(INT32_MAX))
        throwInvalidProtocolData();
    // Equal strings give false, so less is a strict order.
    return ucol_strcoll(static_cast<const UCollator*>(collator_),
                        reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                        reinterpret_cast<const UChar*>(b.data()),
                        static_cast<int32_t>(b.size())) == UCOL_LESS;
}

}  // namespace qb::netsearch

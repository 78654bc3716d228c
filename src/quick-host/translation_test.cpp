/*
 * Checks toEnglish against sample texts, both whole and composed. It checks that translate follows
 * the process-wide flag. It also enumerates the status lines and failure texts the window builds
 * and requires an English form for every part except codes such as "H6" or "HTTP 503". The last
 * test ties the table to host_view's composing functions: a new German text without a table entry
 * fails it.
 */
#include "translation.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <cstdint>

#include "host_view.h"
#include "texts.h"

namespace qb::quick {
namespace {

// Each pair runs through the part-by-part algorithm: known parts are translated and unknown ones
// kept, with the separator's exact spelling deciding what is split.
TEST(Translation, TextsAreTranslatedWholeOrPartByPart) {
    const struct {
        const char16_t* german;
        const char16_t* english;
    } cases[] = {
        {u"Freigabe wird beendet ...", u"Stopping sharing ..."},
        {u"Freigabe fehlgeschlagen · Hostinitialisierung prüfen. · H0",
         u"Sharing failed · Check host initialization. · H0"},
        {u"Freigabe fehlgeschlagen · Hostanmeldung beim Server fehlgeschlagen. · H6 · HTTP 503",
         u"Sharing failed · Host registration with the server failed. · H6 · HTTP 503"},
        // Unknown parts pass through, known ones around them are still translated.
        {u"Alpha · Beta · 7", u"Alpha · Beta · 7"},
        {u"Freigabe fehlgeschlagen · Invalid protocol data · H3",
         u"Sharing failed · Invalid protocol data · H3"},
        // A known suffix from the first separator on is translated as a whole.
        {u"Sitzung 4 · Aufnahme läuft", u"Sitzung 4 · Recording"},
        {u"Freigabe fehlgeschlagen · Nur ansehen", u"Sharing failed · View only"},
        {u" · Fernsteuerung", u" · Remote control"},
        // Only " · " separates: a lone dot or a missing space does not.
        {u"Freigabe fehlgeschlagen ·H0", u"Freigabe fehlgeschlagen ·H0"},
        {u"Freigabe fehlgeschlagen.", u"Freigabe fehlgeschlagen."},
        {u"", u""},
        {u"&Steuerung beenden", u"Stop &control"},
    };
    for (const auto& c : cases) {
        // The German input is streamed so a failing case can be identified.
        EXPECT_EQ(toEnglish(QString::fromUtf16(c.german)), QString::fromUtf16(c.english))
            << QString::fromUtf16(c.german).toStdString();
    }
}

TEST(Translation, ShownTextFollowsTheChosenLanguage) {
    setEnglish(false);
    EXPECT_EQ(translate(text::kStopping), QString::fromUtf16(text::kStopping));
    setEnglish(true);
    EXPECT_EQ(translate(text::kStopping), QStringLiteral("Stopping sharing ..."));
    // The flag is process-wide, so it is reset to keep other tests seeing German.
    setEnglish(false);
}

// Every text the window can compose must come out in English, apart from its codes.
TEST(Translation, EveryTextTheWindowShowsHasAnEnglishForm) {
    QStringList shown;
    for (const char16_t* fixed :
         {text::kTitle, text::kGerman, text::kInfo, text::kIdLabel, text::kPasswordLabel,
          text::kStartSharing, text::kStopSharing, text::kAllow, text::kDeny, text::kStopControl,
          text::kUsage, text::kInvalidBroker, text::kLanguageNotSaved}) {
        shown << QString::fromUtf16(fixed);
    }
    // 10 states, capability values 1, 3, …, 15 (the lowest bit always set) and two control flags
    // give 160 status lines.
    for (uint32_t state = 0; state <= 9; ++state) {
        for (uint32_t capabilities = 1; capabilities < 16; capabilities += 2) {
            for (uint32_t controlStopped : {0u, 1u}) {
                HostStatus status{};
                status.state = state;
                status.requestedCapabilities = capabilities;
                status.controlStopped = controlStopped;
                shown << statusLine(status, QString());
            }
        }
    }
    // Stages 0 to 9 with conflict kinds 0, 1 and 2 at status 409 give 30 failure texts.
    for (uint32_t stage = 0; stage <= 9; ++stage) {
        for (uint32_t conflict : {0u, 1u, 2u})
            shown << failureText(stage, 409, conflict);
    }
    const QString separator = QString::fromUtf16(text::kSeparator);
    // Codes pass through untranslated on purpose, so parts that match are exempt.
    const QRegularExpression code(QStringLiteral("^(H\\d+|HTTP \\d+)$"));
    for (const QString& german : shown) {
        const QStringList germanParts = german.split(separator);
        const QStringList englishParts = toEnglish(german).split(separator);
        // An ASSERT, not an EXPECT, so the index loop below never reads past the shorter list.
        ASSERT_EQ(englishParts.size(), germanParts.size()) << german.toStdString();
        for (qsizetype i = 0; i < germanParts.size(); ++i) {
            if (code.match(germanParts[i]).hasMatch())
                continue;
            // A part that comes out equal to its German form had no table entry, which assumes no
            // German text is spelled the same in English.
            EXPECT_NE(englishParts[i], germanParts[i])
                << "no English for: " << germanParts[i].toStdString();
        }
    }
}

}  // namespace
}  // namespace qb::quick

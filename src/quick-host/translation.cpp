/*
 * Translates German interface texts into English through a fixed table of pairs and holds the
 * process-wide language choice. On first use the table is loaded into a hash keyed by the German
 * text. toEnglish first looks up the whole text. Otherwise it splits at the first separator,
 * translates the left part, and then tries the suffix from the separator on as one entry before
 * recursing into the rest. translate reads an atomic flag set by setEnglish and either translates
 * or passes the German text through unchanged.
 */
#include "translation.h"

#include <QHash>

#include <atomic>
#include <stdexcept>

#include "texts.h"

namespace qb::quick {
namespace {

// Entries that begin with the separator stand for suffixes of composed texts: when the part of a
// text from its first separator on is such an entry, it is translated as a whole.
constexpr TranslationPair kTable[] = {
    {text::kTitle, u"Lumenoria Quick Support"},
    {text::kGerman, u"German"},
    {text::kInfo, u"Connection only with your consent."},
    {text::kIdLabel, u"Your &ID"},
    {text::kPasswordLabel, u"&Password"},
    {text::kStartSharing, u"&Start sharing"},
    {text::kStopSharing, u"&Stop sharing"},
    {text::kAllow, u"&Allow"},
    {text::kDeny, u"&Deny"},
    // "&Stop control" would share its Alt key with "&Stop sharing", shown beside it.
    {text::kStopControl, u"Stop &control"},
    {text::kUsage, u"Usage: quillbeam-quick-host [--broker https://server:port]"},
    {text::kInvalidBroker, u"A valid HTTPS server address is required."},
    {text::kLanguageNotSaved, u"Language could not be saved."},

    {text::kIdle, u"Ready. Start sharing to receive help."},
    {text::kStarting, u"Starting sharing ..."},
    {text::kWaiting, u"Waiting for a connection. Share your ID and password."},
    {u"Anfrage: Bildschirm zeigen?", u"Request: show your screen?"},
    {u"Anfrage: Bildschirm zeigen? Zwischenablage teilen.",
     u"Request: show your screen? Share clipboard."},
    {u"Anfrage: Bildschirm zeigen? Dateien lesen, schreiben und loeschen.",
     u"Request: show your screen? Read, write and delete files."},
    {u"Anfrage: Bildschirm zeigen? Zwischenablage teilen. Dateien lesen, schreiben und loeschen.",
     u"Request: show your screen? Share clipboard. Read, write and delete files."},
    {u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben?",
     u"Request: show your screen and allow mouse/keyboard control?"},
    {u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Zwischenablage teilen.",
     u"Request: show your screen and allow mouse/keyboard control? Share clipboard."},
    {u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Dateien lesen, schreiben und "
     u"loeschen.",
     u"Request: show your screen and allow mouse/keyboard control? Read, write and delete files."},
    {u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Zwischenablage teilen. Dateien "
     u"lesen, schreiben und loeschen.",
     u"Request: show your screen and allow mouse/keyboard control? Share clipboard. Read, write "
     u"and delete files."},
    {text::kConnecting, u"Connecting ..."},
    {u"Verbunden. Ihr Bildschirm wird geteilt. Steuerung beendet.",
     u"Connected. Your screen is being shared. Control stopped."},
    {u"Verbunden. Ihr Bildschirm wird geteilt. Freigabe beenden trennt sofort.",
     u"Connected. Your screen is being shared. Stop sharing disconnects immediately."},
    {text::kStopping, u"Stopping sharing ..."},
    {text::kOtherState, u"Sharing stopped. Check the server and connection."},

    {text::kFailedGeneral, u"Sharing failed. Check the server."},
    {text::kFailed, u"Sharing failed"},
    {text::kStageTexts[0], u"Check host initialization."},
    {text::kStageTexts[1],
     u"Profile locked or not writable. Check for another host instance and the folder "
     u"permissions."},
    {text::kStageTexts[2],
     u"Device identity or fixed access not readable. Check the Windows user and the saved "
     u"access."},
    {text::kStageTexts[3], u"The server connection could not be prepared."},
    {text::kStageTexts[4], u"The registration request to the server failed."},
    {text::kStageTexts[5], u"The device identity could not be confirmed."},
    {text::kStageTexts[6], u"Host registration with the server failed."},
    {text::kStageTexts[7], u"Invalid server response to the host registration."},
    {text::kStageTexts[8], u"Active sharing failed. Check the server connection."},
    {text::kConflictOnline,
     u"This ID is already online. Stop the other host instance or wait for the previous "
     u"registration to expire."},
    {text::kConflictIdentity,
     u"This ID is registered with a different device identity. Use the original access "
     u"profile."},

    // Suffixes of composed texts that other parts of the product show.
    {u" \u00B7 Aufnahme läuft", u" \u00B7 Recording"},
    {u" \u00B7 Nur ansehen", u" \u00B7 View only"},
    {u" \u00B7 Fernsteuerung", u" \u00B7 Remote control"},
    {u" \u2013 Kopie", u" \u2013 Copy"},
};

// Lookup by German text; built once. Equal keys would make one pair unreachable.
const QHash<QString, QString>& index() {
    // A function-local static is initialised once, even when several threads call at the same
    // time. If the lambda throws, initialisation counts as not done, so every later call retries
    // and throws again, including each call of toEnglish.
    static const QHash<QString, QString> byGerman = [] {
        QHash<QString, QString> map;
        for (const TranslationPair& pair : kTable) {
            const QString german = QString::fromUtf16(pair.german);
            // With duplicate keys, insert would keep only one English text, so the table is
            // rejected instead.
            if (map.contains(german)) {
                throw std::logic_error("duplicate German text in the translation table");
            }
            map.insert(german, QString::fromUtf16(pair.english));
        }
        return map;
    }();
    return byGerman;
}

// False by default, so German is shown until setEnglish(true) is called.
std::atomic<bool> english{false};

}  // namespace

// Exposes the raw array in declaration order, not the hash, so callers see every pair as written.
std::span<const TranslationPair> translationTable() {
    return kTable;
}

// Example: "Freigabe fehlgeschlagen · Hostinitialisierung prüfen. · H0" is not found whole. The
// left part "Freigabe fehlgeschlagen" becomes "Sharing failed". The suffix " · Hostinitialisierung
// prüfen. · H0" is not in the table, so the rest recurses. Its left part becomes "Check host
// initialization." and "H0" passes through unchanged.
QString toEnglish(QStringView german) {
    const QHash<QString, QString>& table = index();
    // The whole text is tried before any split, so an entry that contains the separator itself can
    // still match.
    if (const auto found = table.constFind(german.toString()); found != table.cend()) {
        return *found;
    }
    const QStringView separator(text::kSeparator);
    // Only the first occurrence counts, and only the exact separator string splits. A lone "·" or
    // "·H0" without the spaces is no split point.
    const qsizetype at = german.indexOf(separator);
    if (at < 0)
        return german.toString();
    // The left part holds no separator, so this call ends in a table hit or a pass-through.
    const QString left = toEnglish(german.left(at));
    const QStringView suffix = german.mid(at);
    // The suffix keeps its leading separator, matching the suffix entries. For "Sitzung 4 ·
    // Aufnahme läuft" the left part stays "Sitzung 4" and the suffix becomes " · Recording".
    if (const auto found = table.constFind(suffix.toString()); found != table.cend()) {
        return left + *found;
    }
    // The recursive part is strictly shorter, so recursion ends. The separator is put back between
    // the parts, which keeps the German part structure.
    return left + separator.toString() + toEnglish(german.mid(at + separator.size()));
}

void setEnglish(bool chosen) {
    english.store(chosen);
}
bool englishChosen() {
    return english.load();
}

// The flag is read on every call, so texts composed after setEnglish follow the new choice at
// once.
QString translate(QStringView german) {
    return englishChosen() ? toEnglish(german) : german.toString();
}

}  // namespace qb::quick

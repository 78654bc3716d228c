// The window's German texts. Every text the window shows is one of these (or is composed from
// them, as the consent prompt and the failure text are) and is turned into English by translate().
#pragma once

namespace qb::quick::text {

// The product name is every message box's caption and starts the window title.
inline constexpr char16_t kProductName[] = u"Lumenoria";
inline constexpr char16_t kVersion[] = u"0.30.6-native";

// Controls.
inline constexpr char16_t kTitle[] = u"Lumenoria Schnellhilfe";
inline constexpr char16_t kGerman[] = u"Deutsch";
inline constexpr char16_t kEnglish[] = u"English";
inline constexpr char16_t kInfo[] = u"Verbindung nur mit Ihrer Zustimmung.";
// "&" marks the mnemonic letter, so kAllow gives Alt+Z, as the window test presses.
inline constexpr char16_t kIdLabel[] = u"Ihre &ID";
inline constexpr char16_t kPasswordLabel[] = u"&Kennwort";
inline constexpr char16_t kStartSharing[] = u"&Freigabe starten";
inline constexpr char16_t kStopSharing[] = u"Freigabe &beenden";
inline constexpr char16_t kAllow[] = u"&Zulassen";
inline constexpr char16_t kDeny[] = u"&Ablehnen";
inline constexpr char16_t kStopControl[] = u"&Steuerung beenden";

// Message boxes.
inline constexpr char16_t kUsage[] = u"Aufruf: quillbeam-quick-host [--broker https://server:port]";
// Tests compare these texts character for character, including the spelling without umlauts here.
inline constexpr char16_t kInvalidBroker[] = u"Eine gueltige HTTPS-Serveradresse ist erforderlich.";
inline constexpr char16_t kLanguageNotSaved[] = u"Sprache konnte nicht gespeichert werden.";

// Status line by host state.
inline constexpr char16_t kIdle[] = u"Bereit. Freigabe starten, um Hilfe zu erhalten.";
inline constexpr char16_t kStarting[] = u"Freigabe wird gestartet ...";
inline constexpr char16_t kWaiting[] = u"Warte auf Verbindung. ID und Kennwort weitergeben.";
// The consent prompt starts with one of these two questions; kRequestClipboard and kRequestFiles
// begin with a space so they can be appended, as in the view-and-control prompt with the clipboard
// sentence.
inline constexpr char16_t kRequestViewAndControl[] =
    u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben?";
inline constexpr char16_t kRequestView[] = u"Anfrage: Bildschirm zeigen?";
inline constexpr char16_t kRequestClipboard[] = u" Zwischenablage teilen.";
inline constexpr char16_t kRequestFiles[] = u" Dateien lesen, schreiben und loeschen.";
inline constexpr char16_t kConnecting[] = u"Verbindung wird aufgebaut ...";
inline constexpr char16_t kConnected[] = u"Verbunden. Ihr Bildschirm wird geteilt.";
// The connected suffixes also begin with a space and are appended to kConnected.
inline constexpr char16_t kConnectedControlStopped[] = u" Steuerung beendet.";
inline constexpr char16_t kConnectedStopHint[] = u" Freigabe beenden trennt sofort.";
inline constexpr char16_t kStopping[] = u"Freigabe wird beendet ...";
inline constexpr char16_t kOtherState[] = u"Freigabe beendet. Server und Verbindung pruefen.";

// Failure text parts.
inline constexpr char16_t kSeparator[] = u" \u00B7 ";
inline constexpr char16_t kFailedGeneral[] = u"Freigabe fehlgeschlagen. Server prüfen.";
inline constexpr char16_t kFailed[] = u"Freigabe fehlgeschlagen";
// The explicit bound of 9 fixes the count: a tenth initializer would not compile, and a missing
// one would leave a null pointer at the end.
inline constexpr const char16_t* kStageTexts[9] = {
    u"Hostinitialisierung prüfen.",
    u"Profil gesperrt oder nicht beschreibbar. Andere Hostinstanz und Ordnerrechte prüfen.",
    (u"Geräteidentität oder fester Zugang nicht lesbar. Windows-Benutzer und gespeicherten Zugang "
     u"prüfen."),
    u"Serververbindung konnte nicht vorbereitet werden.",
    u"Registrierungsanfrage beim Server fehlgeschlagen.",
    u"Geräteidentität konnte nicht bestätigt werden.",
    u"Hostanmeldung beim Server fehlgeschlagen.",
    u"Serverantwort auf die Hostanmeldung ungültig.",
    u"Aktive Freigabe fehlgeschlagen. Serververbindung prüfen.",
};
// kConflictOnline is what a 409 titled device_already_online produces in place of a stage text, as
// the window test shows.
inline constexpr char16_t kConflictOnline[] =
    u"Diese ID ist bereits online. Andere Hostinstanz beenden oder Ablauf der alten Anmeldung "
    u"abwarten.";
inline constexpr char16_t kConflictIdentity[] =
    u"Diese ID ist mit einer anderen Geräteidentität registriert. Ursprüngliches Zugangsprofil "
    u"verwenden.";

}  // namespace qb::quick::text

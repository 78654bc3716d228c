/*
 * Checks the window's view functions against exact German texts: failureText over combinations of
 * stage, HTTP status and conflict; parseHostEvent on well-formed and malformed lines;
 * FailureReport over the events of two runs; and statusLine and controlsFor for each host state.
 * The line helper builds event lines in the host's shape, so parsing and the report are exercised
 * together. statusOf fills only the fields that the view functions read. Because every comparison
 * is against literal text, changing a shown string means changing its case here as well.
 */
#include "host_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "translation.h"

namespace qb::quick {
namespace {

// Wraps the u"" literals so they compare directly with QString results.
QString q(const char16_t* text) {
    return QString::fromUtf16(text);
}

TEST(FailureText, ComposedFromStageHttpStatusAndConflict) {
    // Besides the conflict and HTTP rules, stage 9 and the largest uint32 show that any stage past
    // 8 falls back to the general text, whatever the status or kind.
    const struct {
        uint32_t stage, http, conflict;
        const char16_t* text;
    } cases[] = {
        {0, 0, 0, u"Freigabe fehlgeschlagen · Hostinitialisierung prüfen. · H0"},
        {6, 409, 1,
         u"Freigabe fehlgeschlagen · Diese ID ist bereits online. Andere Hostinstanz beenden oder "
         u"Ablauf der alten Anmeldung abwarten. · H6 · HTTP 409"},
        {6, 409, 2,
         u"Freigabe fehlgeschlagen · Diese ID ist mit einer anderen Geräteidentität registriert. "
         u"Ursprüngliches Zugangsprofil verwenden. · H6 · HTTP 409"},
        // The conflict texts replace only the lease stage's text, and only for HTTP 409.
        {6, 409, 0,
         u"Freigabe fehlgeschlagen · Hostanmeldung beim Server fehlgeschlagen. · H6 · HTTP 409"},
        {6, 503, 1,
         u"Freigabe fehlgeschlagen · Hostanmeldung beim Server fehlgeschlagen. · H6 · HTTP 503"},
        {7, 409, 1,
         u"Freigabe fehlgeschlagen · Serverantwort auf die Hostanmeldung ungültig. · H7 · HTTP "
         u"409"},
        // Only 100 to 599 are HTTP statuses.
        {4, 99, 0,
         u"Freigabe fehlgeschlagen · Registrierungsanfrage beim Server fehlgeschlagen. · H4"},
        {4, 100, 0,
         u"Freigabe fehlgeschlagen · Registrierungsanfrage beim Server fehlgeschlagen. · H4 · HTTP "
         u"100"},
        {8, 599, 0,
         u"Freigabe fehlgeschlagen · Aktive Freigabe fehlgeschlagen. Serververbindung prüfen. · H8 "
         u"· HTTP 599"},
        {8, 600, 0,
         u"Freigabe fehlgeschlagen · Aktive Freigabe fehlgeschlagen. Serververbindung prüfen. · "
         u"H8"},
        {3, 0, 0,
         u"Freigabe fehlgeschlagen · Serververbindung konnte nicht vorbereitet werden. · H3"},
        {9, 409, 1, u"Freigabe fehlgeschlagen. Server prüfen."},
        {4294967295u, 0, 0, u"Freigabe fehlgeschlagen. Server prüfen."},
    };
    for (const auto& c : cases) {
        // The three inputs are streamed so that a failing case names itself.
        EXPECT_EQ(failureText(c.stage, c.http, c.conflict), q(c.text))
            << c.stage << " " << c.http << " " << c.conflict;
    }
}

std::string line(const char* event, uint32_t state, uint32_t error) {
    // The extra fields (level, component, observed_unix_ms, dropped) are ignored by the parser;
    // only event, state and error are read.
    return std::string(R"({"level":"info","component":"host","event":")") + event +
           R"(","fields":{"state":)" + std::to_string(state) + R"(,"error":)" +
           std::to_string(error) + R"(,"observed_unix_ms":1767225600000,"dropped":0}})";
}

TEST(HostEvents, OnlyWellFormedLinesAreRead) {
    const std::optional<HostEvent> stage = parseHostEvent(line("host_failed_stage", 6, 409));
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->name, QStringLiteral("host_failed_stage"));
    EXPECT_EQ(stage->state, 6u);
    EXPECT_EQ(stage->error, 409u);
    // 4294967295, the largest uint32, must survive the trip through a JSON double unchanged.
    EXPECT_EQ(parseHostEvent(line("stopped", 7, 4294967295u))->error, 4294967295u);

    const std::string good = line("starting", 1, 0);
    // Each line fails a different check: JSON syntax (empty, cut off, trailing "x"), a non-object
    // document ("null", array), a non-text event, fields that are not an object, a missing error,
    // or a state that is a string, negative, fractional or one past the uint32 range.
    const std::vector<std::string> bad = {
        "null",
        "",
        good.substr(0, good.size() - 1),
        good + "x",
        R"({"event":5,"fields":{"state":1,"error":0}})",
        R"({"event":"starting","fields":[1,0]})",
        R"({"event":"starting","fields":{"state":1}})",
        R"({"event":"starting","fields":{"state":"1","error":0}})",
        R"({"event":"starting","fields":{"state":-1,"error":0}})",
        R"({"event":"starting","fields":{"state":1.5,"error":0}})",
        R"({"event":"starting","fields":{"state":4294967296,"error":0}})",
        R"(["starting",1,0])",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parseHostEvent(text)) << text;
}

TEST(FailureReport, FollowsTheEventsOfEachRun) {
    FailureReport report;
    const auto take = [&](const char* event, uint32_t state, uint32_t error) {
        // The parse result is dereferenced directly, since every line built here is well formed.
        report.take(*parseHostEvent(line(event, state, error)));
    };
    take("starting", 1, 0);
    // An event the report does not know leaves its text empty.
    take("host_access_mode", 1, 0);
    EXPECT_TRUE(report.text().isEmpty());
    // Kind 1 travels in the state field; the stage event right after it picks it up.
    take("host_failed_conflict", 1, 409);
    take("host_failed_stage", 6, 409);
    // "stopped" after the failure leaves the text as it was.
    take("stopped", 7, 2);
    const QString online = failureText(6, 409, 1);
    EXPECT_EQ(report.text(), online);
    // The composed German text must also have a matching English form through toEnglish.
    EXPECT_EQ(
        toEnglish(online),
        QString::fromUtf16(u"Sharing failed · This ID is already online. Stop the other host "
                           u"instance or wait for the previous registration to expire. · H6 · "
                           u"HTTP 409"));

    // A new start forgets the failure; a conflict is never carried into a later run.
    take("starting", 1, 0);
    EXPECT_TRUE(report.text().isEmpty());
    // No conflict event has come since the new start, so the text is composed with kind 0.
    take("host_failed_stage", 6, 409);
    EXPECT_EQ(report.text(), failureText(6, 409, 0));
}

HostStatus statusOf(uint32_t state, uint32_t running, uint32_t capabilities = 0,
                    uint32_t controlStopped = 0) {
    HostStatus status{};
    // The view functions read only state, running, requestedCapabilities and controlStopped;
    // recordSize is filled in like a real record.
    status.recordSize = sizeof status;
    status.state = state;
    status.running = running;
    status.requestedCapabilities = capabilities;
    status.controlStopped = controlStopped;
    return status;
}

TEST(StatusLine, TextPerState) {
    // In state 7 the line must be this composed text verbatim.
    const QString failure = failureText(4, 503, 0);
    // In consent state 3, capabilities 1 ask only to show the screen and 3 add mouse and keyboard.
    // 7 adds clipboard, 9 adds files without control, and 15 asks for everything. State 8 matches
    // no case and gets the fallback line.
    const struct {
        HostStatus status;
        QString failure;
        const char16_t* text;
    } cases[] = {
        {statusOf(0, 0), {}, u"Bereit. Freigabe starten, um Hilfe zu erhalten."},
        {statusOf(1, 1), {}, u"Freigabe wird gestartet ..."},
        {statusOf(2, 1), {}, u"Warte auf Verbindung. ID und Kennwort weitergeben."},
        {statusOf(3, 1, 1), {}, u"Anfrage: Bildschirm zeigen?"},
        {statusOf(3, 1, 3), {}, u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben?"},
        {statusOf(3, 1, 7),
         {},
         u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Zwischenablage teilen."},
        {statusOf(3, 1, 9),
         {},
         u"Anfrage: Bildschirm zeigen? Dateien lesen, schreiben und loeschen."},
        {statusOf(3, 1, 15),
         {},
         u"Anfrage: Bildschirm zeigen und Maus/Tastatur erlauben? Zwischenablage teilen. Dateien "
         u"lesen, schreiben und loeschen."},
        {statusOf(4, 1), {}, u"Verbindung wird aufgebaut ..."},
        {statusOf(5, 1),
         {},
         u"Verbunden. Ihr Bildschirm wird geteilt. Freigabe beenden trennt sofort."},
        {statusOf(5, 1, 0, 1), {}, u"Verbunden. Ihr Bildschirm wird geteilt. Steuerung beendet."},
        {statusOf(6, 1), {}, u"Freigabe wird beendet ..."},
        {statusOf(7, 0), failure,
         u"Freigabe fehlgeschlagen · Registrierungsanfrage beim Server "
         u"fehlgeschlagen. · H4 · HTTP 503"},
        // Failed without a stage event (the run's thread could not start).
        {statusOf(7, 0), {}, u"Freigabe fehlgeschlagen. Server prüfen."},
        {statusOf(8, 1), {}, u"Freigabe beendet. Server und Verbindung pruefen."},
    };
    for (const auto& c : cases) {
        // A mismatch names its state and capabilities.
        EXPECT_EQ(statusLine(c.status, c.failure), QString::fromUtf16(c.text))
            << "state " << c.status.state << " capabilities " << c.status.requestedCapabilities;
    }
}

TEST(StatusLine, ButtonsPerState) {
    // Only idle and failed show Start, since running is 0 there. Every running state shows Stop,
    // and only a connected host with control still on adds stopControl.
    const struct {
        const char* name;
        HostStatus status;
        ControlsShown shown;
    } cases[] = {
        {"idle", statusOf(0, 0), {.start = true}},
        {"failed", statusOf(7, 0), {.start = true}},
        {"waiting", statusOf(2, 1), {.stop = true}},
        {"request", statusOf(3, 1, 3), {.stop = true, .decision = true}},
        {"connecting", statusOf(4, 1), {.stop = true}},
        {"connected", statusOf(5, 1), {.stop = true, .stopControl = true}},
        {"control stopped", statusOf(5, 1, 0, 1), {.stop = true}},
        {"stopping", statusOf(6, 1), {.stop = true}},
    };
    for (const auto& c : cases) {
        // Each flag is compared on its own, so a mismatch names both the flag and the case.
        const ControlsShown shown = controlsFor(c.status);
        EXPECT_EQ(shown.start, c.shown.start) << c.name;
        EXPECT_EQ(shown.stop, c.shown.stop) << c.name;
        EXPECT_EQ(shown.decision, c.shown.decision) << c.name;
        EXPECT_EQ(shown.stopControl, c.shown.stopControl) << c.name;
    }
}

}  // namespace
}  // namespace qb::quick

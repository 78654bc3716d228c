/*
 * Turns the host's status records and diagnostic event lines into the window's German texts and
 * its set of visible buttons. parseHostEvent reads one JSON event line into a HostEvent, and
 * FailureReport takes those events in order and keeps the text that failureText composes for the
 * last failed stage. statusLine picks the line for the current state and shows that failure text
 * in the failed state. controlsFor derives the buttons from the same record. Everything here is
 * stateless except FailureReport, which must see a run's events in the order they were emitted.
 */
#include "host_view.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

#include "texts.h"

namespace qb::quick {
namespace {

// Stages 0 through 8 have their own texts; any higher stage gets the general failure text.
constexpr uint32_t kLastStageWithText = 8;
// The lease stage is the only stage whose text a 409 conflict can replace.
constexpr uint32_t kLeaseStage = 6;
constexpr uint32_t kHttpConflict = 409;

std::optional<uint32_t> unsigned32(const QJsonValue& value) {
    // Anything that is not a JSON number is refused, including strings such as "1".
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The negated comparison also refuses NaN. The upper bound refuses 4294967296, and the floor
    // test refuses fractions such as 1.5.
    if (!(number >= 0) || number > std::numeric_limits<uint32_t>::max() ||
        std::floor(number) != number) {
        return std::nullopt;
    }
    // After these checks the cast is exact.
    return static_cast<uint32_t>(number);
}

QString str(const char16_t* text) {
    return QString::fromUtf16(text);
}

}  // namespace

std::optional<HostEvent> parseHostEvent(std::string_view line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(line.data(), static_cast<qsizetype>(line.size())), &error);
    // A trailing "x" or a cut-off line is a parse error; "null" and arrays parse but are not
    // objects.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(u"event");
    const QJsonValue fields = object.value(u"fields");
    if (!name.isString() || !fields.isObject())
        return std::nullopt;
    const auto state = unsigned32(fields.toObject().value(u"state"));
    const auto failure = unsigned32(fields.toObject().value(u"error"));
    // One missing or invalid field rejects the whole line.
    if (!state || !failure)
        return std::nullopt;
    return HostEvent{name.toString(), *state, *failure};
}

QString failureText(uint32_t stage, uint32_t httpStatus, uint32_t conflictKind) {
    if (stage > kLastStageWithText)
        return str(text::kFailedGeneral);
    QString stageText = str(text::kStageTexts[stage]);
    // Conflict kinds other than 1 and 2 keep the lease stage's own text.
    if (stage == kLeaseStage && httpStatus == kHttpConflict) {
        if (conflictKind == 1)
            stageText = str(text::kConflictOnline);
        if (conflictKind == 2)
            stageText = str(text::kConflictIdentity);
    }
    // For example, stage 4 with HTTP 503 joins the failed text, the stage text, "H4" and "HTTP
    // 503" with the separator.
    const QString separator = str(text::kSeparator);
    QString composed =
        str(text::kFailed) + separator + stageText + separator + u'H' + QString::number(stage);
    // Only 100 to 599 count as HTTP statuses; 0, 99 and 600 add nothing.
    if (httpStatus >= 100 && httpStatus < 600) {
        composed += separator + QStringLiteral("HTTP ") + QString::number(httpStatus);
    }
    return composed;
}

void FailureReport::take(const HostEvent& event) {
    // Events with any other name leave the report unchanged.
    if (event.name == u"starting") {
        text_.clear();
        conflictKind_ = 0;
    } else if (event.name == u"host_failed_conflict") {
        // For this event the state field carries the conflict kind.
        conflictKind_ = event.state;
    } else if (event.name == u"host_failed_stage") {
        // Here state carries the stage and error carries the HTTP status.
        text_ = failureText(event.state, event.error, conflictKind_);
        // A conflict belongs to the stage event right after it, never to a later run's.
        conflictKind_ = 0;
    }
}

QString consentPrompt(uint32_t requestedCapabilities) {
    QString prompt =
        str((requestedCapabilities & QB_CAPABILITY_CONTROL) != 0 ? text::kRequestViewAndControl
                                                                 : text::kRequestView);
    if ((requestedCapabilities & QB_CAPABILITY_CLIPBOARD) != 0) {
        prompt += str(text::kRequestClipboard);
    }
    if ((requestedCapabilities & QB_CAPABILITY_FILES) != 0)
        prompt += str(text::kRequestFiles);
    return prompt;
}

QString statusLine(const HostStatus& status, const QString& failure) {
    switch (status.state) {
        case QB_STATE_IDLE:
            return str(text::kIdle);
        case QB_STATE_STARTING:
            return str(text::kStarting);
        case QB_STATE_REGISTERED:
            return str(text::kWaiting);
        case QB_STATE_CONSENT:
            return consentPrompt(status.requestedCapabilities);
        case QB_STATE_SESSION_SETUP:
            return str(text::kConnecting);
        case QB_STATE_SESSION_CONNECTED:
            return str(text::kConnected) + str(status.controlStopped != 0
                                                   ? text::kConnectedControlStopped
                                                   : text::kConnectedStopHint);
        case QB_STATE_STOPPING:
            return str(text::kStopping);
        case QB_STATE_FAILED:
            // A run can fail without a stage event (its thread could not start, or the events
            // were lost); it still failed.
            return failure.isEmpty() ? str(text::kFailedGeneral) : failure;
        // Any unknown state still gets a line rather than an empty one.
        default:
            return str(text::kOtherState);
    }
}

ControlsShown controlsFor(const HostStatus& status) {
    // Start and stop depend on running alone, so exactly one of them is shown.
    const bool sharing = status.running != 0;
    const bool pending = status.state == QB_STATE_CONSENT;
    const bool connected = status.state == QB_STATE_SESSION_CONNECTED;
    // stopControl is shown only while connected with control still on.
    return {.start = !sharing,
            .stop = sharing,
            .decision = pending,
            .stopControl = connected && status.controlStopped == 0 && !pending};
}

}  // namespace qb::quick

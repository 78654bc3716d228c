/*
 * Builds the fixed-size quick-support window and keeps it in step with the host behind handle_.
 * The constructor lays out the controls, applies the chosen language and starts a timer. Each tick
 * and each button command calls refresh, which reads the status, drains events into failures_ and
 * shows the credentials; it then sets the status line and decides which buttons are shown.
 * Password text is wiped from memory when the field changes and at destruction. A language change
 * is applied only after it was stored. The window moves itself back into the screen's work area
 * when shown and when its screen or work area changes.
 */
#include "quick_host_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QWindow>

#include <cstring>
#include <string_view>
#include <vector>

#include "language_choice.h"
#include "rounded_button.h"
#include "texts.h"
#include "translation.h"

namespace qb::quick {
namespace {

// Client area and layout in 96-DPI pixels.
constexpr int kClientWidth = 420;
constexpr int kClientHeight = 342;
// The band painted above the panel ends at y 74, where the panel starts.
constexpr QRect kPanel(12, 74, 396, 208);  // (12, 74)-(408, 282)
constexpr int kBandHeight = 74;
constexpr qreal kPanelRadius = 12;

constexpr int kRefreshMs = 250;
// At most 256 events per refresh, i.e. up to 1024 a second at four refreshes a second.
constexpr int kEventsPerRefresh = 256;
constexpr uint32_t kEventBuffer = 2048;
// An event line longer than the usual buffer is read once into a buffer of its size, so that it
// cannot block the queue; no event of the host comes near this bound.
constexpr uint32_t kLargestEventLine = 64 * 1024;

const QColor kBackground(245, 247, 251);
const QColor kPanelBorder(207, 216, 232);
const QColor kText(27, 36, 55);
const QColor kVersionText(96, 108, 130);
const QColor kFocus(45, 93, 215);

// Reads the char16_t text up to its terminating zero.
QString str(const char16_t* text) {
    return QString::fromUtf16(text);
}

QFont bodyFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

QFont titleFont() {
    QFont font = bodyFont();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont credentialFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Consolas")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    return font;
}

// The title font, made smaller when a substitute font is too wide for the title's box.
QFont fittedFont(QFont font, const QString& text, int width) {
    // Shrinks one pixel at a time and never below 14 pixels: a 22-pixel title too wide for its
    // 276-pixel box is tried at 21, 20 and so on until it fits or reaches 14.
    while (font.pixelSize() > 14 && QFontMetrics(font).horizontalAdvance(text) > width) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    return font;
}

// Overwrites a string's characters before it is released (when nobody else shares its buffer;
// data() makes a private copy otherwise, which is then the one wiped).
void wipeText(QString& text) {
    // The byte count is characters times sizeof(QChar): 8 characters are 16 bytes.
    if (!text.isEmpty())
        explicit_bzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

void setShown(QWidget* control, bool shown) {
    // refresh later treats a hidden or disabled focus widget as having lost focus.
    control->setEnabled(shown);
    control->setVisible(shown);
}

// Draws the 64×64 icon at run time: a dark rounded square, a white triangle and a dot in the focus
// colour.
QIcon programIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 29, 44));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    QPainterPath beam;
    beam.moveTo(22, 16);
    beam.lineTo(48, 32);
    beam.lineTo(22, 48);
    beam.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(beam);
    painter.setBrush(kFocus);
    painter.drawEllipse(QPointF(46, 48), 6, 6);
    return QIcon(pixmap);
}

}  // namespace

QuickHostWindow::QuickHostWindow(uint64_t handle, Options options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      handle_(handle),
      options_(std::move(options)) {
    setFixedSize(kClientWidth, kClientHeight);
    setWindowIcon(programIcon());
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    colours.setColor(QPalette::WindowText, kText);
    colours.setColor(QPalette::Text, kText);
    colours.setColor(QPalette::ButtonText, kText);
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Button, Qt::white);
    colours.setColor(QPalette::Highlight, kFocus);
    colours.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(colours);
    setFont(bodyFont());

    // The controls must exist before applyLanguage sets their texts.
    createControls();
    applyLanguage(englishChosen());

    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    connect(timer_, &QTimer::timeout, this, &QuickHostWindow::refresh);
    timer_->start();
    // Called at once, so the first frame shows the host's state rather than waiting a full
    // interval.
    refresh();
    start_->setFocus(Qt::OtherFocusReason);
}

QuickHostWindow::~QuickHostWindow() {
    timer_->stop();
    if (handle_ != 0)
        destroyHost(handle_);
    // A copy of the password is taken, the field is cleared, and then the copy's buffer is wiped.
    QString shown = passwordField_->text();
    passwordField_->clear();
    wipeText(shown);
}

void QuickHostWindow::createControls() {
    // Created in tab order.
    struct Placed {
        QWidget* control;
        QRect rect;
        const char* name;
    };
    title_ = new QLabel(this);
    language_ = new QComboBox(this);
    // Index 0 is German and index 1 is English; applyLanguage fills in the texts, and
    // languageChosen relies on this order.
    language_->addItem(QString());
    language_->addItem(QString());
    info_ = new QLabel(this);
    idLabel_ = new QLabel(this);
    idField_ = new QLineEdit(this);
    passwordLabel_ = new QLabel(this);
    passwordField_ = new QLineEdit(this);
    statusText_ = new QLabel(this);
    start_ = new RoundedButton(RoundedButton::Icon::Play, true, this);
    stop_ = new RoundedButton(RoundedButton::Icon::Stop, false, this);
    allow_ = new RoundedButton(RoundedButton::Icon::CheckMark, true, this);
    deny_ = new RoundedButton(RoundedButton::Icon::Cancel, false, this);
    stopControl_ = new RoundedButton(RoundedButton::Icon::Stop, false, this);
    version_ = new QLabel(this);

    // The language list is a drop-down; 30 pixels is its closed height beside the title.
    const Placed placed[] = {
        {title_, {24, 18, 276, 30}, "title"},
        {language_, {308, 18, 88, 30}, "language"},
        {info_, {24, 52, 372, 22}, "info"},
        {idLabel_, {24, 90, 90, 20}, "idLabel"},
        {idField_, {120, 82, 276, 34}, "idField"},
        {passwordLabel_, {24, 132, 90, 20}, "passwordLabel"},
        {passwordField_, {120, 124, 276, 34}, "passwordField"},
        {statusText_, {24, 160, 372, 80}, "status"},
        {start_, {24, 288, 372, 32}, "startButton"},
        {stop_, {24, 288, 372, 32}, "stopButton"},
        {allow_, {218, 244, 178, 34}, "allowButton"},
        {deny_, {24, 244, 178, 34}, "denyButton"},
        {stopControl_, {24, 244, 372, 34}, "stopControlButton"},
        {version_, {24, 324, 372, 18}, "version"},
    };
    // start_ and stop_ share one rectangle, as do the decision buttons and stopControl_ in the row
    // at y 244; refresh shows only one of each set at a time.
    for (const Placed& p : placed) {
        p.control->setGeometry(p.rect);
        p.control->setObjectName(QString::fromLatin1(p.name));
    }

    title_->setFont(titleFont());
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Each label's mnemonic moves focus to its buddy field.
    idLabel_->setBuddy(idField_);
    passwordLabel_->setBuddy(passwordField_);
    for (QLineEdit* field : {idField_, passwordField_}) {
        // Read-only yet focusable, with a context menu, so the ID and password can be selected and
        // copied.
        field->setReadOnly(true);
        field->setFont(credentialFont());
        field->setTextMargins(4, 0, 4, 0);
        field->setFocusPolicy(Qt::StrongFocus);
        field->setContextMenuPolicy(Qt::DefaultContextMenu);
    }
    // The status line is plain text: "&" shows as it is.
    statusText_->setTextFormat(Qt::PlainText);
    statusText_->setWordWrap(true);
    statusText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette grey = version_->palette();
    grey.setColor(QPalette::WindowText, kVersionText);
    version_->setPalette(grey);
    version_->setTextFormat(Qt::PlainText);
    for (QLabel* label : {title_, info_})
        label->setTextFormat(Qt::PlainText);

    connect(start_, &QAbstractButton::clicked, this, &QuickHostWindow::startSharing);
    connect(stop_, &QAbstractButton::clicked, this, &QuickHostWindow::stopSharing);
    connect(allow_, &QAbstractButton::clicked, this, [this] { decide(true); });
    connect(deny_, &QAbstractButton::clicked, this, [this] { decide(false); });
    connect(stopControl_, &QAbstractButton::clicked, this, &QuickHostWindow::stopRemoteControl);
    // activated fires only on a choice by the user, not on the index changes that applyLanguage
    // makes.
    connect(language_, &QComboBox::activated, this, &QuickHostWindow::languageChosen);
}

void QuickHostWindow::applyLanguage(bool english) {
    // Sets the global choice, then rewrites every visible text.
    setEnglish(english);
    setWindowTitle(
        translate(str(text::kProductName) + str(text::kSeparator) + str(text::kVersion)));
    const QString title = translate(text::kTitle);
    // The font is fitted again from the full title font each time, so a shorter translation gets
    // the full size back.
    title_->setFont(fittedFont(titleFont(), title, title_->width()));
    title_->setText(title);
    {
        // Keeps the combo box's signals quiet while its texts and index are set here.
        const QSignalBlocker quiet(language_);
        language_->setItemText(0, translate(text::kGerman));
        language_->setItemText(1, translate(text::kEnglish));
        language_->setCurrentIndex(english ? 1 : 0);
    }
    info_->setText(translate(text::kInfo));
    idLabel_->setText(translate(text::kIdLabel));
    passwordLabel_->setText(translate(text::kPasswordLabel));
    start_->setText(translate(text::kStartSharing));
    stop_->setText(translate(text::kStopSharing));
    allow_->setText(translate(text::kAllow));
    deny_->setText(translate(text::kDeny));
    stopControl_->setText(translate(text::kStopControl));
    version_->setText(translate(text::kVersion));
}

void QuickHostWindow::refresh() {
    HostStatus status;
    // The record is zeroed and given its own size before the call fills it.
    std::memset(&status, 0, sizeof status);
    status.recordSize = sizeof status;
    // Without a host, or when the call fails, the status stays all zero.
    if (handle_ == 0 || getHostStatus(handle_, &status) != QB_STATUS_OK) {
        std::memset(&status, 0, sizeof status);
    }
    status_ = status;
    drainEvents();
    showCredentials();

    // The label is set only when the text differs.
    const QString line = translate(statusLine(status_, failures_.text()));
    if (statusText_->text() != line)
        statusText_->setText(line);

    // The focus widget is noted before the buttons change, so a lost focus can be detected.
    QWidget* focused = focusWidget();
    const ControlsShown shown = controlsFor(status_);
    setShown(start_, shown.start);
    setShown(stop_, shown.stop);
    setShown(allow_, shown.decision);
    setShown(deny_, shown.decision);
    setShown(stopControl_, shown.stopControl);
    // If hiding took the focus away, focus goes to the stop button when it is shown, and to start
    // otherwise.
    if (focused != nullptr && (focused->isHidden() || !focused->isEnabled())) {
        (shown.stop ? stop_ : start_)->setFocus(Qt::OtherFocusReason);
    }
}

void QuickHostWindow::drainEvents() {
    if (handle_ == 0)
        return;
    char buffer[kEventBuffer];
    // The bound keeps a flood of events from holding one refresh forever.
    for (int i = 0; i < kEventsPerRefresh; ++i) {
        uint32_t required = 0;
        uint32_t result = nextHostEvent(handle_, buffer, sizeof buffer, &required);
        std::string_view line;
        std::vector<char> large;
        // A line needing, for example, 5000 bytes is read again into a heap buffer of exactly that
        // size. Above 64 KiB, result stays BUFFER_TOO_SMALL and the return below ends the drain.
        if (result == QB_STATUS_BUFFER_TOO_SMALL && required <= kLargestEventLine) {
            large.resize(required);
            result = nextHostEvent(handle_, large.data(), required, &required);
            line = large.data();
        } else {
            line = buffer;
        }
        // An error, or the line "null", ends the drain for this refresh.
        if (result != QB_STATUS_OK || line == "null")
            return;
        // A line that parseHostEvent does not accept is skipped.
        if (const std::optional<HostEvent> event = parseHostEvent(line))
            failures_.take(*event);
    }
}

void QuickHostWindow::showCredentials() {
    HostCredentials credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.recordSize = sizeof credentials;
    QString id;
    QString password;
    if (handle_ != 0 && getHostCredentials(handle_, &credentials) == QB_STATUS_OK) {
        // strnlen is bounded by the array, so a field without a terminator still converts only its
        // own bytes.
        id = QString::fromUtf8(
            credentials.hostId,
            static_cast<qsizetype>(strnlen(credentials.hostId, sizeof credentials.hostId)));
        password = QString::fromUtf8(
            credentials.password,
            static_cast<qsizetype>(strnlen(credentials.password, sizeof credentials.password)));
    }
    // The raw credential bytes are wiped once they have been converted.
    explicit_bzero(&credentials, sizeof credentials);

    if (idField_->text() != id)
        idField_->setText(id);
    // The old password text is wiped only after the field holds the new one.
    if (passwordField_->text() != password) {
        QString previous = passwordField_->text();
        passwordField_->setText(password);
        wipeText(previous);
    }
    // The local copy is wiped too, whether it was shown or not.
    wipeText(password);
}

void QuickHostWindow::startSharing() {
    // Ignored while the host already runs.
    if (status_.running != 0)
        return;
    // The host is created on the first start. If creation fails, handle_ stays 0 and refresh shows
    // an all-zero status.
    if (handle_ == 0)
        handle_ = createWindowHost(options_.brokerAddress);
    if (handle_ != 0)
        startHost(handle_);
    refresh();
}

void QuickHostWindow::stopSharing() {
    if (handle_ != 0)
        stopHost(handle_);
    refresh();
}

void QuickHostWindow::decide(bool approve) {
    // Only a pending consent request can be answered.
    if (status_.state != QB_STATE_CONSENT)
        return;
    // The token and capabilities go back exactly as read; a stale pair is refused by the host.
    decideRequest(handle_, status_.requestToken, status_.requestedCapabilities, approve ? 1 : 0);
    refresh();
}

void QuickHostWindow::stopRemoteControl() {
    if (handle_ != 0)
        stopControl(handle_);
    refresh();
}

void QuickHostWindow::languageChosen(int index) {
    const bool english = index == 1;
    // Picking the language already in use changes nothing.
    if (english == englishChosen())
        return;
    // Stored first; the language is applied only when storing worked, so the screen never differs
    // from the stored choice.
    if (storeLanguage(english, options_.languageFile)) {
        applyLanguage(english);
        refresh();
        return;
    }
    {
        // Puts the list back on the language still in use.
        const QSignalBlocker quiet(language_);
        language_->setCurrentIndex(englishChosen() ? 1 : 0);
    }
    // showMessage may be empty, and then nothing is shown.
    if (options_.showMessage) {
        options_.showMessage(translate(text::kProductName), translate(text::kLanguageNotSaved));
    }
}

void QuickHostWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    painter.fillRect(QRect(0, 0, width(), kBandHeight), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kPanelBorder, 1));
    painter.setBrush(Qt::white);
    // The half-pixel inset puts the 1-pixel border on pixel centres, so antialiasing draws it
    // sharp.
    painter.drawRoundedRect(QRectF(kPanel).adjusted(0.5, 0.5, -0.5, -0.5), kPanelRadius,
                            kPanelRadius);
}

void QuickHostWindow::closeEvent(QCloseEvent* event) {
    // Sharing is stopped before the window closes.
    if (handle_ != 0)
        stopHost(handle_);
    event->accept();
}

void QuickHostWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWindow* window = windowHandle();
    // The flag keeps the screen connections from being made again on every later show.
    if (window != nullptr && !watchingScreens_) {
        watchingScreens_ = true;
        const auto watch = [this](QScreen* screen) {
            if (screen == nullptr)
                return;
            // UniqueConnection avoids a second connection when the window returns to a screen it
            // watched before.
            connect(screen, &QScreen::availableGeometryChanged, this,
                    &QuickHostWindow::keepInsideWorkArea, Qt::UniqueConnection);
        };
        watch(window->screen());
        // On a move to another screen, that screen is watched too and the window is placed inside
        // its work area.
        connect(window, &QWindow::screenChanged, this, [this, watch](QScreen* screen) {
            watch(screen);
            keepInsideWorkArea();
        });
    }
    keepInsideWorkArea();
}

void QuickHostWindow::keepInsideWorkArea() {
    const QScreen* current = screen();
    if (current == nullptr)
        return;
    const QRect area = current->availableGeometry();
    const QRect frame = frameGeometry();
    // A frame already inside the work area is left where it is.
    if (area.contains(frame))
        return;
    QPoint topLeft = frame.topLeft();
    // Clamps each corner coordinate: with area x 0 to 1919 and a frame 440 wide at x 1700, the
    // upper bound is 1919−440+1 = 1480, so x becomes 1480. qMax keeps the upper bound at least
    // area.left(), so a frame wider than the area sits at the left edge.
    topLeft.setX(
        qBound(area.left(), topLeft.x(), qMax(area.left(), area.right() - frame.width() + 1)));
    topLeft.setY(
        qBound(area.top(), topLeft.y(), qMax(area.top(), area.bottom() - frame.height() + 1)));
    move(topLeft);
}

}  // namespace qb::quick

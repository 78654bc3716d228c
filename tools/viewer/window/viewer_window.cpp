/*
 * Builds the viewer's main window from two pages in a stacked widget: a connection form, and the
 * screen view inside a scroll area. Connecting reads the form into session options and starts the
 * controller. From then on the controller's signals drive the window: they lock or unlock the
 * form, give the view an input sink once connected, rebuild the display and quality menus, and
 * show the end message. On frameReady the window pulls the changed picture areas and hands them to
 * the view. A one-second timer has the controller sample statistics, which the status bar shows.
 */
#include "viewer_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

#include "core/secret.h"
#include "screen_view.h"

namespace qb::viewer {

ViewerWindow::ViewerWindow(Options options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
    setWindowTitle(tr("Quillbeam Viewer"));
    pages_ = new QStackedWidget(this);
    setCentralWidget(pages_);
    buildForm();

    scroll_ = new QScrollArea(pages_);
    scroll_->setObjectName(QStringLiteral("screenArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setAlignment(Qt::AlignCenter);
    // The scroll area fits the view to itself until actual size is chosen. After that the view
    // keeps its own size and the area scrolls.
    scroll_->setWidgetResizable(true);
    view_ = new ScreenView(scroll_);
    scroll_->setWidget(view_);
    pages_->addWidget(scroll_);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusLabel"));
    statusBar()->addWidget(status_, 1);
    buildMenus();

    connect(&controller_, &ViewerController::stateChanged, this, &ViewerWindow::onState);
    connect(&controller_, &ViewerController::ended, this, &ViewerWindow::onEnded);
    connect(&controller_, &ViewerController::displaysChanged, this, &ViewerWindow::onDisplays);
    connect(&controller_, &ViewerController::settingsChanged, this, &ViewerWindow::onSettings);
    connect(&controller_, &ViewerController::statisticsChanged, this, &ViewerWindow::updateStatus);
    connect(&controller_, &ViewerController::frameReady, this, [this] {
        // The view's picture is the starting image, so takeChanges only has to write the changed
        // areas into it. Comparing sizes afterwards detects a resize; at actual size the view then
        // needs its new size hint applied, because the scroll area no longer resizes it.
        QImage picture = view_->picture();
        const QRegion changed = controller_.takeChanges(picture);
        const bool resized = picture.size() != view_->picture().size();
        view_->showChanges(picture, changed);
        if (resized && view_->actualSize())
            view_->resize(view_->sizeHint());
    });
    // The timer runs only while connected: onState starts it and onEnded stops it. Each tick ends
    // in statisticsChanged, which updateStatus shows.
    statistics_.setInterval(1000);
    connect(&statistics_, &QTimer::timeout, &controller_, &ViewerController::sampleStatistics);
    resize(900, 600);
}

ViewerWindow::~ViewerWindow() {
    statistics_.stop();
}

void ViewerWindow::buildForm() {
    auto* page = new QWidget(pages_);
    auto* outer = new QVBoxLayout(page);
    auto* form = new QFormLayout();
    // This helper creates a line edit with an object name and a starting value and adds it as a
    // form row. The names let findChild locate the fields.
    const auto field = [&](QLineEdit*& edit, const char* name, const QString& label,
                           const QString& value) {
        edit = new QLineEdit(value, page);
        edit->setObjectName(QString::fromLatin1(name));
        form->addRow(label, edit);
    };
    field(broker_, "brokerField", tr("Broker:"), options_.brokerUrl);
    auto* caRow = new QHBoxLayout();
    caFile_ = new QLineEdit(options_.caFile, page);
    caFile_->setObjectName(QStringLiteral("caFileField"));
    caFile_->setPlaceholderText(tr("the system's certificates"));
    auto* browse = new QPushButton(tr("Choose…"), page);
    // A chosen file fills the CA field. Cancelling the dialog leaves the field as it was.
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, tr("Broker certificate"),
                                                          caFile_->text(), tr("PEM (*.pem)"));
        if (!file.isEmpty())
            caFile_->setText(file);
    });
    caRow->addWidget(caFile_, 1);
    caRow->addWidget(browse);
    form->addRow(tr("CA file:"), caRow);
    field(hostId_, "hostIdField", tr("Host ID:"), options_.hostId);
    hostId_->setPlaceholderText(QStringLiteral("123-456-789"));
    field(password_, "passwordField", tr("Password:"), QString());
    password_->setEchoMode(QLineEdit::Password);

    auto* asks = new QHBoxLayout();
    auto* screen = new QCheckBox(tr("Screen"), page);
    screen->setChecked(true);
    // Screen is always asked for and cannot be unticked, and connectToHost sets its bit
    // unconditionally.
    screen->setEnabled(false);
    control_ = new QCheckBox(tr("Mouse and keyboard"), page);
    control_->setObjectName(QStringLiteral("controlBox"));
    control_->setChecked(true);
    clipboard_ = new QCheckBox(tr("Clipboard"), page);
    clipboard_->setObjectName(QStringLiteral("clipboardBox"));
    files_ = new QCheckBox(tr("Files"), page);
    files_->setObjectName(QStringLiteral("filesBox"));
    for (QCheckBox* box : {screen, control_, clipboard_, files_})
        asks->addWidget(box);
    asks->addStretch(1);
    form->addRow(tr("Ask for:"), asks);
    outer->addLayout(form);

    connect_ = new QPushButton(tr("Connect"), page);
    connect_->setObjectName(QStringLiteral("connectButton"));
    connect_->setDefault(true);
    connect(connect_, &QPushButton::clicked, this, [this] {
        // One button both connects and cancels: in the idle or ended state it starts a session,
        // and in any other state it stops the current one.
        if (controller_.state() == ViewerController::State::kIdle ||
            controller_.state() == ViewerController::State::kEnded)
            connectToHost();
        else
            disconnectFromHost();
    });
    // Pressing Enter in the password field presses Connect.
    connect(password_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
    outer->addWidget(connect_, 0, Qt::AlignLeft);
    message_ = new QLabel(page);
    message_->setObjectName(QStringLiteral("messageLabel"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(message_);
    outer->addStretch(1);
    pages_->addWidget(page);
}

void ViewerWindow::buildMenus() {
    QMenu* session = menuBar()->addMenu(tr("&Session"));
    disconnect_ = session->addAction(tr("&Disconnect"), this, &ViewerWindow::disconnectFromHost);
    disconnect_->setEnabled(false);
    session->addAction(tr("&Quit"), this, &QWidget::close);

    QMenu* view = menuBar()->addMenu(tr("&View"));
    actualSize_ = view->addAction(tr("&Actual size (100 %)"));
    actualSize_->setObjectName(QStringLiteral("actualSizeAction"));
    actualSize_->setCheckable(true);
    connect(actualSize_, &QAction::toggled, this, [this](bool actual) {
        // Actual size turns off the scroll area's resizing, so the view can take the picture's
        // size and scroll. Turning it off lets the area fit the view to itself again.
        scroll_->setWidgetResizable(!actual);
        view_->setActualSize(actual);
        if (actual)
            view_->resize(view_->sizeHint());
    });

    displayMenu_ = menuBar()->addMenu(tr("&Display"));
    displayMenu_->setObjectName(QStringLiteral("displayMenu"));
    displayMenu_->setEnabled(false);
    displayGroup_ = new QActionGroup(this);

    qualityMenu_ = menuBar()->addMenu(tr("&Quality"));
    qualityMenu_->setObjectName(QStringLiteral("qualityMenu"));
    qualityMenu_->setEnabled(false);
    qualityGroup_ = new QActionGroup(this);
    const QString levels[] = {tr("&1 Fastest"), tr("&2 Balanced"), tr("&3 Good"), tr("&4 Best")};
    // Each action stores its level, 1 to 4, as data so that onSettings can tick the one the host
    // reports. Choosing a level sends along the current height cap.
    for (int level = 1; level <= 4; ++level) {
        QAction* action = qualityMenu_->addAction(levels[level - 1]);
        action->setCheckable(true);
        action->setData(level);
        qualityGroup_->addAction(action);
        connect(action, &QAction::triggered, this, [this, level] {
            controller_.requestSettings(static_cast<uint32_t>(level),
                                        static_cast<uint32_t>(heightCap_));
        });
    }
    qualityMenu_->addSeparator();
    QMenu* cap = qualityMenu_->addMenu(tr("&Height cap"));
    capGroup_ = new QActionGroup(this);
    // A cap of 0 means none. Choosing a cap sends along the current quality level, as onSettings
    // last stored it.
    for (const int height : {0, 720, 1080, 1440}) {
        QAction* action = cap->addAction(height == 0 ? tr("None") : tr("%1 lines").arg(height));
        action->setCheckable(true);
        action->setData(height);
        capGroup_->addAction(action);
        connect(action, &QAction::triggered, this, [this, height] {
            controller_.requestSettings(static_cast<uint32_t>(quality_),
                                        static_cast<uint32_t>(height));
        });
    }
}

void ViewerWindow::setPassword(const QString& password) {
    password_->setText(password);
}

void ViewerWindow::connectToHost() {
    ViewerOptions options;
    options.brokerUrl = broker_->text().trimmed().toStdString();
    options.caFile = caFile_->text().trimmed().toStdString();
    options.hostId = hostId_->text().trimmed().toStdString();
    // The password is taken untrimmed, and the field is then cleared.
    options.password = password_->text().toStdString();
    password_->clear();
    // The capability bits are 1 for screen (always), 2 for mouse and keyboard, 4 for clipboard and
    // 8 for files. Screen with clipboard gives 5.
    options.capabilities = 1 | (control_->isChecked() ? 2 : 0) | (clipboard_->isChecked() ? 4 : 0) |
                           (files_->isChecked() ? 8 : 0);
    options.allowLoopback = options_.allowLoopback;
    options.transportMode = options_.transportMode;
    // Without a host ID no session starts, and the reason is shown as a failure.
    if (options.hostId.empty()) {
        showMessage(tr("Enter the host's ID: the person at the host reads it from their window."),
                    true);
        return;
    }
    showMessage(tr("Asking the host…"), false);
    controller_.start(std::move(options));
    wipeString(options.password);
}

void ViewerWindow::disconnectFromHost() {
    controller_.stop();
}

void ViewerWindow::onState(ViewerController::State state) {
    using State = ViewerController::State;
    // Every state from asking to connected counts as busy: the form is locked, and Connect reads
    // Cancel.
    const bool busy = state != State::kIdle && state != State::kEnded;
    for (QWidget* w : std::initializer_list<QWidget*>{broker_, caFile_, hostId_, password_,
                                                      control_, clipboard_, files_})
        w->setEnabled(!busy);
    connect_->setText(busy ? tr("Cancel") : tr("Connect"));
    disconnect_->setEnabled(busy);
    switch (state) {
        case State::kAsking:
            showMessage(tr("Asking the host…"), false);
            break;
        case State::kWaiting:
            showMessage(tr("Waiting for the person at the host to allow the session…"), false);
            break;
        case State::kConnecting:
            showMessage(tr("Allowed. Connecting…"), false);
            break;
        case State::kConnected: {
            // Input reaches the host only if bit 2, mouse and keyboard, was granted. Text input
            // depends on the separate textInput option. Otherwise the view gets an empty sink and
            // only shows the picture.
            const bool control = (controller_.grantedCapabilities() & 2) != 0;
            if (control) {
                view_->setInputSink([this](const InputPacket& p) { controller_.sendInput(p); },
                                    controller_.granted("textInput"));
            } else {
                view_->setInputSink({}, false);
            }
            qualityMenu_->setEnabled(controller_.granted("screenSettings"));
            // The screen page comes forward and takes focus so that keys go to the host at once.
            pages_->setCurrentWidget(scroll_);
            view_->setFocus(Qt::OtherFocusReason);
            statistics_.start();
            updateStatus();
            break;
        }
        case State::kIdle:
        case State::kEnded:
            break;
    }
}

void ViewerWindow::onEnded(const QString& message, bool failure) {
    statistics_.stop();
    // The empty sink clears the view's record of held keys and buttons and stops further input.
    // The form page returns, with the end message in both the status bar and the form.
    view_->setInputSink({}, false);
    displayMenu_->setEnabled(false);
    qualityMenu_->setEnabled(false);
    pages_->setCurrentIndex(0);
    status_->setText(message);
    showMessage(message, failure);
}

void ViewerWindow::onDisplays(const QList<QPair<int, QString>>& displays, int selected) {
    // The menu and its group are rebuilt from the new list on every call, with the host's selected
    // display ticked.
    displayMenu_->clear();
    for (QAction* action : displayGroup_->actions())
        displayGroup_->removeAction(action);
    for (const auto& display : displays) {
        const int index = display.first;
        QAction* action = displayMenu_->addAction(display.second);
        action->setCheckable(true);
        action->setChecked(index == selected);
        displayGroup_->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, index] { controller_.requestDisplay(static_cast<uint32_t>(index)); });
    }
    // Switching is offered only when granted and when there is more than one display to choose
    // from.
    displayMenu_->setEnabled(controller_.granted("displaySwitch") && displays.size() > 1);
}

void ViewerWindow::onSettings(int quality, int heightCap) {
    // The reported settings are stored so that each menu's requests carry the other value. The
    // matching actions are ticked, and a value with no action leaves its group unticked.
    quality_ = quality;
    heightCap_ = heightCap;
    for (QAction* action : qualityGroup_->actions())
        action->setChecked(action->data().toInt() == quality);
    for (QAction* action : capGroup_->actions())
        action->setChecked(action->data().toInt() == heightCap);
}

void ViewerWindow::updateStatus() {
    if (controller_.state() != ViewerController::State::kConnected)
        return;
    const StreamStatistics s = controller_.statistics();
    // Any carrier other than websocket is shown as UDP. A negative round trip, meaning not yet
    // measured, shows as a dash.
    const QString carrier =
        s.carrier == QLatin1String("websocket") ? tr("WebSocket relay") : tr("UDP");
    const QString roundTrip =
        s.roundTripMs < 0 ? QStringLiteral("–") : QString::number(s.roundTripMs, 'f', 1);
    // The frame rate is shown with one decimal and the kbit/s rounded to a whole number, for
    // example "29.6 frames/s · 1200 kbit/s".
    status_->setText(tr("Connected over %1 · round trip %2 ms · %3 frames/s · %4 kbit/s")
                         .arg(carrier, roundTrip)
                         .arg(s.framesPerSecond, 0, 'f', 1)
                         .arg(s.kbitPerSecond, 0, 'f', 0));
}

void ViewerWindow::showMessage(const QString& text, bool failure) {
    message_->setText(text);
    // Failure messages are shown bold in a separate colour, and other messages reset the style
    // sheet.
    message_->setStyleSheet(failure ? QStringLiteral("color: #b00020; font-weight: bold;")
                                    : QString());
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    // Closing the window ends any session in progress before the window closes.
    controller_.stop();
    QMainWindow::closeEvent(event);
}

}  // namespace qb::viewer

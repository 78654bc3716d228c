// quillbeam-viewer's window: a form that asks for a host (broker, its certificate, host ID,
// password, what to ask for), then the host's screen with menus for the display, the quality and
// the height cap, and a status line (carrier, round trip, frames/s, kbit/s). A failure or the
// session's end brings the form back with the reason.
//
// Object names the tests find: brokerField, caFileField, hostIdField, passwordField,
// controlBox, clipboardBox, filesBox, connectButton, messageLabel, screenView, statusLabel,
// displayMenu, qualityMenu, actualSizeAction.
//
// Threading: UI thread.
#pragma once

#include <QActionGroup>
#include <QMainWindow>
#include <QTimer>

#include <string>

#include "viewer_controller.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace qb::viewer {

class ScreenView;

class ViewerWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        QString brokerUrl = QStringLiteral("https://127.0.0.1:47800");
        QString caFile;
        QString hostId;
        bool allowLoopback = false;
        uint32_t transportMode = 4;
    };

    explicit ViewerWindow(Options options, QWidget* parent = nullptr);
    ~ViewerWindow() override;

    // Fills the password field (wiped with the field when the session starts).
    void setPassword(const QString& password);
    // Presses Connect.
    void connectToHost();
    void disconnectFromHost();

    ViewerController& controller() { return controller_; }
    ScreenView& screenView() { return *view_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    void buildMenus();
    void onState(ViewerController::State state);
    void onEnded(const QString& message, bool failure);
    void onDisplays(const QList<QPair<int, QString>>& displays, int selected);
    void onSettings(int quality, int heightCap);
    void updateStatus();
    void showMessage(const QString& text, bool failure);

    Options options_;
    ViewerController controller_;
    QStackedWidget* pages_ = nullptr;
    QLineEdit* broker_ = nullptr;
    QLineEdit* caFile_ = nullptr;
    QLineEdit* hostId_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* control_ = nullptr;
    QCheckBox* clipboard_ = nullptr;
    QCheckBox* files_ = nullptr;
    QPushButton* connect_ = nullptr;
    QLabel* message_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    ScreenView* view_ = nullptr;
    QLabel* status_ = nullptr;
    QMenu* displayMenu_ = nullptr;
    QMenu* qualityMenu_ = nullptr;
    QActionGroup* displayGroup_ = nullptr;
    QActionGroup* qualityGroup_ = nullptr;
    QActionGroup* capGroup_ = nullptr;
    QAction* actualSize_ = nullptr;
    QAction* disconnect_ = nullptr;
    QTimer statistics_;
    int quality_ = 3;
    int heightCap_ = 0;
};

}  // namespace qb::viewer

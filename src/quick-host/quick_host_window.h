// The quick-support window: shows the host's ID and password and a status line, starts and stops
// sharing, answers a viewer's request and stops remote control. It drives the host only through
// the control interface (quillbeam/host.h) and learns its state by polling every 250 ms and right
// after every command: status, then up to 256 diagnostic events, then the credentials.
//
// Geometry is given in 96-DPI pixels; Qt scales the whole window by the screen's device pixel
// ratio, and fonts are sized in pixels so they scale with it.
//
// Threading: the window's (GUI) thread only; the host runs on its own threads behind the handle.
// Child widgets carry object names ("startButton", "idField", "status", ...) for tests and
// accessibility tools.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

#include "host_view.h"
#include "quillbeam/host.h"
#include "startup.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace qb::quick {

class RoundedButton;

class QuickHostWindow : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::string brokerAddress;  // for creating a host again if the window has none
        std::string languageFile;   // where the language choice is stored; empty: not storable
        ShowMessage showMessage;
    };

    // Takes ownership of `handle` (0: the window creates its host on the first start).
    QuickHostWindow(uint64_t handle, Options options, QWidget* parent = nullptr);
    // Destroys the host, which waits for its threads.
    ~QuickHostWindow() override;
    QuickHostWindow(const QuickHostWindow&) = delete;
    QuickHostWindow& operator=(const QuickHostWindow&) = delete;

    // Reads the host's state and updates every text and button.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void createControls();
    void applyLanguage(bool english);
    void startSharing();
    void stopSharing();
    void decide(bool approve);
    void stopRemoteControl();
    void languageChosen(int index);
    void drainEvents();
    void showCredentials();
    void keepInsideWorkArea();

    uint64_t handle_;
    Options options_;
    HostStatus status_{};  // as last read
    FailureReport failures_;
    QTimer* timer_ = nullptr;
    bool watchingScreens_ = false;

    QLabel* title_ = nullptr;
    QComboBox* language_ = nullptr;
    QLabel* info_ = nullptr;
    QLabel* idLabel_ = nullptr;
    QLineEdit* idField_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLabel* statusText_ = nullptr;
    RoundedButton* start_ = nullptr;
    RoundedButton* stop_ = nullptr;
    RoundedButton* allow_ = nullptr;
    RoundedButton* deny_ = nullptr;
    RoundedButton* stopControl_ = nullptr;
    QLabel* version_ = nullptr;
};

}  // namespace qb::quick

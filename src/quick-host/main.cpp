// quillbeam-quick-host: the quick-support window. Usage: quillbeam-quick-host [--broker URL]
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "language_choice.h"
#include "quick_host_window.h"
#include "startup.h"
#include "translation.h"

namespace {

bool hasValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// SIGINT, SIGTERM and SIGHUP close the window like its close button, so that sharing stops and
// the host gives its registration back before the program ends. The handler only writes a byte
// that the event loop reads.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

void closeOnSignals(QWidget& window) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qb::quick;
    // The command line belongs to the program alone: Qt sees only the program name, so that every
    // argument is checked below and none is taken as a Qt option.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!hasValue("QT_QPA_PLATFORM") && !hasValue("DISPLAY") && !hasValue("WAYLAND_DISPLAY")) {
        std::fputs(
            "quillbeam-quick-host: no display (DISPLAY is not set); under Xvfb run "
            "`xvfb-run -a quillbeam-quick-host`\n",
            stderr);
        return 1;
    }
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    // Qt gives up with a fatal message when it cannot reach the display: the window cannot be
    // made, which ends the program with exit code 1 rather than a crash.
    const QtMessageHandler previousHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
            // Without XDG_RUNTIME_DIR Qt makes a private runtime folder of its own, which is all
            // this program needs of it: nothing worth a line on every start.
            if (type != QtFatalMsg &&
                message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
                return;
            std::fprintf(stderr, "quillbeam-quick-host: %s\n", qPrintable(message));
            if (type == QtFatalMsg)
                std::_Exit(1);
        });
    QApplication application(qtArgc, qtArgv);
    qInstallMessageHandler(previousHandler);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }

    // Chosen before the command line is checked, so that its message boxes speak the user's
    // language too.
    const Environment environment = processEnvironment();
    const std::string languageFile = languageFilePath(environment);
    setEnglish(chooseInitialLanguage(environment, languageFile));

    // Also on stderr: a program started from a terminal or a script says why it stopped there too,
    // not only in a box that waits for a click.
    const ShowMessage showMessage = [](const QString& caption, const QString& text) {
        std::fprintf(stderr, "quillbeam-quick-host: %s\n", qPrintable(text));
        QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
        box.exec();
    };
    const Startup startup = createHostFromArguments(arguments, showMessage);
    if (startup.exitCode != 0)
        return startup.exitCode;

    QuickHostWindow window(startup.handle, {startup.brokerAddress, languageFile, showMessage});
    window.show();
    closeOnSignals(window);
    QApplication::exec();
    return 0;
}

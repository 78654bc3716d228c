// quillbeam-viewer: the operator's window. Asks the broker for a session with a host by its ID
// and password, shows the host's screen and forwards mouse and keyboard.
//
// usage: quillbeam-viewer [--broker URL] [--ca-file PEM] [--host-id ID] [--password TEXT]
//                         [--connect]
#include <QApplication>
#include <QCommandLineParser>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/secret.h"
#include "viewer_window.h"

int main(int argc, char** argv) {
    // The password is taken from the argument list before Qt copies it, and wiped there.
    QString password = qEnvironmentVariable("QB_VIEWER_PASSWORD");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            password = QString::fromLocal8Bit(argv[i + 1]);
            qb::wipeBytes(argv[i + 1], std::strlen(argv[i + 1]));
        }
    }
    const QtMessageHandler previousHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
            // Without XDG_RUNTIME_DIR Qt makes a private runtime folder of its own, which is all
            // this program needs of it: nothing worth a line on every start.
            if (type != QtFatalMsg &&
                message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
                return;
            std::fprintf(stderr, "quillbeam-viewer: %s\n", qPrintable(message));
            if (type == QtFatalMsg)
                std::_Exit(1);
        });
    QApplication app(argc, argv);
    qInstallMessageHandler(previousHandler);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setApplicationName(QStringLiteral("quillbeam-viewer"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quillbeam's viewer window"));
    parser.addHelpOption();
    const QCommandLineOption broker(QStringLiteral("broker"),
                                    QStringLiteral("The broker's address (default "
                                                   "$QUILLBEAM_BROKER_URL, else "
                                                   "https://127.0.0.1:47800)."),
                                    QStringLiteral("URL"));
    const QCommandLineOption caFile(
        QStringLiteral("ca-file"),
        QStringLiteral("The broker's certificate (default $QUILLBEAM_BROKER_CA_FILE)."),
        QStringLiteral("PEM"));
    const QCommandLineOption hostId(QStringLiteral("host-id"), QStringLiteral("The host's ID."),
                                    QStringLiteral("ID"));
    const QCommandLineOption passwordOption(
        QStringLiteral("password"),
        QStringLiteral("The host's password (default $QB_VIEWER_PASSWORD)."),
        QStringLiteral("TEXT"));
    const QCommandLineOption connectNow(QStringLiteral("connect"),
                                        QStringLiteral("Connect at once."));
    parser.addOptions({broker, caFile, hostId, passwordOption, connectNow});
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "quillbeam-viewer: %s (see --help)\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    qb::viewer::ViewerWindow::Options options;
    if (parser.isSet(broker))
        options.brokerUrl = parser.value(broker);
    else if (qEnvironmentVariableIsSet("QUILLBEAM_BROKER_URL"))
        options.brokerUrl = qEnvironmentVariable("QUILLBEAM_BROKER_URL");
    options.caFile = parser.isSet(caFile) ? parser.value(caFile)
                                          : qEnvironmentVariable("QUILLBEAM_BROKER_CA_FILE");
    options.hostId = parser.value(hostId);
    options.allowLoopback = qEnvironmentVariable("QUILLBEAM_ALLOW_LOOPBACK") == QLatin1String("1");
    qb::viewer::ViewerWindow window(options);
    window.setPassword(password);
    password.fill(u'\0');
    window.show();
    if (parser.isSet(connectNow))
        window.connectToHost();
    return QApplication::exec();
}

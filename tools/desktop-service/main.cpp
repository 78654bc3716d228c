// qb-desktop-service: see desktop_service.h and README.md.
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "desktop_service.h"

namespace {
// The flag is atomic so the signal handler's store reaches the service threads, which check it at
// least every 100 ms.
std::atomic<bool> stopFlag{false};
void onSignal(int) {
    stopFlag.store(true);
}
}  // namespace

int main(int argc, char** argv) {
    qb::desktop_service::ServiceOptions options;
    try {
        options = qb::desktop_service::parseOptions(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qb-desktop-service: %s\n", e.what());
        std::fprintf(stderr,
                     "usage: qb-desktop-service --client-program PATH [--client-program PATH]...\n"
                     "       [--socket-dir DIR] [--display :N] [--xauthority FILE]\n"
                     "       [--secure-attention lock|none|/absolute/program]\n");
        // Exit code 2 marks a command-line error, apart from runService's 0 and 1.
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Ignored so a write to a peer that closed returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    return qb::desktop_service::runService(options, stopFlag);
}

// qb-viewer: the reference viewer on the command line. Asks the broker for a session with a host,
// connects, and reports the host's screen stream as JSON lines on stdout; the picture goes to PNG
// snapshots. A failure ends the program with one line on stderr and a status naming its kind.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/secret.h"
#include "viewer_session.h"

namespace {

using qb::viewer::EventKind;
using qb::viewer::FailureKind;
using qb::viewer::ViewerEvent;
using qb::viewer::ViewerFailure;
using qb::viewer::ViewerOptions;
using qb::viewer::ViewerSession;

constexpr int kUsageStatus = 2;

constexpr const char* kUsage = R"(usage: qb-viewer --host-id ID [options]

Asks the broker for a session with the host, waits for the host's approval, connects and follows
the host's screen. Every event is one JSON line on stdout.

  --broker URL           broker address (default https://127.0.0.1:47800)
  --ca-file PEM          trust anchors for https (default $QUILLBEAM_BROKER_CA_FILE)
  --host-id ID           the host's ID, e.g. 123-456-789
  --password TEXT        the host's password (default $QB_VIEWER_PASSWORD)
  --capabilities N       1..31: 1 view, 2 control, 4 clipboard, 8 files, 16 tunnels (default 1)
  --transport-mode N     4 relay over UDP (default), 1 relay over a WebSocket
  --snapshot PATH        rewrite PATH with the picture after each frame packet
  --snapshot-dir DIR     write DIR/frame-<sequence>.png after each frame packet
  --frames N             exit once N frame packets arrived (and requests were answered)
  --duration SECONDS     exit after this long
  --quality N            ask for quality level 1..4 after the first frame
  --height-cap H         ask for a height cap of 0, 720, 1080 or 1440 after the first frame
  --switch-display N     ask to show display N (0..15) once the display list arrived
  --generation G         4: the tile stream only (the default); 5: offer and accept the adaptive
                         stream (the tile stream stays the fallback)
  --help                 this text

Exit status: 0 done, 1 failed, 2 bad usage, 3 denied or expired, 4 broker refused or unreachable,
5 transport failed, 6 bad packet from the host, 7 cancelled before connecting.
)";

struct UsageError {
    std::string message;
};

uint64_t number(std::string_view name, const std::string& text, uint64_t low, uint64_t high) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError{std::string(name) + " needs a number"};
    const uint64_t value = std::stoull(text);
    if (value < low || value > high) {
        throw UsageError{std::string(name) + " must be " + std::to_string(low) + " to " +
                         std::to_string(high)};
    }
    return value;
}

struct Settings {
    ViewerOptions options;
    std::optional<uint64_t> frames;
    std::optional<double> durationSeconds;
    bool help = false;
};

Settings parse(int argc, char** argv) {
    Settings s;
    if (const char* ca = std::getenv("QUILLBEAM_BROKER_CA_FILE"))
        s.options.caFile = ca;
    bool passwordGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (arg == "--help" || arg == "-h") {
            s.help = true;
            continue;
        }
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                throw UsageError{arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--broker") {
            s.options.brokerUrl = value();
        } else if (arg == "--ca-file") {
            s.options.caFile = value();
        } else if (arg == "--host-id") {
            s.options.hostId = value();
        } else if (arg == "--password") {
            s.options.password = value();
            passwordGiven = true;
            // Keep the password out of the process list from here on.
            char* raw = inlineValue ? std::strchr(argv[i], '=') + 1 : argv[i];
            qb::wipeBytes(raw, std::strlen(raw));
        } else if (arg == "--capabilities") {
            s.options.capabilities = static_cast<uint32_t>(number(arg, value(), 1, 31));
        } else if (arg == "--transport-mode") {
            s.options.transportMode = static_cast<uint32_t>(number(arg, value(), 0, 11));
        } else if (arg == "--snapshot") {
            s.options.snapshotPath = value();
        } else if (arg == "--snapshot-dir") {
            s.options.snapshotDir = value();
        } else if (arg == "--frames") {
            s.frames = number(arg, value(), 1, 1'000'000'000);
        } else if (arg == "--duration") {
            const std::string text = value();
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e7)
                throw UsageError{"--duration needs a positive number of seconds"};
            s.durationSeconds = seconds;
        } else if (arg == "--quality") {
            s.options.quality = static_cast<uint32_t>(number(arg, value(), 1, 4));
        } else if (arg == "--height-cap") {
            const uint64_t cap = number(arg, value(), 0, 1440);
            if (cap != 0 && cap != 720 && cap != 1080 && cap != 1440)
                throw UsageError{"--height-cap must be 0, 720, 1080 or 1440"};
            s.options.heightCap = static_cast<uint32_t>(cap);
        } else if (arg == "--switch-display") {
            s.options.switchDisplay = static_cast<uint32_t>(number(arg, value(), 0, 15));
        } else if (arg == "--generation") {
            const uint64_t generation = number(arg, value(), 4, 5);
            s.options.generation = static_cast<uint32_t>(generation);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    if (s.help)
        return s;
    if (s.options.hostId.empty())
        throw UsageError{"--host-id is required"};
    if (!passwordGiven) {
        if (const char* password = std::getenv("QB_VIEWER_PASSWORD"))
            s.options.password = password;
    }
    if (!s.options.snapshotDir.empty()) {
        struct stat info {};
        if (::stat(s.options.snapshotDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw UsageError{"--snapshot-dir " + s.options.snapshotDir + " is not a directory"};
    }
    return s;
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Stops the session on SIGINT or SIGTERM; SIGUSR1 ends the watcher itself.
class SignalWatcher {
public:
    explicit SignalWatcher(ViewerSession& session)
        : thread_([&session] {
              sigset_t set = watched();
              while (true) {
                  int signal = 0;
                  if (sigwait(&set, &signal) != 0 || signal == SIGUSR1)
                      return;
                  session.close();
              }
          }) {}
    ~SignalWatcher() { pthread_kill(thread_.native_handle(), SIGUSR1); }

    // Called before any thread starts, so every thread inherits the mask.
    static void block() {
        sigset_t set = watched();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

private:
    static sigset_t watched() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        return set;
    }

    std::jthread thread_;
};

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "qb-viewer: %s\n", message.c_str());
    return status;
}

int runViewer(Settings& settings) {
    const ViewerOptions& o = settings.options;
    const bool wantSettings = o.quality.has_value() || o.heightCap.has_value();
    const bool wantSwitch = o.switchDisplay.has_value();
    ViewerSession session(std::move(settings.options), [](const ViewerEvent& event) {
        printLine(event.json());
        if (event.kind == EventKind::kWaiting)
            std::fprintf(stderr, "qb-viewer: waiting for approval\n");
    });
    SignalWatcher watcher(session);

    session.requestAccess();
    session.connect();

    uint64_t frames = 0;
    bool settingsAnswered = !wantSettings;
    bool switchAnswered = !wantSwitch;
    bool switchRefused = false;
    const auto done = [&] {
        return settings.frames && frames >= *settings.frames && settingsAnswered && switchAnswered;
    };
    std::optional<std::chrono::milliseconds> duration;
    if (settings.durationSeconds)
        duration =
            std::chrono::milliseconds(static_cast<int64_t>(*settings.durationSeconds * 1000));
    const ViewerSession::End end = session.run(
        [&](const ViewerEvent& event) {
            switch (event.kind) {
                case EventKind::kFrame:
                    ++frames;
                    break;
                case EventKind::kScreenSettings:
                    settingsAnswered = settingsAnswered || event.settings.request != 0;
                    break;
                case EventKind::kDisplaySwitchDone:
                    switchAnswered = true;
                    break;
                case EventKind::kDisplaySwitchRefused:
                    switchAnswered = true;
                    switchRefused = true;
                    break;
                default:
                    break;
            }
            return !done();
        },
        duration);

    if (switchRefused)
        return fail("the host refused the display switch", 1);
    if (settings.frames && !done()) {
        const std::string got =
            std::to_string(frames) + " of " + std::to_string(*settings.frames) + " frame packets";
        if (end == ViewerSession::End::kClosed)
            return fail("the host ended the session after " + got, 1);
        if (end == ViewerSession::End::kDurationElapsed) {
            return fail(frames >= *settings.frames ? "requests unanswered within the duration"
                                                   : "only " + got + " within the duration",
                        1);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "qb-viewer: %s (see --help)\n", e.message.c_str());
        return kUsageStatus;
    }
    if (settings.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    SignalWatcher::block();
    try {
        return runViewer(settings);
    } catch (const ViewerFailure& e) {
        return fail(e.what(), static_cast<int>(e.kind));
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}

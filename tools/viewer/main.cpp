// qb-viewer: the reference viewer on the command line. Asks the broker for a session with a host,
// connects, and reports the host's screen stream as JSON lines on stdout; the picture goes to PNG
// snapshots. A failure ends the program with one line on stderr and a status naming its kind.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/secret.h"
#include "data/data_frame.h"
#include "data_requests.h"
#include "direct/direct_client.h"
#include "file_transfer.h"
#include "input_script.h"
#include "viewer_clipboard.h"
#include "viewer_session.h"
#include "viewer_tunnel.h"

namespace {

using qb::viewer::EventKind;
using qb::viewer::FailureKind;
using qb::viewer::ViewerEvent;
using qb::viewer::ViewerFailure;
using qb::viewer::ViewerOptions;
using qb::viewer::ViewerSession;

// The status for bad usage, returned only by main when parse throws a UsageError.
constexpr int kUsageStatus = 2;

// Printed unchanged by --help; its input-script part has to match what parseInputScript accepts.
constexpr const char* kUsage = R"(usage: qb-viewer --host-id ID [options] [COMMAND ARGUMENTS]

Asks the broker for a session with the host, waits for the host's approval, connects and follows
the host's screen. Every event is one JSON line on stdout.

With a command, the session asks the host's file manager or system information once and ends
with the answer (a "data" event); a refusal ends with its text on stderr and status 1. Commands
ask for view and files (9) unless --capabilities is given; only the session's own and the data
events are printed:
  ls [PATH]              list a folder (no PATH: the drives); --offset N, --page-size N,
                         --sort name|length|time, --descending
  mkdir PATH             create a folder and its missing parents
  rename SOURCE TARGET   move or rename (never over an existing target)
  rm PATH                delete a file or a folder tree
  info                   the host's system information
  search                 the other hosts the host finds on its private networks (a search
                         takes up to 35 s; the answer is awaited 60 s unless --timeout says)
  discover               (with --direct, without --host-id) ask the password-less host at that
                         address for its ID, computer name, version and certificate hash
  clip-get               wait for the host's next clipboard text and print it
  clip-set TEXT          put TEXT on the host's clipboard
  clip-offer FILE...     offer files and folders to the host's clipboard and serve their bytes
  clip-fetch DIR         wait for the host's next file offer and fetch its files into DIR
                         (clip-set and clip-offer keep the session until the host's clipboard
                         changes, the host ends it or --duration passes; the clipboard commands
                         ask for view, clipboard and files, 13)
  upload LOCAL FOLDER    send a local file or folder into the host's FOLDER
  download PATH FOLDER   fetch the host's file or folder PATH into the local FOLDER
                         (both: --conflict fail|skip|replace|keep, default fail; a progress
                         line on stderr; SHA-256 checked by the receiving side)

  --broker URL           broker address (default https://127.0.0.1:47800)
  --ca-file PEM          trust anchors for https (default $QUILLBEAM_BROKER_CA_FILE)
  --host-id ID           the host's ID, e.g. 123-456-789
  --direct ADDR[:PORT]   a password-less host's direct listener (numeric IPv4, port 52755):
                         the viewer discovers the host there, asks with the discovery proof and
                         runs the session over one TLS connection per channel (no --tunnel)
  --password TEXT        the host's password (default $QB_VIEWER_PASSWORD)
  --capabilities N       1..31: 1 view, 2 control, 4 clipboard, 8 files, 16 tunnels (default 1)
  --transport-mode N     0 race direct and relay, 1 relay over a WebSocket, 2 direct TCP,
                         3 direct UDP, 4 relay over UDP (default), 6 direct TCP or UDP,
                         8 direct TCP, 10 direct with the ordered UDP bridge; 7, 9 and 11 are
                         6, 8 and 10 falling back to the WebSocket relay
  --allow-loopback       offer loopback addresses as direct candidates (also
                         $QUILLBEAM_ALLOW_LOOPBACK=1)
  --snapshot PATH        rewrite PATH with the picture after each frame packet
  --snapshot-dir DIR     write DIR/frame-<sequence>.png after each frame packet
  --frames N             exit once N frame packets arrived (and requests were answered)
  --duration SECONDS     exit after this long (the wait for approval included)
  --quality N            ask for quality level 1..4 after the first frame
  --height-cap H         ask for a height cap of 0, 720, 1080 or 1440 after the first frame
  --switch-display N     ask to show display N (0..15) once the display list arrived
  --input SCRIPT         send the script's input once the first frame arrived (needs control,
                         --capabilities 3); without --frames or --duration, exit once the host
                         has all of it
  --timeout SECONDS      give up waiting for a command's answer after this long (default 30,
                         search 60)
  --generation G         4: the tile stream only (the default); 5: offer and accept the adaptive
                         stream (the tile stream stays the fallback)
  --tunnel LOCAL:HOST    a tunnels-only session (capabilities 16): listen on 127.0.0.1:LOCAL
                         and forward every connection to the host's 127.0.0.1:HOST; prints the
                         tunnel's state and byte counts every 5 s and when it changes
  --help                 this text

Exit status: 0 done, 1 failed, 2 bad usage, 3 denied or expired, 4 broker refused or unreachable,
5 transport failed, 6 bad packet from the host, 7 cancelled before connecting.

Input scripts: statements end with ";" or a line break, "#" comments to the end of the line.
  move X Y           pointer to (X, Y), fractions of the shown display from 0 to 1
  click BUTTON       press and release at the pointer: left, right, middle, x1, x2
  down BUTTON        press only (up BUTTON releases)
  wheel DELTA        -1200..1200 without 0; 120 is one notch away from the user
  key KEY [ext|noext]  press and release (keydown, keyup: one half); KEY is VK_RETURN, VK_A,
                     VK_F5, ... or a code 1..254; "ext" sets the extended flag (VK_RETURN ext is
                     keypad Enter), arrows and the other navigation keys have it by default
  type "TEXT"        each character as text (\" and \\ escape)
  hold MOD... CMD    modifiers (shift, ctrl, alt, win or keys) held around one command
  wait MS            pause 0..60000 ms
Example: move 0.5 0.5; click left; wheel -120; key VK_RETURN; type "Grüße"; hold ctrl key VK_C
)";

// Not derived from std::exception: main catches it only around parse, adds "(see --help)" and
// exits with kUsageStatus.
struct UsageError {
    std::string message;
};

// Only plain decimal digits are accepted, so a sign, a space or "0x10" fails. At most 19 digits
// keeps stoull inside uint64_t. Example: "32" with the range 1..31 throws "must be 1 to 31".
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

// The end pointer rejects trailing text ("5s" fails). !(value > 0) also rejects NaN, and the 1e7
// bound rejects infinity. "1.5" gives 1.5 seconds.
double seconds(std::string_view name, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 1e7)
        throw UsageError{std::string(name) + " needs a positive number of seconds"};
    return value;
}

// Everything parse reads. options is moved into the ViewerSession by the run function, so fields
// needed afterwards are read before that move.
struct Settings {
    ViewerOptions options;
    // Unset: no frame count ends the screen session.
    std::optional<uint64_t> frames;
    std::optional<double> durationSeconds;
    // Sent once, after the first frame arrives; it may only be non-empty when control (bit 2) is
    // among the capabilities.
    std::vector<qb::viewer::InputStep> input;
    bool help = false;
    // A data command and its arguments (empty: follow the screen).
    std::string command;
    std::vector<std::string> arguments;
    qb::viewer::ListOptions list;
    // The index into fail, skip, replace, keep, so 0..3.
    uint32_t conflictPolicy = 0;
    // Remembers that --timeout was given, so the default of 60 for search does not override it.
    std::optional<double> timeoutGiven;
    double timeoutSeconds = 30;
    // --tunnel: the local port to listen on (0: any) and the host's port.
    std::optional<std::pair<uint16_t, uint16_t>> tunnel;
};

// Reads the environment first so that options given later on the command line override it. The
// password variable is read only after the loop, and only when --password is absent. Cross-option
// checks run after every argument has been read.
Settings parse(int argc, char** argv) {
    Settings s;
    if (const char* ca = std::getenv("QUILLBEAM_BROKER_CA_FILE"))
        s.options.caFile = ca;
    if (const char* loopback = std::getenv("QUILLBEAM_ALLOW_LOOPBACK"))
        s.options.allowLoopback = std::string_view(loopback) == "1";
    bool passwordGiven = false;
    bool capabilitiesGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Any argument not starting with "-" is positional: the first is the command, every later
        // one an argument.
        if (arg.rfind("-", 0) != 0) {
            if (s.command.empty())
                s.command = arg;
            else
                s.arguments.push_back(arg);
            continue;
        }
        std::optional<std::string> inlineValue;
        // Only "--name=value" is split; the value after "=" may be empty, as in "--broker=".
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Parsing goes on after --help, so an unknown option still fails, but the checks after the
        // loop are skipped.
        if (arg == "--help" || arg == "-h") {
            s.help = true;
            continue;
        }
        // Takes the inline value, or else consumes the next argument and advances i past it.
        // "--frames 3" reads "3", and a missing value throws.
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
        } else if (arg == "--direct") {
            // ADDRESS or ADDRESS:PORT of a password-less host's direct listener.
            const std::string direct = value();
            // The part before the first colon is the address. Without a colon, directPort keeps
            // its default.
            const size_t colon = direct.find(':');
            s.options.directAddress = direct.substr(0, colon);
            if (colon != std::string::npos) {
                s.options.directPort = static_cast<uint16_t>(
                    number("--direct PORT", direct.substr(colon + 1), 1, 65535));
            }
        } else if (arg == "--password") {
            s.options.password = value();
            passwordGiven = true;
            // Keep the password out of the process list from here on.
            char* raw = inlineValue ? std::strchr(argv[i], '=') + 1 : argv[i];
            qb::wipeBytes(raw, std::strlen(raw));
        } else if (arg == "--capabilities") {
            // A bitmask from 1 to 31; the usage text gives the meaning of each bit.
            s.options.capabilities = static_cast<uint32_t>(number(arg, value(), 1, 31));
            capabilitiesGiven = true;
        } else if (arg == "--transport-mode") {
            s.options.transportMode = static_cast<uint32_t>(number(arg, value(), 0, 11));
        } else if (arg == "--allow-loopback") {
            s.options.allowLoopback = true;
        } else if (arg == "--snapshot") {
            s.options.snapshotPath = value();
        } else if (arg == "--snapshot-dir") {
            s.options.snapshotDir = value();
        } else if (arg == "--frames") {
            s.frames = number(arg, value(), 1, 1'000'000'000);
        } else if (arg == "--duration") {
            s.durationSeconds = seconds(arg, value());
        } else if (arg == "--timeout") {
            s.timeoutGiven = seconds(arg, value());
            s.timeoutSeconds = *s.timeoutGiven;
        } else if (arg == "--offset") {
            s.list.offset = static_cast<int64_t>(number(arg, value(), 0, 1'000'000'000));
        } else if (arg == "--page-size") {
            s.list.pageSize = static_cast<int64_t>(number(arg, value(), 1, 500));
        } else if (arg == "--sort") {
            const std::string column = value();
            if (column == "name")
                s.list.sortColumn = 0;
            else if (column == "length")
                s.list.sortColumn = 1;
            else if (column == "time")
                s.list.sortColumn = 2;
            else
                throw UsageError{"--sort must be name, length or time"};
        } else if (arg == "--conflict") {
            // The position of the matched name is the policy number, so "replace" gives 2.
            static constexpr const char* kPolicies[] = {"fail", "skip", "replace", "keep"};
            const std::string policy = value();
            const auto found = std::find(std::begin(kPolicies), std::end(kPolicies), policy);
            if (found == std::end(kPolicies))
                throw UsageError{"--conflict must be fail, skip, replace or keep"};
            s.conflictPolicy = static_cast<uint32_t>(found - std::begin(kPolicies));
        } else if (arg == "--descending") {
            s.list.descending = true;
        } else if (arg == "--quality") {
            s.options.quality = static_cast<uint32_t>(number(arg, value(), 1, 4));
        } else if (arg == "--height-cap") {
            // The range check comes first, then the exact set, so "900" passes number but is
            // rejected here.
            const uint64_t cap = number(arg, value(), 0, 1440);
            if (cap != 0 && cap != 720 && cap != 1080 && cap != 1440)
                throw UsageError{"--height-cap must be 0, 720, 1080 or 1440"};
            s.options.heightCap = static_cast<uint32_t>(cap);
        } else if (arg == "--input") {
            try {
                // A script error becomes a usage error (status 2) and keeps the parser's line and
                // column text.
                s.input = qb::viewer::parseInputScript(value());
            } catch (const qb::viewer::InputScriptError& e) {
                throw UsageError{e.what()};
            }
        } else if (arg == "--switch-display") {
            s.options.switchDisplay = static_cast<uint32_t>(number(arg, value(), 0, 15));
        } else if (arg == "--tunnel") {
            const std::string ports = value();
            const size_t colon = ports.find(':');
            if (colon == std::string::npos)
                throw UsageError{"--tunnel needs LOCALPORT:HOSTPORT"};
            // A local port of 0 is allowed (any port), while the host port must be 1..65535. Only
            // the first colon splits the two.
            s.tunnel.emplace(static_cast<uint16_t>(
                                 number("--tunnel LOCALPORT", ports.substr(0, colon), 0, 65535)),
                             static_cast<uint16_t>(
                                 number("--tunnel HOSTPORT", ports.substr(colon + 1), 1, 65535)));
        } else if (arg == "--generation") {
            const uint64_t generation = number(arg, value(), 4, 5);
            s.options.generation = static_cast<uint32_t>(generation);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    // Returning here lets --help work without --host-id or any other required option.
    if (s.help)
        return s;
    // discover returns before the host ID check and before the password variable is read.
    if (s.command == "discover") {
        if (s.options.directAddress.empty() || !s.arguments.empty())
            throw UsageError{"discover needs --direct ADDRESS[:PORT] and no arguments"};
        return s;
    }
    // Checked before the host ID, so this combination reports its own reason.
    if (!s.options.directAddress.empty() && s.tunnel) {
        throw UsageError{"--tunnel cannot go over --direct: the direct listener's channels serve "
                         "only sessions with view, and a tunnel needs a tunnels-only session"};
    }
    if (s.options.hostId.empty())
        throw UsageError{"--host-id is required"};
    // A tunnel forces capabilities 16. An explicit --capabilities with any other value is rejected
    // rather than silently replaced.
    if (s.tunnel) {
        if (capabilitiesGiven && s.options.capabilities != 16)
            throw UsageError{"--tunnel needs --capabilities 16 (a tunnels-only session)"};
        if (!s.command.empty() || !s.input.empty())
            throw UsageError{"--tunnel takes no command and no --input"};
        s.options.capabilities = 16;
    }
    // This runs before a command's default capabilities are filled in, so a command with --input
    // needs an explicit --capabilities that includes 2.
    if (!s.input.empty() && (s.options.capabilities & 2) == 0)
        throw UsageError{"--input needs control in --capabilities (for example 3)"};
    // A search may take its whole 35 s budget before the host answers.
    if (s.command == "search" && !s.timeoutGiven)
        s.timeoutSeconds = 60;
    // Each command's allowed argument count. Example: rename with one argument throws "rename
    // takes 2 arguments"; ls with two throws "ls takes 0 or 1 arguments".
    if (!s.command.empty()) {
        struct Shape {
            const char* name;
            size_t least;
            size_t most;
        } static constexpr kShapes[] = {
            {"ls", 0, 1},       {"mkdir", 1, 1},          {"rename", 2, 2},
            {"rm", 1, 1},       {"info", 0, 0},           {"clip-get", 0, 0},
            {"clip-set", 1, 1}, {"clip-offer", 1, 10000}, {"clip-fetch", 1, 1},
            {"upload", 2, 2},   {"download", 2, 2},       {"search", 0, 0}};
        const Shape* shape = nullptr;
        for (const Shape& candidate : kShapes) {
            if (s.command == candidate.name)
                shape = &candidate;
        }
        if (shape == nullptr)
            throw UsageError{"unknown command " + s.command};
        if (s.arguments.size() < shape->least || s.arguments.size() > shape->most)
            throw UsageError{s.command + " takes " + std::to_string(shape->least) +
                             (shape->most != shape->least ? " or " + std::to_string(shape->most)
                                                          : std::string()) +
                             " arguments"};
        // A host serves files only within a session that also views the screen.
        if (!capabilitiesGiven)
            s.options.capabilities = s.command.rfind("clip-", 0) == 0 ? 13 : 9;
    } else if (!s.arguments.empty()) {
        // Without a command, any positional argument is an error.
        throw UsageError{"unexpected argument " + s.arguments.front()};
    }
    // The environment password applies only when no --password was given.
    if (!passwordGiven) {
        if (const char* password = std::getenv("QB_VIEWER_PASSWORD"))
            s.options.password = password;
    }
    // A missing or non-directory snapshot directory fails here, as usage, before any connection.
    // --snapshot is not checked.
    if (!s.options.snapshotDir.empty()) {
        struct stat info {};
        if (::stat(s.options.snapshotDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw UsageError{"--snapshot-dir " + s.options.snapshotDir + " is not a directory"};
    }
    return s;
}

// Each line is flushed at once, so a reader of stdout sees every event as it happens.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Stops the session on SIGINT or SIGTERM; SIGUSR1 ends the watcher itself.
class SignalWatcher {
public:
    // The thread receives the signals blocked by block() through sigwait. SIGINT and SIGTERM close
    // the session and keep waiting, so a second signal closes it again; SIGUSR1 or a sigwait error
    // ends the thread. The session is captured by reference, so each run function declares the
    // watcher after its session, which destroys the watcher first.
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
    // SIGUSR1 goes to the watcher thread itself, which ends its loop; the jthread destructor then
    // joins it.
    ~SignalWatcher() { pthread_kill(thread_.native_handle(), SIGUSR1); }

    // Called before any thread starts, so every thread inherits the mask.
    static void block() {
        // The mask is inherited by threads created later, which is why main calls this before
        // runViewer. From then on these signals no longer end the process by default and reach
        // only sigwait.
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

// Ends the program's output with the failure: an "error" line on stdout, the reason on stderr.
int fail(const std::string& message, int status) {
    printLine(qb::JsonWriter()
                  .str("event", "error")
                  .num("unixMs", qb::unixMillisNow())
                  .num("code", status)
                  .str("message", message)
                  .done());
    std::fprintf(stderr, "qb-viewer: %s\n", message.c_str());
    return status;
}

// A clipboard command on a connected session.
int runClipboardCommand(const Settings& settings, ViewerSession& session,
                        qb::viewer::DataRequests& requests) {
    // --duration, when given, replaces --timeout as the wait limit. Example: --timeout 2.5 gives
    // 2500 ms.
    qb::viewer::ViewerClipboard clipboard(session, requests);
    const std::vector<std::string>& a = settings.arguments;
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(
        (settings.durationSeconds ? *settings.durationSeconds : settings.timeoutSeconds) * 1000));
    clipboard.announceFiles();
    if (settings.command == "clip-set" || settings.command == "clip-offer") {
        if (settings.command == "clip-set")
            clipboard.sendText(a[0]);
        else
            clipboard.offerFiles(a);
        // The host's clipboard holds the content while the session lasts: stay until it moves on.
        const uint64_t texts = clipboard.textsReceived();
        // The run goes on while no new text, no host offer and no data-channel close has come. It
        // is bounded only when --duration was given; otherwise it has no limit.
        const ViewerSession::End end = session.run(
            [&](const ViewerEvent& event) {
                clipboard.handle(event);
                return clipboard.textsReceived() == texts && !clipboard.hostOffer() &&
                       event.kind != EventKind::kDataClosed;
            },
            settings.durationSeconds ? std::optional(timeout) : std::nullopt);
        printLine(qb::JsonWriter()
                      .str("event", "clipboard_done")
                      .num("unixMs", qb::unixMillisNow())
                      .num("rangesServed", static_cast<int64_t>(clipboard.rangesServed()))
                      .flag("superseded", end == ViewerSession::End::kStopped)
                      .done());
        return 0;
    }
    // clip-get waits for the host's text and clip-fetch for its file offer, both bounded by the
    // timeout.
    const bool wantText = settings.command == "clip-get";
    session.run(
        [&](const ViewerEvent& event) {
            clipboard.handle(event);
            return wantText ? !clipboard.hostText() : !clipboard.hostOffer();
        },
        timeout);
    if (wantText) {
        if (!clipboard.hostText())
            return fail("no clipboard text from the host within the timeout", 1);
        printLine(qb::JsonWriter()
                      .str("event", "clipboard_text")
                      .num("unixMs", qb::unixMillisNow())
                      .str("text", *clipboard.hostText())
                      .done());
        return 0;
    }
    if (!clipboard.hostOffer())
        return fail("no clipboard file offer from the host within the timeout", 1);
    // The fetch has its own fixed limit of 30 s, whatever --timeout says.
    const std::vector<std::string> paths =
        clipboard.fetch(*clipboard.hostOffer(), a[0], std::chrono::seconds(30));
    printLine(qb::JsonWriter()
                  .str("event", "clipboard_fetched")
                  .num("unixMs", qb::unixMillisNow())
                  .strings("paths", paths)
                  .done());
    return 0;
}

// An upload or a download: a progress line on stderr, one "transfer" line on stdout, status 1
// when the host refused or a digest did not match.
int runTransfer(ViewerSession& session, qb::viewer::DataRequests& requests,
                const Settings& settings) {
    qb::viewer::ProgressLine progress;
    qb::viewer::TransferOptions options;
    options.policy = settings.conflictPolicy;
    // --timeout is used as the idle limit of the transfer, not as a bound on its whole length.
    options.idleTimeout =
        std::chrono::milliseconds(static_cast<int64_t>(settings.timeoutSeconds * 1000));
    options.progress = [&](const std::string& name, uint64_t done, uint64_t total) {
        progress.update(name, done, total);
    };
    const bool upload = settings.command == "upload";
    const std::vector<std::string>& a = settings.arguments;
    const qb::viewer::TransferOutcome outcome =
        upload ? qb::viewer::uploadPath(session, requests, a[0], a[1], options)
               : qb::viewer::downloadPath(session, requests, a[0], a[1], options);
    // The progress line is finished before the result line, whatever the outcome, and the result
    // line is printed even on failure.
    progress.finish();
    printLine(qb::JsonWriter()
                  .str("event", "transfer")
                  .num("unixMs", qb::unixMillisNow())
                  .str("direction", upload ? "upload" : "download")
                  .flag("ok", outcome.ok)
                  .num("bytes", static_cast<int64_t>(outcome.bytes))
                  .num("items", static_cast<int64_t>(outcome.items))
                  .str("sha256", outcome.sha256)
                  .done());
    if (!outcome.ok)
        return fail("refused: " + outcome.failure, 1);
    return 0;
}

// One data command: sends its request once connected and ends with its answer.
int runCommand(Settings& settings) {
    // Screen events that come with the session are dropped. Every other event is printed as one
    // JSON line, including the answer to the request.
    ViewerSession session(std::move(settings.options), [](const ViewerEvent& event) {
        switch (event.kind) {
            case EventKind::kFrame:
            case EventKind::kCursor:
            case EventKind::kDisplayList:
            case EventKind::kScreenSettings:
            case EventKind::kIgnored:
                return;  // the screen that comes with the session
            default:
                break;
        }
        // For a data event the sequence carries the data type. The cast happens for every event
        // but is compared only for kData.
        const auto type = static_cast<qb::data::DataType>(event.sequence);
        if (event.kind == EventKind::kData &&
            (type == qb::data::DataType::kUploadStart || type == qb::data::DataType::kUploadData ||
             type == qb::data::DataType::kUploadFinish))
            return;  // a download's bytes: reported by its progress and result
        printLine(event.json());
        if (event.kind == EventKind::kWaiting)
            std::fprintf(stderr, "qb-viewer: waiting for approval\n");
    });
    SignalWatcher watcher(session);
    // Access is requested from the broker first; connect follows once it is granted.
    session.requestAccess();
    session.connect();

    qb::viewer::DataRequests requests;
    // The clip- prefix, transfers and single requests each take their own path.
    if (settings.command.rfind("clip-", 0) == 0)
        return runClipboardCommand(settings, session, requests);
    const std::vector<std::string>& a = settings.arguments;
    if (settings.command == "upload" || settings.command == "download")
        return runTransfer(session, requests, settings);
    // The final else can only be info, because the shape table admits no other command that
    // reaches this point.
    qb::viewer::DataRequest request;
    if (settings.command == "ls")
        request = requests.list(a.empty() ? std::string() : a[0], settings.list);
    else if (settings.command == "mkdir")
        request = requests.operation(qb::viewer::kCreateFolderOperation, a[0]);
    else if (settings.command == "rename")
        request = requests.operation(qb::viewer::kMoveOperation, a[0], a[1]);
    else if (settings.command == "rm")
        request = requests.operation(qb::viewer::kDeleteOperation, a[0]);
    else if (settings.command == "search")
        request = requests.search();
    else
        request = requests.information();
    session.sendData(request.frame);

    std::optional<ViewerEvent> answer;
    bool dataClosed = false;
    // Data events with any other ID are ignored. The run ends at the matching answer, at a
    // data-channel close, at the session's end or at the timeout.
    const ViewerSession::End end = session.run(
        [&](const ViewerEvent& event) {
            if (event.kind == EventKind::kData && event.text == request.id)
                answer = event;
            dataClosed = dataClosed || event.kind == EventKind::kDataClosed;
            return !answer && !dataClosed;
        },
        std::chrono::milliseconds(static_cast<int64_t>(settings.timeoutSeconds * 1000)));
    // The causes are checked in order: a closed data channel, then a closed session, otherwise the
    // timeout.
    if (!answer) {
        if (dataClosed)
            return fail("the host closed the data channel", 1);
        if (end == ViewerSession::End::kClosed)
            return fail("the host ended the session without answering", 1);
        return fail("no answer from the host within the timeout", 1);
    }
    const auto type = static_cast<qb::data::DataType>(answer->sequence);
    // The answer itself was already printed by the event callback; here it is only checked for a
    // refusal.
    if (const std::optional<std::string> refused = qb::viewer::answerFailure(type, answer->payload))
        return fail("refused: " + *refused, 1);
    return 0;
}

// A tunnels-only session: forwards local connections until the tunnel or the session ends.
int runTunnel(Settings& settings) {
    // State shared with the tunnel's end callback. running starts as null because the callback may
    // fire before the session exists, and it is read and written only under runningMutex.
    std::atomic<bool> ended{false};
    std::mutex failureMutex;
    std::string failure;
    ViewerSession* running = nullptr;
    std::mutex runningMutex;
    // The callback keeps the exception's message, marks the loop as ended and closes the session
    // if one is registered.
    qb::viewer::ViewerTunnel tunnel(settings.tunnel->first, settings.tunnel->second,
                                    [&](std::exception_ptr why) {
                                        if (why) {
                                            try {
                                                std::rethrow_exception(why);
                                            } catch (const std::exception& e) {
                                                std::lock_guard lock(failureMutex);
                                                failure = e.what();
                                            }
                                        }
                                        ended.store(true);
                                        std::lock_guard lock(runningMutex);
                                        if (running != nullptr)
                                            running->close();
                                    });
    // Set before the options are moved into the session, so the session hands channel 3 to the
    // tunnel.
    settings.options.channel3Sink = tunnel.sink();
    ViewerSession session(std::move(settings.options), [](const ViewerEvent& event) {
        printLine(event.json());
        if (event.kind == EventKind::kWaiting)
            std::fprintf(stderr, "qb-viewer: waiting for approval\n");
    });
    SignalWatcher watcher(session);
    {
        std::lock_guard lock(runningMutex);
        running = &session;
    }
    // Declared after the session, so it is destroyed before it. The tunnel outlives the session,
    // and its callback then finds null instead of a destroyed session.
    struct Forget {
        std::mutex& mutex;
        ViewerSession*& running;
        ~Forget() {
            std::lock_guard lock(mutex);
            running = nullptr;
        }
    } forget{runningMutex, running};
    // Taken before requestAccess, so --duration includes the wait for approval.
    const uint64_t startMs = qb::monotonicMillis();
    session.requestAccess();
    session.connect();
    // The tunnel starts only once the session is connected.
    tunnel.start(session);

    const qb::tunnel::TunnelService& service = tunnel.service();
    const auto status = [&](const char* state) {
        printLine(qb::JsonWriter()
                      .str("event", "tunnel")
                      .num("unixMs", qb::unixMillisNow())
                      .str("state", state)
                      .num("localPort", tunnel.localPort())
                      .num("hostPort", service.port())
                      .num("streams", static_cast<int64_t>(service.streams()))
                      .num("streamsOpened", static_cast<int64_t>(service.streamsOpened()))
                      .num("bytesFromLocal", static_cast<int64_t>(service.bytesFromLocal()))
                      .num("bytesToLocal", static_cast<int64_t>(service.bytesToLocal()))
                      .done());
    };
    const char* state = "waiting";
    status(state);
    uint64_t lastStatusMs = qb::monotonicMillis();
    // The session runs in 250 ms slices; a normal slice ends with kDurationElapsed, and any other
    // end leaves the loop. The state is printed when it changes and at least every 5 s.
    while (!ended.load()) {
        // The duration is checked before each slice, so the loop can overrun it by at most one
        // slice.
        if (settings.durationSeconds && qb::monotonicMillis() - startMs >=
                                            static_cast<uint64_t>(*settings.durationSeconds * 1000))
            break;
        const ViewerSession::End end =
            session.run([](const ViewerEvent&) { return true; }, std::chrono::milliseconds(250));
        const char* now = service.established() ? "ready" : "waiting";
        if (now != state || qb::monotonicMillis() - lastStatusMs >= 5000) {
            state = now;
            lastStatusMs = qb::monotonicMillis();
            status(state);
        }
        if (end != ViewerSession::End::kDurationElapsed)
            break;
    }
    // The tunnel is stopped before the "ended" line, and a recorded failure then gives status 1.
    tunnel.stop();
    status("ended");
    std::lock_guard lock(failureMutex);
    if (!failure.empty())
        return fail("tunnel failed: " + failure, 1);
    return 0;
}

// Discovery of the password-less host at --direct: one line with what it answered. The one-time
// proof is a credential for one request and is not printed.
int runDiscover(const Settings& settings) {
    // A cancel flag that is never set, so discovery ends only with an answer, a failure or the
    // deadline of now plus the timeout (30 s by default).
    static const std::atomic<bool> kNever{false};
    const ViewerOptions& o = settings.options;
    try {
        const qb::DiscoveredHost host = qb::discoverDirectHost(
            o.directAddress, o.directPort, kNever,
            qb::monotonicMillis() + static_cast<uint64_t>(settings.timeoutSeconds * 1000));
        qb::JsonWriter line;
        line.str("event", "discovered")
            .str("address", o.directAddress + ":" + std::to_string(o.directPort))
            .str("hostLocator", host.record.hostLocator)
            .optStr("computerName", host.record.computerName)
            .optStr("version", host.record.version)
            .str("certificateFingerprint", host.certificateFingerprint);
        printLine(line.done());
        return 0;
    } catch (const std::exception& failure) {
        // Every discovery failure is reported with status 5.
        return fail(std::string("discovery failed: ") + failure.what(), 5);
    }
}

// The order decides the mode: discover, then a tunnel, then a data command, and otherwise the
// screen is followed.
int runViewer(Settings& settings) {
    if (settings.command == "discover")
        return runDiscover(settings);
    if (settings.tunnel)
        return runTunnel(settings);
    if (!settings.command.empty())
        return runCommand(settings);
    const uint64_t startMs = qb::monotonicMillis();
    std::optional<uint64_t> durationMs;
    // The duration also limits how long the session waits for the host's approval.
    if (settings.durationSeconds) {
        durationMs = static_cast<uint64_t>(*settings.durationSeconds * 1000);
        settings.options.decisionWaitMs = durationMs;
    }
    const ViewerOptions& o = settings.options;
    // Read through o before the options are moved into the session.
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
    // True only with --frames: enough frames arrived and every settings or display request was
    // answered. Without --frames, only the duration or the session's end stops the run.
    const auto done = [&] {
        return settings.frames && frames >= *settings.frames && settingsAnswered && switchAnswered;
    };
    // What is left of the duration once connected.
    std::optional<std::chrono::milliseconds> duration;
    // The duration left once connected. Example: 10 s with 3.2 s spent connecting leaves 6800 ms.
    // When nothing is left, 1 ms keeps the run bounded instead of unlimited.
    if (durationMs) {
        const uint64_t spent = qb::monotonicMillis() - startMs;
        duration = std::chrono::milliseconds(spent < *durationMs ? *durationMs - spent : 1);
    }
    const auto observe = [&](const ViewerEvent& event) {
        switch (event.kind) {
            case EventKind::kFrame:
                ++frames;
                break;
            case EventKind::kScreenSettings:
                // Only a settings event with a non-zero request counts as the answer.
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
    };
    const auto started = std::chrono::steady_clock::now();
    if (!settings.input.empty()) {
        // The script waits for the first frame: the shown display is known then.
        const ViewerSession::End first = session.run(
            [&](const ViewerEvent& event) {
                observe(event);
                return event.kind != EventKind::kFrame;
            },
            duration);
        if (first != ViewerSession::End::kStopped)
            return fail("the session ended before the input was sent", 1);
        // Checked for the whole script before anything is sent, so a refused script sends no
        // packets at all.
        for (const qb::viewer::InputStep& step : settings.input) {
            if (!step.isWait && step.packet.kind == qb::InputKind::kText &&
                !session.granted("textInput"))
                return fail("the host did not grant text input", 3);
        }
        int64_t last = 0;
        size_t packets = 0;
        // Waits sleep on this thread between sends, and the sequence number of the last packet
        // sent is kept for the report.
        for (const qb::viewer::InputStep& step : settings.input) {
            if (step.isWait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.waitMs));
                continue;
            }
            last = session.sendInput(step.packet);
            ++packets;
        }
        const bool exiting = !settings.frames && !settings.durationSeconds;
        // Over the direct listener's channels a send ends once the packet is on its way: the
        // viewer waits for the host to have all of it before it ends the session.
        if (exiting)
            session.finishInput();
        printLine(qb::JsonWriter()
                      .str("event", "input_sent")
                      .num("unixMs", qb::unixMillisNow())
                      .num("packets", static_cast<int64_t>(packets))
                      .num("lastSequence", last)
                      .done());
        if (exiting)
            return 0;
        // The time spent sending the script is taken off the remaining duration, leaving at least
        // 1 ms.
        if (duration) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            duration = std::max(std::chrono::milliseconds(1), *duration - spent);
        }
    }
    const ViewerSession::End end = session.run(
        [&](const ViewerEvent& event) {
            observe(event);
            return !done();
        },
        duration);

    // A refused display switch fails even when the frame count was reached.
    if (switchRefused)
        return fail("the host refused the display switch", 1);
    // Example: --frames 5 with 3 frames when the duration ends gives "only 3 of 5 frame packets
    // within the duration". With all 5 frames but a request still unanswered, the message is
    // "requests unanswered within the duration".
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

// Parse errors exit with status 2 before any signal is blocked. A ViewerFailure exits with its
// kind as the status, and any other exception with status 1.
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
    // Must come before runViewer creates the session's or the watcher's threads.
    SignalWatcher::block();
    try {
        return runViewer(settings);
    } catch (const ViewerFailure& e) {
        return fail(e.what(), static_cast<int>(e.kind));
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}

/*
 * Serves two Unix sockets for a desktop host: on the secure-attention socket a 4-byte request may
 * run the configured action and is answered with one result byte, and on the locked-desktop socket
 * a bridge session captures the display and injects input. Service::run sets the X environment,
 * creates the platform, opens both listeners and runs one accepting thread per socket. Each
 * accepted peer is checked against the allowed programs before anything is read, then served on
 * its own detached thread, counted in active_. run returns only after both accept loops see the
 * stop flag and every connection thread has decremented active_, because those threads use the
 * Service through `this`.
 */
#include "desktop_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "input/input.h"
#include "input/input_injector.h"
#include "input/native_desktop_api.h"
#include "input/prelogon.h"
#include "platform/platform.h"
#include "platform/platform_factory.h"

namespace qb::desktop_service {
namespace {

using prelogon::BridgeHeader;
using prelogon::ServiceSocket;

// The connection cap is shared by both sockets, since both accept loops count in the same active_;
// kRequestMs bounds the secure-attention read and write, kTransferMs each bridge message, and
// kIdleBridgeMs (24 hours) the wait between bridge requests.
constexpr int kMaxConnections = 32;
constexpr uint64_t kRequestMs = 3000;
constexpr uint64_t kTransferMs = 8000;
constexpr uint64_t kAcknowledgeMs = 1000;
constexpr uint64_t kIdleBridgeMs = 24ull * 3600 * 1000;
constexpr uint64_t kActionMs = 10000;
// Failure codes of this service's reports (44 and 46 would end the host's session).
constexpr uint32_t kFailureBadRequest = 41;
constexpr uint32_t kFailureDisplay = 45;
constexpr uint32_t kNoError = 13;

// Serializes logLine so lines from concurrent connection threads are not interleaved on stderr.
std::mutex logMutex;

void logLine(const char* format, ...) {
    std::lock_guard lock(logMutex);
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "qb-desktop-service: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    va_end(args);
}

// Returns an empty string when the peer credentials cannot be read, which the accept loop treats
// as a refused client.
std::string peerProgram(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return {};
    return prelogon::processProgram(peer.pid);
}

// Runs the secure attention action; true when it succeeded.
bool runAction(const std::string& action) {
    // "lock" maps to a fixed loginctl command found through PATH (execvp); any other value is run
    // as an argument-less program by its exact path (execv).
    std::vector<std::string> words;
    if (action == "lock") {
        words = {"loginctl", "lock-sessions"};
    } else {
        words = {action};
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (action == "lock") {
            ::execvp(argv[0], argv.data());
        } else {
            ::execv(argv[0], argv.data());
        }
        ::_exit(127);
    }
    // Polls every 10 ms for up to kActionMs; a child still running at the deadline, or a waitpid
    // error, gets SIGKILL and is reaped so no zombie remains.
    const uint64_t deadline = monotonicMillis() + kActionMs;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 || monotonicMillis() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class Service {
public:
    Service(const ServiceOptions& options, const std::atomic<bool>& stop)
        : options_(options), stop_(stop) {}

    int run() {
        // Set before createPlatform so the X capture and input backends open the configured
        // display.
        if (!options_.display.empty())
            ::setenv("DISPLAY", options_.display.c_str(), 1);
        if (!options_.xauthority.empty())
            ::setenv("XAUTHORITY", options_.xauthority.c_str(), 1);
        platform_ = createPlatform({});
        ::mkdir(options_.socketDir.c_str(), 0755);
        const int attention = listenOn(options_.socketDir + "/secure-attention.v1");
        const int bridge = listenOn(options_.socketDir + "/locked-desktop.v1");
        if (attention < 0 || bridge < 0)
            return 1;
        logLine("listening in %s", options_.socketDir.c_str());
        std::thread a([&] { accept(attention, false); });
        std::thread b([&] { accept(bridge, true); });
        a.join();
        b.join();
        ::close(attention);
        ::close(bridge);
        ::unlink((options_.socketDir + "/secure-attention.v1").c_str());
        ::unlink((options_.socketDir + "/locked-desktop.v1").c_str());
        // Detached connection threads still hold `this`; returning while any runs would leave them
        // using a destroyed Service.
        while (active_.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logLine("stopped");
        return 0;
    }

private:
    int listenOn(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must keep a terminating zero byte, so a path of exactly its size is refused
        // too; the zeroed address supplies that byte.
        if (path.size() >= sizeof address.sun_path) {
            logLine("socket path too long: %s", path.c_str());
            return -1;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        ::unlink(path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0) {
            logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        // The desktop users' hosts connect; who may talk is decided per connection.
        ::chmod(path.c_str(), 0666);
        return fd;
    }

    void accept(int listener, bool bridge) {
        while (!stop_.load()) {
            pollfd p{listener, POLLIN, 0};
            // The 100 ms poll timeout lets the loop notice the stop flag even when no client
            // connects.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            const std::string program = peerProgram(fd);
            const auto& allowed = options_.clientPrograms;
            // The peer is identified by its executable through SO_PEERCRED and must match a
            // --client-program path exactly; with no match the socket is closed before any byte is
            // read.
            if (program.empty() ||
                std::find(allowed.begin(), allowed.end(), program) == allowed.end()) {
                logLine("refused a client: %s", program.empty() ? "(unknown)" : program.c_str());
                ::close(fd);
                continue;
            }
            // fetch_add reserves a slot first; when the count was already at kMaxConnections the
            // reservation is undone, so the total never stays above the cap.
            if (active_.fetch_add(1) >= kMaxConnections) {
                active_.fetch_sub(1);
                ::close(fd);
                continue;
            }
            std::thread([this, fd, bridge] {
                ServiceSocket socket(fd);
                try {
                    if (bridge) {
                        serveBridge(socket);
                    } else {
                        serveSecureAttention(socket);
                    }
                } catch (const std::exception& e) {
                    logLine("connection ended: %s", e.what());
                }
                // Runs after a normal return and after a caught exception alike, so run's wait on
                // active_ ends.
                active_.fetch_sub(1);
            }).detach();
        }
    }

    void serveSecureAttention(ServiceSocket& socket) {
        uint8_t request[4];
        if (!socket.readExact(request, sizeof request, monotonicMillis() + kRequestMs, stop_)) {
            logLine("secure-attention: no request");
            return;
        }
        // A valid request is 'Q', 'B', version 1 and a mode byte of 0 or 1; anything else gets no
        // answer.
        if (request[0] != 'Q' || request[1] != 'B' || request[2] != 1 || request[3] > 1) {
            logLine("secure-attention: bad request");
            return;
        }
        const uint8_t mode = request[3];
        const bool available = options_.secureAttention != "none";
        // Mode 0 only reports availability (1 or 2); mode 1 runs the action when available and
        // answers 4 on success or 6 on failure, and still 2 when the action is "none".
        uint8_t result = available ? 1 : 2;
        if (mode == 1 && available)
            result = runAction(options_.secureAttention) ? 4 : 6;
        logLine("secure-attention: mode %u result %u", mode, result);
        socket.writeAll(ByteView(&result, 1), monotonicMillis() + kRequestMs, stop_);
    }

    // One bridge connection's view of the greeter's display.
    struct Desktop {
        std::unique_ptr<CaptureServices> services;
        std::unique_ptr<FrameSource> source;
        DisplayTarget target;
        std::vector<uint32_t> pixels;
        std::unique_ptr<Input> input;
    };

    // Picks the primary display, or the first one; with no displays at() throws std::out_of_range,
    // which the bridge turns into a failure report.
    DisplayTarget lockedDisplay() {
        const std::vector<DisplayTarget> displays = platform_->enumerateDisplays();
        for (const DisplayTarget& display : displays) {
            if (display.primary)
                return display;
        }
        return displays.at(0);
    }

    // Opens capture services on first use and rebuilds the frame source and pixel buffer whenever
    // the display's rectangle changes; for 1920x1080 the buffer holds 2,073,600 pixels and the
    // payload 8,294,400 bytes.
    Bytes capture(Desktop& desktop) {
        if (!desktop.services)
            desktop.services = platform_->openCapture();
        const DisplayTarget target = lockedDisplay();
        if (!desktop.source || target.rect != desktop.target.rect) {
            desktop.target = target;
            desktop.source = desktop.services->makeSource(target, true, false);
            desktop.pixels.assign(size_t(target.rect.width() * target.rect.height()), 0);
        }
        // The stop predicate lets a blocking capture give up once the service is stopping.
        desktop.source->capture(desktop.pixels, [this] { return stop_.load(); });
        Bytes bytes(desktop.pixels.size() * 4);
        // Each pixel is written as its three low bytes, lowest first, followed by a fixed 0xFF
        // fourth byte.
        for (size_t i = 0; i < desktop.pixels.size(); ++i) {
            const uint32_t v = desktop.pixels[i];
            bytes[i * 4] = static_cast<uint8_t>(v);
            bytes[i * 4 + 1] = static_cast<uint8_t>(v >> 8);
            bytes[i * 4 + 2] = static_cast<uint8_t>(v >> 16);
            bytes[i * 4 + 3] = 0xFF;
        }
        return prelogon::buildCapturePayload(static_cast<uint32_t>(target.rect.width()),
                                             static_cast<uint32_t>(target.rect.height()), bytes);
    }

    void applyInput(Desktop& desktop, ByteView record) {
        const DisplayTarget target = lockedDisplay();
        // The Input is created on the first input request; without an injector the request throws
        // and is answered with kFailureBadRequest.
        if (!desktop.input) {
            std::unique_ptr<InputInjector> injector = platform_->openInputInjector();
            if (!injector)
                throw std::runtime_error("no input injection");
            desktop.input = std::make_unique<Input>(std::move(injector), nullptr);
        }
        // When the display changed, the Input is retargeted and handed its highest sequence so
        // far.
        if (desktop.input->display() != target) {
            desktop.input->setDisplay(target, desktop.input->highestSequence());
        }
        desktop.input->enable();
        desktop.input->applyConfirmed(record);
    }

    bool send(ServiceSocket& socket, const BridgeHeader& header, ByteView payload) {
        return socket.writeAll(prelogon::buildBridgeMessage(header, payload),
                               monotonicMillis() + kTransferMs, stop_);
    }

    void serveBridge(ServiceSocket& socket) {
        BridgeHeader open;
        Bytes payload;
        // The opening message must be kBridgeOpen with sequence 1, argument 0 and a non-empty
        // payload; its identity and nonce then bind every later request.
        if (!prelogon::readBridgeMessage(socket, open, payload, monotonicMillis() + kTransferMs,
                                         stop_) ||
            open.kind != prelogon::kBridgeOpen || open.sequence != 1 || open.argument != 0 ||
            payload.empty()) {
            logLine("bridge: no opening request");
            return;
        }
        // The open payload is echoed back in the Opened reply, and the host must confirm with the
        // single byte 1 within kAcknowledgeMs.
        if (!send(socket, {prelogon::kBridgeOpened, 0, open.identity, open.nonce, 1, 0}, payload))
            return;
        uint8_t ack = 0;
        if (!socket.readExact(&ack, 1, monotonicMillis() + kAcknowledgeMs, stop_) || ack != 1)
            return;
        logLine("bridge: opened (flag %u)", payload[0]);
        Desktop desktop;
        uint64_t last = 1;
        while (!stop_.load()) {
            BridgeHeader request;
            if (!prelogon::readBridgeMessage(socket, request, payload,
                                             monotonicMillis() + kIdleBridgeMs, stop_))
                break;
            // Sequences must rise strictly from the opening's 1: requests 2, 3, 7 are served,
            // while a repeat or a lower number ends the session.
            if (request.identity != open.identity || request.nonce != open.nonce ||
                request.sequence <= last) {
                logLine("bridge: request out of order");
                break;
            }
            last = request.sequence;
            BridgeHeader answer{prelogon::kBridgeDone, 0, open.identity, open.nonce,
                                request.sequence,      0};
            Bytes body;
            uint32_t failure = 0;
            try {
                switch (request.kind) {
                    case prelogon::kBridgeCapture:
                        answer.kind = prelogon::kBridgeCaptured;
                        // failure is set before each call that may throw, so an exception is
                        // reported with that call's code; it is cleared after the switch when
                        // nothing threw.
                        failure = kFailureDisplay;
                        body = capture(desktop);
                        break;
                    case prelogon::kBridgeSubmit:
                        // Submit and finish do nothing here and are answered with a plain
                        // kBridgeDone.
                        break;
                    case prelogon::kBridgeInput:
                        failure = kFailureBadRequest;
                        applyInput(desktop, payload);
                        logLine("bridge: input kind %u", payload.size() > 5 ? payload[5] : 0);
                        break;
                    case prelogon::kBridgeFinish:
                        break;
                    default:
                        throwInvalidProtocolData();
                }
                failure = 0;
            } catch (const std::exception& e) {
                logLine("bridge: request kind %u failed: %s", request.kind, e.what());
                // An unknown kind throws before any code was set, so it is reported as a bad
                // request.
                if (failure == 0)
                    failure = kFailureBadRequest;
            }
            if (failure != 0) {
                // The failure report is the failure code followed by kNoError, as two u32 values.
                ByteWriter report(8);
                report.u32(failure).u32(kNoError);
                answer.kind = prelogon::kBridgeFailure;
                // After a failure report the host must send one acknowledgement byte, whose value
                // is not checked; the session then continues with the next request.
                if (!send(socket, answer, report.take()) ||
                    !socket.readExact(&ack, 1, monotonicMillis() + kAcknowledgeMs, stop_))
                    break;
                continue;
            }
            if (!send(socket, answer, body))
                break;
            // The finish request is answered before the session ends.
            if (request.kind == prelogon::kBridgeFinish) {
                logLine("bridge: finished");
                break;
            }
        }
        desktop.input.reset();
    }

    const ServiceOptions& options_;
    const std::atomic<bool>& stop_;
    std::unique_ptr<Platform> platform_;
    std::atomic<int> active_{0};
};

}  // namespace

// Every option takes the next argument as its value, so a trailing option such as a lone
// "--display" throws "missing value"; --client-program may repeat and accumulates.
ServiceOptions parseOptions(int argc, char** argv) {
    ServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("missing value for " + option);
        const std::string value = argv[++i];
        if (option == "--socket-dir") {
            options.socketDir = value;
        } else if (option == "--display") {
            options.display = value;
        } else if (option == "--xauthority") {
            options.xauthority = value;
        } else if (option == "--client-program") {
            if (value.empty() || value.front() != '/')
                throw std::invalid_argument("--client-program needs an absolute path");
            options.clientPrograms.push_back(value);
        } else if (option == "--secure-attention") {
            // Accepts "lock", "none" or any value beginning with '/'.
            if (value != "lock" && value != "none" && (value.empty() || value.front() != '/'))
                throw std::invalid_argument(
                    "--secure-attention takes lock, none or an absolute path");
            options.secureAttention = value;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (options.clientPrograms.empty())
        throw std::invalid_argument("at least one --client-program is required");
    return options;
}

int runService(const ServiceOptions& options, const std::atomic<bool>& stop) {
    return Service(options, stop).run();
}

}  // namespace qb::desktop_service

/*
 * Starts a zenity question dialog as a child process and wraps its pid in a ConsentPrompt whose
 * answer is read by polling the child's exit without blocking. Once the child is reaped its answer
 * is cached and returned on every later call. The destructor terminates and reaps a child that is
 * still running, so no zombie outlives the prompt.
 */
#include "platform/zenity_consent_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qb {
namespace {

// zenity's exit codes: 0 the first button, 1 the second or the window closed, 5 its own timeout
// (not used). Anything else, or a death by signal, means no answer was given.
class ZenityPrompt final : public ConsentPrompt {
public:
    explicit ZenityPrompt(pid_t pid) : pid_(pid) {}
    ~ZenityPrompt() override {
        // pid_ is -1 once answer() has reaped the child, so a finished dialog is neither signalled
        // nor waited for again.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ZenityPrompt(const ZenityPrompt&) = delete;
    ZenityPrompt& operator=(const ZenityPrompt&) = delete;

    Answer answer() override {
        if (pid_ <= 0)
            return result_;
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // Still running, or the wait was interrupted: the caller asks again later.
        if (done == 0 || (done < 0 && errno == EINTR))
            return Answer::kPending;
        // From here the child is reaped or waitpid failed, so every later call returns the cached
        // result_.
        pid_ = -1;
        if (done < 0 || !WIFEXITED(status)) {
            result_ = Answer::kFailed;
        } else if (WEXITSTATUS(status) == 0) {
            result_ = Answer::kYes;
        } else if (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 5) {
            result_ = Answer::kNo;
        } else {
            result_ = Answer::kFailed;
        }
        return result_;
    }

private:
    pid_t pid_;
    Answer result_ = Answer::kFailed;
};

}  // namespace

std::unique_ptr<ConsentPrompt> openZenityPrompt(const ConsentQuestion& question,
                                                const char* program) {
    const char* display = std::getenv("DISPLAY");
    // No X display or no executable program means no prompt: the caller gets null rather than an
    // exception.
    if (display == nullptr || *display == '\0' || ::access(program, X_OK) != 0)
        return nullptr;
    std::vector<std::string> args = {"zenity",
                                     "--question",
                                     "--no-markup",
                                     "--width=460",
                                     "--title=" + question.title,
                                     "--text=" + question.text,
                                     "--ok-label=" + question.yes,
                                     "--cancel-label=" + question.no};
    // These pointers point into args, which stays alive until after posix_spawn below.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return nullptr;
    bool ready = true;
    // Descriptors 0, 1 and 2 are opened on /dev/null in the child (stdin read-only); the loop
    // stops at the first action that cannot be added.
    for (int fd = 0; fd <= 2 && ready; ++fd) {
        ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    // Every descriptor from 3 up is closed in the child, so none of the host's open descriptors
    // reaches zenity.
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t pid = -1;
    const bool started =
        ready && posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0;
    // The actions are destroyed on both paths, after posix_spawn has used them.
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return nullptr;
    return std::make_unique<ZenityPrompt>(pid);
}

}  // namespace qb

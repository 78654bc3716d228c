/*
 * Works out where screenshots and recordings go and what each file is called. userVideosFolder()
 * combines the home folder, taken from $HOME or else the password database, with the first line
 * that the xdg-user-dir tool prints for VIDEOS. That output is read through a pipe under a 2 s
 * deadline. mediaFolder() appends "/Quillbeam" to that folder, and mediaFilePath() builds one file
 * name from a millisecond timestamp in local time and the session and request numbers. The
 * functions keep no state and create no folders or files.
 */
#include "media/media_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Passed to the child so it sees the host's environment, including HOME and XDG_CONFIG_HOME, which
// the tool reads.
extern char** environ;

namespace qb::media {
namespace {

// Covers the reading of the tool's output; once it has passed, the child is killed.
constexpr int kXdgTimeoutMs = 2000;

// A non-empty $HOME wins; otherwise the passwd entry of the real user id is used. An empty result
// leaves userVideosFolder() with only the tool's answer.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
        return user->pw_dir;
    return "";
}

// The first line `xdg-user-dir VIDEOS` prints; "" when it cannot run, fails or takes too long.
std::string askXdgUserDir() {
    int pipeFds[2];
    // With O_CLOEXEC, only the child's dup'd stdout keeps the write end open after exec, so EOF on
    // the read end means the tool has closed its output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes into the pipe; stdin and stderr go to /dev/null, so it can neither wait for
    // input nor write into the host's error output.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-user-dir";
    char argument[] = "VIDEOS";
    char* argv[] = {program, argument, nullptr};
    pid_t pid = -1;
    // Searches PATH and runs the tool without a shell, so "VIDEOS" is passed literally; a failure
    // comes back as an error number, not as -1.
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    // The parent's copy of the write end is closed right after the spawn; otherwise read() would
    // never return 0 and every call would wait out the 2 s.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return "";
    }

    std::string out;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kXdgTimeoutMs);
    bool complete = false;
    // Output is capped at 8192 bytes. Reaching the cap leaves complete false, so a tool that
    // prints more than that is killed and gives "".
    while (out.size() < 8192) {
        // The remaining time is recomputed on every pass, so EINTR retries and partial reads never
        // stretch the total past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{pipeFds[0], POLLIN, 0};
        // A return of 0 is a timeout and ends the loop like an error does; only EINTR retries.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[1024];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Only EOF (n == 0) counts as complete; a read error does not.
            complete = n == 0;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    // Any incomplete read kills the child, so the waitpid below cannot block behind a hung tool.
    if (!complete)
        ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped in every case, retrying on EINTR, so no zombie is left.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An answer counts only when all output was read and the tool exited normally with status 0.
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    // Only the first line is kept: "/home/u/Filme\n" gives "/home/u/Filme"; output without a
    // newline is kept whole.
    const size_t end = out.find('\n');
    return end == std::string::npos ? out : out.substr(0, end);
}

// Keeps a lone "/": "/home/u//" becomes "/home/u", while "/" stays "/". This makes the comparison
// with home and the appended suffixes consistent.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string userVideosFolder() {
    const std::string home = withoutTrailingSlashes(homeFolder());
    const std::string videos = withoutTrailingSlashes(askXdgUserDir());
    // An answer equal to the home folder means no videos folder is configured, so the fallback
    // below is used.
    if (!videos.empty() && videos != home)
        return videos;
    // For example, HOME="/home/u/" gives "/home/u/Videos".
    return home.empty() ? std::string() : home + "/Videos";
}

std::string mediaFolder() {
    const std::string videos = userVideosFolder();
    return videos.empty() ? std::string() : withoutTrailingSlashes(videos) + "/Quillbeam";
}

std::string mediaFilePath(const std::string& folder, MediaKind kind, int64_t unixMs,
                          uint64_t session, uint64_t request) {
    // The timestamp is split into whole seconds, which localtime_r turns into local time honouring
    // TZ, and a remainder printed as three digits: 1500 gives ".500" and 5 gives ".005".
    const time_t seconds = static_cast<time_t>(unixMs / 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    // Room for both numbers at their full 20 digits; snprintf truncates rather than overflows.
    char name[128];
    std::snprintf(
        name, sizeof name, "Quillbeam %s %04d-%02d-%02d %02d.%02d.%02d.%03d s%llu-r%llu.%s",
        kind == MediaKind::kScreenshot ? "screenshot" : "recording", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(unixMs % 1000), static_cast<unsigned long long>(session),
        static_cast<unsigned long long>(request), kind == MediaKind::kScreenshot ? "png" : "avi");
    // `folder` is used as given, without slash stripping.
    return folder + "/" + name;
}

}  // namespace qb::media

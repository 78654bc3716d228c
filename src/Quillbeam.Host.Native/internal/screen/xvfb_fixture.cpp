#include "screen/xvfb_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::test {

namespace {

// Starts Xvfb on `number` and waits until it reports readiness through -displayfd. The server takes
// the display's lock atomically, so a number already in use (or taken by a concurrent test binary
// at the same moment) makes it exit, which closes the pipe.
pid_t startOn(int number, const char* geometry) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    char name[16];
    std::snprintf(name, sizeof name, ":%d", number);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        const int fd = dup(fds[1]);  // without close-on-exec
        char fdText[16];
        std::snprintf(fdText, sizeof fdText, "%d", fd);
        execlp("Xvfb", "Xvfb", name, "-displayfd", fdText, "-screen", "0", geometry, "-nolisten",
               "tcp", "+extension", "RANDR", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string ready;
    pollfd p{fds[0], POLLIN, 0};
    while (ready.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        ready.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (ready.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

bool XvfbServer::start(int width, int height, int first, int last) {
    char geometry[64];
    std::snprintf(geometry, sizeof geometry, "%dx%dx24", width, height);
    for (int number = first; number < last; ++number) {
        const pid_t pid = startOn(number, geometry);
        if (pid <= 0)
            continue;
        pid_ = pid;
        char name[16];
        std::snprintf(name, sizeof name, ":%d", number);
        display_ = name;
        setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    return false;
}

void XvfbServer::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace qb::test

// xclip as the local program of the clipboard tests: owning the CLIPBOARD selection with given
// data, and reading it in a given form. The display is $DISPLAY. Owners are ended by their process
// id when the fixture goes (xclip also ends by itself when another program takes the selection).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_output.h"

namespace qb::test {

class Xclip {
public:
    Xclip() = default;
    ~Xclip() {
        for (const pid_t pid : owners_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Xclip(const Xclip&) = delete;
    Xclip& operator=(const Xclip&) = delete;

    static bool available() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

    // Starts an xclip that owns the clipboard with `data` as `target` once it has read it; -1 on
    // failure.
    pid_t own(const std::string& data, const std::string& target = "UTF8_STRING") {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(),
                     "-i", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        size_t written = 0;
        while (pid > 0 && written < data.size()) {
            const ssize_t n = ::write(input[1], data.data() + written, data.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        ::close(input[1]);
        if (pid > 0)
            owners_.push_back(pid);
        return pid;
    }

    // Whether the owner process has ended (it does once it lost the selection).
    bool ended(pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid || ::kill(pid, 0) != 0;
    }

    // The clipboard converted to `target`; nothing when xclip fails (no owner, refused target).
    static std::optional<std::string> read(const std::string& target = "UTF8_STRING") {
        std::string command = "xclip -o -selection clipboard -t '";
        command += target;
        command += "' 2>/dev/null";
        qb::testing::CommandOutput result = qb::testing::runCommand(command);
        if (!result.succeeded())
            return std::nullopt;
        return std::move(result.out);
    }

private:
    std::vector<pid_t> owners_;
};

}  // namespace qb::test

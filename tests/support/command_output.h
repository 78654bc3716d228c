// Running a command line through the shell and reading what it prints, for tests that check a
// program's output (qb-viewer, xclip, ffprobe, nft). Header-only.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qb::testing {

struct CommandOutput {
    bool started = false;  // the shell could be started
    int status = -1;       // as waitpid reports it
    std::string out;       // everything written to standard output

    bool succeeded() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    // The exit code, -1 when the command did not exit normally.
    int exitCode() const { return started && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs `command` with /bin/sh and waits for its end.
inline CommandOutput runCommand(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    result.started = true;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

}  // namespace qb::testing

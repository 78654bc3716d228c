// A private Xvfb server for the tests of one binary: the first free display number from :90 upward,
// no TCP listener, DISPLAY pointed at it while it runs. Stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>

namespace qb::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts Xvfb with one screen of width x height x 24 on the first free display number in
    // [first, last) and waits until it accepts connections.
    bool start(int width, int height, int first = 90, int last = 190);
    void stop();
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace qb::test

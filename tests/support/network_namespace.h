// Entering a network namespace that a test's script made (`ip netns add`, see tests/netns).
// Header-only, so that benches built without the tests can use it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace qb::testing {

// Moves the calling thread (and the threads and processes it starts) into the network namespace
// `name`; false when it cannot.
inline bool enterNetworkNamespace(const std::string& name) {
    std::string path = "/var/run/netns/";
    path += name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

}  // namespace qb::testing

#include "core/wake_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qb {

// Wraps a nonblocking eventfd as a wake-up flag: signal adds to its counter, clear reads it back
// to zero, and waitWith polls it alongside another descriptor.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeSignal::~WakeSignal() {
    ::close(fd_);
}

void WakeSignal::signal() noexcept {
    const uint64_t one = 1;
    // Only a counter at its limit refuses the write, and that one is readable already.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() noexcept {
    uint64_t count = 0;
    // A read takes the whole counter and leaves it at zero; if nothing was signalled, the
    // nonblocking read simply fails.
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

bool WakeSignal::waitWith(int other, int timeoutMs) const noexcept {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
    const nfds_t count = other >= 0 ? 2 : 1;
    // An interrupted poll is restarted with the full timeout.
    while (::poll(fds, count, timeoutMs) < 0) {
        if (errno != EINTR)
            return false;
    }
    // Returns true only when the other descriptor is readable, hung up or in error. A wake, a
    // timeout or a poll error gives false.
    return other >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace qb

// WakeSignal: a descriptor a thread blocked in poll() beside its other descriptors can be woken
// through (an eventfd). signal() from any thread makes fd() readable until clear().
#pragma once

namespace qb {

class WakeSignal {
public:
    WakeSignal();  // throws std::system_error when no eventfd can be made
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int fd() const noexcept { return fd_; }
    void signal() noexcept;
    // Consumes every signal given so far.
    void clear() noexcept;
    // Waits up to `timeoutMs` (negative: without a limit) until `other` (ignored when negative)
    // or this signal is readable: true when `other` is.
    bool waitWith(int other, int timeoutMs) const noexcept;

private:
    int fd_ = -1;
};

}  // namespace qb

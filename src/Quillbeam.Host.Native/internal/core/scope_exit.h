// ScopeExit: runs a function when the scope ends, on every path (return or exception). For
// clean-up that has no owning type of its own: wiping a parsed reply, clearing a borrowed pointer.
#pragma once

#include <utility>

namespace qb {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

}  // namespace qb

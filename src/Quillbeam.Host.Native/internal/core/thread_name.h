// nameThisThread: the calling thread's name as tools (top -H, /proc/PID/task) show it; names are
// at most 15 characters.
#pragma once

#include <pthread.h>

namespace qb {

inline void nameThisThread(const char* name) noexcept {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace qb

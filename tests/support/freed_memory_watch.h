// Finds secrets left in memory that is handed back to the allocator. A test binary that compiles
// freed_memory_watch.cpp replaces the global operator new and delete; while a FreedMemoryWatch is
// alive, every block its thread releases through operator delete is searched for the watched text
// first. Memory that libraries release with free() directly (libcurl, OpenSSL) is not seen.
//
// Threading: one watch at a time; only blocks freed on the thread that made it are searched (a
// test's server threads may hold the secret legitimately).
#pragma once

#include <cstddef>
#include <string>

namespace qb::testing {

class FreedMemoryWatch {
public:
    // `secret` must be distinctive: a block counts when it contains it anywhere.
    explicit FreedMemoryWatch(std::string secret);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    // Blocks released so far that still held the secret.
    size_t leakedBlocks() const;

private:
    std::string secret_;
};

}  // namespace qb::testing

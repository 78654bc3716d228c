/*
 * Replaces the global operator new and delete so that each block freed through operator delete on
 * the watching thread is searched for the watched text before it goes back to malloc. The
 * constructor copies the text into a fixed buffer and publishes its length last; inspect reads the
 * length first, so a zero length or a thread without the flag skips the search.
 */
#include "freed_memory_watch.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace qb::testing {
namespace {

// The watched text lives in a fixed buffer: searching must not allocate.
constexpr size_t kMaxSecret = 256;
char gSecret[kMaxSecret];
std::atomic<size_t> gSecretLength{0};
std::atomic<size_t> gLeaked{0};
// Set only on the thread that built the watch, so blocks freed by other threads are not searched.
thread_local bool tWatching = false;

void inspect(void* block) noexcept {
    const size_t length = gSecretLength.load(std::memory_order_acquire);
    if (block == nullptr || length == 0 || !tWatching)
        return;
    // Searches the whole usable size, slack past the requested size included; one block adds one
    // however often the text occurs in it.
    if (::memmem(block, ::malloc_usable_size(block), gSecret, length) != nullptr)
        gLeaked.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(size_t size) {
    // A zero-byte request still gets a distinct non-null block, as operator new requires.
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string secret) : secret_(std::move(secret)) {
    if (secret_.empty() || secret_.size() > kMaxSecret)
        std::abort();
    ::memcpy(gSecret, secret_.data(), secret_.size());
    gLeaked.store(0);
    // Released after the buffer copy and the counter reset, pairing with the acquire load in
    // inspect, so a search never sees a length before its bytes.
    gSecretLength.store(secret_.size(), std::memory_order_release);
    tWatching = true;
}

FreedMemoryWatch::~FreedMemoryWatch() {
    tWatching = false;
    // A zero length stops searches on every thread, whichever thread still has its flag set.
    gSecretLength.store(0, std::memory_order_release);
}

size_t FreedMemoryWatch::leakedBlocks() const {
    return gLeaked.load();
}

}  // namespace qb::testing

void* operator new(size_t size) {
    return qb::testing::allocate(size);
}
void* operator new[](size_t size) {
    return qb::testing::allocate(size);
}
void operator delete(void* block) noexcept {
    qb::testing::inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    qb::testing::inspect(block);
    std::free(block);
}
// The sized forms ignore the size, since malloc_usable_size gives the searched extent.
void operator delete(void* block, size_t) noexcept {
    qb::testing::inspect(block);
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
    qb::testing::inspect(block);
    std::free(block);
}

// Memory for secrets (passwords, keys, tokens, decrypted payloads): every buffer is overwritten with
// zeros (OPENSSL_cleanse) when it is released, including the old buffer when a vector grows.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Secret bytes; wiped on release and on reallocation.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecretBytes secretCopy(std::span<const uint8_t> bytes) {
    return SecretBytes(bytes.begin(), bytes.end());
}

// Overwrites a buffer in place with zeros.
inline void wipeBytes(void* data, size_t size) noexcept {
    if (size != 0) OPENSSL_cleanse(data, size);
}
// Overwrites the string's bytes with zeros and empties it (the small-string buffer included).
inline void wipeString(std::string& text) noexcept {
    wipeBytes(text.data(), text.size());
    text.clear();
}
inline void wipeString(std::u16string& text) noexcept {
    wipeBytes(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}
template <class T, class A>
inline void wipeVector(std::vector<T, A>& bytes) noexcept {
    wipeBytes(bytes.data(), bytes.size() * sizeof(T));
    bytes.clear();
}

// Holds a std::string secret and wipes it on destruction; for secrets that must be std::string
// (JSON texts, HTTP headers). Move-only.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
        wipeString(other.value_);
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipeString(value_);
            value_ = std::move(other.value_);
            wipeString(other.value_);
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipeString(value_); }

    const std::string& get() const { return value_; }
    std::string& get() { return value_; }
    bool empty() const { return value_.empty(); }

private:
    std::string value_;
};

}  // namespace qb

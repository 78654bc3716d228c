// An incremental SHA-256 over data that arrives or is read in chunks (uploads, downloads,
// snapshots). One object serves one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/bytes.h"

struct evp_md_ctx_st;

namespace qb::transfers {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256Stream {
public:
    // "Windows cryptography failed" when the hash cannot be started.
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(ByteView data);
    // The digest; the stream cannot be used afterwards.
    Sha256Digest finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The digest as 64 upper-case hexadecimal digits.
std::string digestHex(const Sha256Digest& digest);

}  // namespace qb::transfers

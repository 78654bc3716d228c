/*
 * Wraps an OpenSSL digest context. The constructor starts SHA-256, update() feeds bytes, and
 * finish() writes the 32-byte digest and then frees the context. After that every update() or
 * finish() fails its null check and throws.
 */
#include "transfers/sha256_stream.h"

#include <openssl/evp.h>

#include "crypto/crypto.h"

namespace qb::transfers {

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throwCryptographyFailed();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) {
    if (!context_ || EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1)
        throwCryptographyFailed();
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    // The reported length must be exactly 32, the size of Sha256Digest.
    if (!context_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 ||
        size != digest.size())
        throwCryptographyFailed();
    context_.reset();
    return digest;
}

std::string digestHex(const Sha256Digest& digest) {
    return hexUpper(ByteView(digest.data(), digest.size()));
}

}  // namespace qb::transfers

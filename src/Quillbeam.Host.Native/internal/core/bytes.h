// Big-endian reading and writing of binary wire formats. Every read is bounds-checked and fails
// with "Invalid protocol data"; no wire format is parsed with raw pointer arithmetic. A ByteReader
// borrows its bytes for its own lifetime; a ByteWriter owns its output; a SpanWriter writes into a
// buffer its caller sized and owns (for formats built in place, such as envelopes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace qb {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Loads and stores of big-endian integers at a known-valid position (the caller checked the size).
inline uint16_t loadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t loadBe64(const uint8_t* p) {
    return (uint64_t{loadBe32(p)} << 32) | loadBe32(p + 4);
}
inline void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}
inline void storeBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ == data_.size(); }
    // Fails unless every byte was consumed.
    void expectEnd() const {
        if (!atEnd())
            throwInvalidProtocolData();
    }

    uint8_t u8() { return *take(1); }
    uint16_t u16() { return loadBe16(take(2)); }
    uint32_t u32() { return loadBe32(take(4)); }
    uint64_t u64() { return loadBe64(take(8)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    // The next n bytes as a view into the reader's data.
    ByteView bytes(size_t n) { return {take(n), n}; }
    // Everything not yet read.
    ByteView rest() { return bytes(remaining()); }
    void skip(size_t n) { take(n); }
    // Consumes the magic or fails.
    void expectMagic(std::string_view magic) {
        if (std::memcmp(take(magic.size()), magic.data(), magic.size()) != 0) {
            throwInvalidProtocolData();
        }
    }

private:
    const uint8_t* take(size_t n) {
        if (n > remaining())
            throwInvalidProtocolData();
        const uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }

    ByteView data_;
    size_t pos_ = 0;
};

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserve) { out_.reserve(reserve); }

    ByteWriter& u8(uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ByteWriter& u16(uint16_t v) { return put<2>(v); }
    ByteWriter& u32(uint32_t v) { return put<4>(v); }
    ByteWriter& u64(uint64_t v) { return put<8>(v); }
    ByteWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    ByteWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    ByteWriter& bytes(ByteView v) {
        out_.insert(out_.end(), v.begin(), v.end());
        return *this;
    }
    ByteWriter& ascii(std::string_view v) { return bytes(asBytes(v)); }
    // Overwrites an already written big-endian u32 (for lengths known only at the end).
    void patchU32(size_t offset, uint32_t v) {
        if (offset > out_.size() || out_.size() - offset < 4)
            throwInvalidProtocolData();
        storeBe32(out_.data() + offset, v);
    }

    size_t size() const { return out_.size(); }
    const Bytes& data() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    template <int N>
    ByteWriter& put(uint64_t v) {
        for (int i = N - 1; i >= 0; --i)
            out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }

    Bytes out_;
};

// Writes big-endian fields front to back into a caller's buffer, which must outlive the writer:
// the builder sizes the buffer once and the writer places every field after the one before, so no
// offset is computed by hand. Bounds-checked like ByteReader: a write past the end throws "Invalid
// protocol data" before touching the buffer, and expectEnd() fails unless the buffer is exactly
// full. Either means the builder sized the buffer wrongly for the data it was given; throwing
// (rather than asserting) keeps a sizing slip from ever writing out of bounds in a release build,
// and costs one well-predicted compare per field.
class SpanWriter {
public:
    explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return out_.size() - pos_; }
    void expectEnd() const {
        if (pos_ != out_.size())
            throwInvalidProtocolData();
    }

    SpanWriter& u8(uint8_t v) {
        *take(1) = v;
        return *this;
    }
    SpanWriter& u16(uint16_t v) {
        storeBe16(take(2), v);
        return *this;
    }
    SpanWriter& u32(uint32_t v) {
        storeBe32(take(4), v);
        return *this;
    }
    SpanWriter& u64(uint64_t v) {
        storeBe64(take(8), v);
        return *this;
    }
    SpanWriter& bytes(ByteView v) {
        uint8_t* p = take(v.size());
        if (!v.empty())
            std::memcpy(p, v.data(), v.size());
        return *this;
    }
    SpanWriter& ascii(std::string_view v) { return bytes(asBytes(v)); }
    // The next n bytes, passed over for the caller to fill (random bytes, a cipher's output).
    std::span<uint8_t> span(size_t n) { return {take(n), n}; }

private:
    uint8_t* take(size_t n) {
        if (n > remaining())
            throwInvalidProtocolData();
        uint8_t* p = out_.data() + pos_;
        pos_ += n;
        return p;
    }

    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

}  // namespace qb

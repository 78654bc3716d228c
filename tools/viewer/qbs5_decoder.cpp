/*
 * Turns "QBV1" transport chunks into whole "QBS5" frames and paints those frames onto a Canvas.
 * parseQbv1Chunk checks one chunk's fixed header and its place in the frame. Qbv1Assembler::add
 * copies each chunk into a frame buffer at its index and hands the buffer back once every index
 * has arrived. applyQbs5Frame checks the frame header, then paintTiles walks the tile records and
 * sends each one to runOperations, a solid fill or paintBlocks. A key frame paints a fresh canvas
 * that is swapped in only on success; a delta paints in place after saving each tile's area.
 */
#include "qbs5_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace qb::viewer {
namespace {

// A chunk is a 128-byte header plus at most 65,408 data bytes, 65,536 bytes in all.
constexpr size_t kChunkHeader = 128;
constexpr size_t kChunkData = 65408;
constexpr size_t kFrameHeader = 64;
constexpr size_t kTileHeader = 32;
constexpr size_t kMaxPayload = 1'048'576;
constexpr size_t kMaxFrame = 33'554'432;
constexpr std::string_view kProtocol = "qbs5.screen.v2";

// Never returns, so each check below can end at its call; every format error surfaces as
// std::runtime_error.
[[noreturn]] void bad(const char* what) {
    throw std::runtime_error(std::string("QBS5 stream: ") + what);
}

// Header fields are big-endian; only pixel values, read by le32, are little-endian.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
    return uint64_t{be32(p)} << 32 | be32(p + 4);
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool allZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Runs a tile's operations over its rectangle of `picture` (stride `stride`).
void runOperations(ByteView ops, uint32_t* picture, uint32_t stride, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h) {
    // `at` is the next pixel in row-major order inside the tile and `i` the next op byte; pixel
    // maps a tile index onto the canvas, e.g. w=6, k=13 gives tile row 2, column 1.
    const size_t n = size_t{w} * h;
    size_t at = 0;
    size_t i = 0;
    const auto pixel = [&](size_t k) -> uint32_t& {
        return picture[size_t{y + k / w} * stride + x + k % w];
    };
    // Each operation is a code byte and a big-endian 16-bit pixel count, followed by data that
    // depends on the code.
    while (i < ops.size()) {
        if (ops.size() - i < 3)
            bad("truncated operation");
        const uint8_t op = ops[i];
        const size_t count = be16(ops.data() + i + 1);
        i += 3;
        // `at` only grows by counts that passed this test, so `n - at` cannot wrap; a zero count
        // is refused as well.
        if (count == 0 || count > n - at)
            bad("operation beyond its tile");
        switch (op) {
            case 0:
                break;  // as the picture already is
            case 1:
                // count is at most 65,535, so count * 4 cannot overflow size_t.
                if (ops.size() - i < count * 4)
                    bad("truncated literal");
                for (size_t k = 0; k < count; ++k)
                    pixel(at + k) = le32(ops.data() + i + 4 * k);
                i += count * 4;
                break;
            case 2: {
                if (ops.size() - i < 4)
                    bad("truncated run");
                const uint32_t value = le32(ops.data() + i);
                i += 4;
                for (size_t k = 0; k < count; ++k)
                    pixel(at + k) = value;
                break;
            }
            default:
                bad("unknown operation");
        }
        at += count;
    }
    // The operations must fill the tile exactly, neither short nor past it.
    if (at != n)
        bad("operations do not cover their tile");
}

// The picture block averages stand for: each block's three averages spread between block
// centres, first down the rows, then along each row.
void paintBlocks(ByteView blocks, Canvas& canvas) {
    const uint32_t w = canvas.width;
    const uint32_t h = canvas.height;
    // One three-byte average per 16x16 block, rounded up: a 300x200 canvas has 19 columns and 13
    // rows, so 741 bytes.
    const uint32_t columns = (w + 15) / 16;
    const uint32_t rows = (h + 15) / 16;
    if (blocks.size() != size_t{columns} * rows * 3)
        bad("block averages of the wrong size");
    std::vector<uint32_t> line(size_t{columns} * 3);
    for (uint32_t py = 0; py < h; ++py) {
        // The last row of blocks blends with itself. Example: a=0, b=160, down=4 gives (0*12 +
        // 160*4 + 8) / 16 = 40.
        const uint32_t upper = std::min(py / 16, rows - 1);
        const uint32_t lower = std::min(upper + 1, rows - 1);
        const uint32_t down = py % 16;
        const uint8_t* a = blocks.data() + size_t{upper} * columns * 3;
        const uint8_t* b = blocks.data() + size_t{lower} * columns * 3;
        for (size_t k = 0; k < line.size(); ++k)
            line[k] = (a[k] * (16 - down) + b[k] * down + 8) / 16;
        for (uint32_t px = 0; px < w; ++px) {
            const uint32_t left = px / 16;
            const uint32_t right = std::min(left + 1, columns - 1);
            const uint32_t across = px % 16;
            const auto channel = [&](int c) {
                return (line[left * 3 + c] * (16 - across) + line[right * 3 + c] * across + 8) / 16;
            };
            // Byte 0 of each average goes to the low byte and byte 2 to bits 16-23, and alpha is
            // forced to 0xFF.
            canvas.pixels[size_t{py} * w + px] =
                0xFF000000u | channel(2) << 16 | channel(1) << 8 | channel(0);
        }
    }
}

// What a tile is about to cover, to put back if the frame turns out broken.
struct SavedArea {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// Copies the rectangle row by row. The caller has already checked that it lies inside the canvas.
SavedArea saveArea(const Canvas& canvas, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    SavedArea area{x, y, w, h, {}};
    area.pixels.reserve(size_t{w} * h);
    for (uint32_t row = 0; row < h; ++row) {
        const uint32_t* line = canvas.pixels.data() + size_t{y + row} * canvas.width + x;
        area.pixels.insert(area.pixels.end(), line, line + w);
    }
    return area;
}

// Writes the rectangle back to the same place. The canvas must still have the width it had when
// the area was saved.
void restoreArea(const SavedArea& area, Canvas& canvas) {
    for (uint32_t row = 0; row < area.height; ++row)
        std::copy_n(area.pixels.data() + size_t{row} * area.width, area.width,
                    canvas.pixels.data() + size_t{area.y + row} * canvas.width + area.x);
}

// Declared here because applyQbs5Frame calls it before its definition.
void paintTiles(ByteView f, size_t tiles, Qbs5Frame& info, Canvas& next,
                std::vector<SavedArea>* saved);

}  // namespace

Qbv1Chunk parseQbv1Chunk(ByteView p) {
    if (p.size() < kChunkHeader || std::memcmp(p.data(), "QBV1", 4) != 0 || p[4] != 1)
        bad("not a QBV1 chunk");
    // p[5] is the key flag (0 or 1) and p[6] the protocol length (14). The protocol string fills
    // 48..61, and bytes 62..127 are reserved and must be zero.
    if (p[5] > 1 || p[6] != kProtocol.size() || p[7] != 0 || be64(p.data() + 8) != 4 ||
        be32(p.data() + 32) != 33333 ||
        std::memcmp(p.data() + 48, kProtocol.data(), kProtocol.size()) != 0 ||
        !allZero(p.data() + 62, 66))
        bad("chunk header");
    Qbv1Chunk c;
    c.key = p[5] == 1;
    c.sequence = be64(p.data() + 16);
    c.captureUs = be64(p.data() + 24);
    c.index = be16(p.data() + 36);
    c.count = be16(p.data() + 38);
    c.total = be32(p.data() + 40);
    const uint32_t length = be32(p.data() + 44);
    // count must equal ceil(total / 65,408). For total 65,409 that is 2 chunks, and chunk 1
    // carries exactly 1 byte. This guarantees that each chunk's data fits inside total_.
    if (c.sequence == 0 || c.total < 32 || c.count == 0 || c.count > 256 ||
        c.count != (c.total + kChunkData - 1) / kChunkData || c.index >= c.count ||
        length != std::min<size_t>(kChunkData, c.total - size_t{c.index} * kChunkData) ||
        p.size() != kChunkHeader + length)
        bad("chunk geometry");
    // The data still points into the packet, so the packet must outlive the chunk.
    c.data = p.subspan(kChunkHeader);
    return c;
}

std::optional<Bytes> Qbv1Assembler::add(const Qbv1Chunk& chunk) {
    // After a frame completes, sequence_ is 0 while newest_ keeps its number, so late duplicates
    // of that frame fall here.
    if (chunk.sequence < newest_ || (chunk.sequence == newest_ && sequence_ != newest_))
        return std::nullopt;  // an older frame, or one already complete
    // A newer sequence starts over. Any partly gathered frame is dropped and counted.
    if (chunk.sequence != sequence_) {
        if (sequence_ != 0)
            ++abandoned_;
        sequence_ = newest_ = chunk.sequence;
        total_ = chunk.total;
        count_ = chunk.count;
        received_ = 0;
        have_.assign(chunk.count, false);
        frame_.assign(chunk.total, 0);
    }
    // Throws without changing state; the frame in progress stays as it was.
    if (chunk.total != total_ || chunk.count != count_)
        bad("chunks of one frame disagree");
    // A repeated chunk index is ignored rather than copied twice.
    if (have_[chunk.index])
        return std::nullopt;
    have_[chunk.index] = true;
    std::copy(chunk.data.begin(), chunk.data.end(),
              frame_.begin() + static_cast<ptrdiff_t>(size_t{chunk.index} * kChunkData));
    if (++received_ < count_)
        return std::nullopt;
    // Marks the frame complete. frame_ is moved out and is reassigned when the next frame begins.
    sequence_ = 0;
    return std::move(frame_);
}

Qbs5Frame applyQbs5Frame(ByteView f, Canvas& canvas) {
    if (f.size() < kFrameHeader || f.size() > kMaxFrame || std::memcmp(f.data(), "QBS5", 4) != 0 ||
        f[4] != 2)
        bad("not a QBS5 frame");
    Qbs5Frame info;
    // f[5] is 1 for a key frame and 2 for a delta; f[6] is the class 1..3, where 2 and 3 mark
    // motion.
    if (f[5] < 1 || f[5] > 2 || f[6] < 1 || f[6] > 3 ||
        std::memcmp(f.data() + 8, "QBS5EPCH", 8) != 0 || be64(f.data() + 16) != 4)
        bad("frame header");
    info.key = f[5] == 1;
    info.motion = f[6] == 2 || f[6] == 3;
    info.sequence = be64(f.data() + 24);
    info.width = be32(f.data() + 32);
    info.height = be32(f.data() + 36);
    info.captureUs = be64(f.data() + 48);
    const size_t tiles = be16(f.data() + 42);
    // The header's byte count must equal everything after the 64-byte header.
    if (be32(f.data() + 44) != f.size() - kFrameHeader)
        bad("byte count");
    if (info.width == 0 || info.height == 0 || info.width > kMaxScreenSide ||
        info.height > kMaxScreenSide || uint64_t{info.width} * info.height > kMaxScreenPixels)
        bad("frame size");

    // A key frame paints a new picture; a delta paints into the picture itself, keeping what each
    // tile covers first, so that a frame found broken halfway leaves the picture as it was
    // without copying all of it for every frame.
    Canvas fresh;
    // A key frame starts from an all-zero picture, so tiles that a key frame leaves out stay zero.
    if (info.key) {
        fresh.width = info.width;
        fresh.height = info.height;
        fresh.pixels.assign(size_t{info.width} * info.height, 0);
    } else if (canvas.width != info.width || canvas.height != info.height || canvas.empty()) {
        bad("a delta frame that does not fit the picture");
    }
    Canvas& next = info.key ? fresh : canvas;
    std::vector<SavedArea> saved;
    try {
        // A key frame saves nothing. On failure its fresh canvas is simply dropped, and the old
        // picture was never touched.
        paintTiles(f, tiles, info, next, info.key ? nullptr : &saved);
    } catch (...) {
        // Restoring in reverse order means overlapping tiles end up with the oldest saved pixels,
        // the ones from before the frame.
        for (auto area = saved.rbegin(); area != saved.rend(); ++area)
            restoreArea(*area, canvas);
        throw;
    }
    if (info.key)
        canvas = std::move(fresh);
    return info;
}

namespace {

void paintTiles(ByteView f, size_t tiles, Qbs5Frame& info, Canvas& next,
                std::vector<SavedArea>* saved) {
    // Each tile record is a 32-byte header and then its payload. The header holds the kind at byte
    // 0, three zero bytes, x, y, w and h at 4..19, and the payload length at 28.
    size_t at = kFrameHeader;
    // Reused across deflate tiles so that its storage is allocated once per frame.
    std::vector<uint8_t> inflated;
    for (size_t t = 0; t < tiles; ++t) {
        if (f.size() - at < kTileHeader)
            bad("truncated tile");
        const uint8_t* h = f.data() + at;
        const uint8_t kind = h[0];
        const uint32_t x = be32(h + 4);
        const uint32_t y = be32(h + 8);
        const uint32_t w = be32(h + 12);
        const uint32_t hh = be32(h + 16);
        const uint32_t length = be32(h + 28);
        at += kTileHeader;
        if (kind < 1 || kind > 6 || h[1] != 0 || h[2] != 0 || h[3] != 0)
            bad("tile kind");
        // The length is checked before subspan so the payload never reaches past the frame.
        if (length > kMaxPayload || length > f.size() - at)
            bad("tile payload");
        const ByteView payload = f.subspan(at, length);
        at += length;
        // Counted before the geometry checks, so kinds 2 and 3 are tallied without their
        // rectangles being checked.
        ++info.tilesByKind[kind];
        if (kind == 2 || kind == 3)
            continue;  // counted; this host never sends them
        // Written as `w > width - x` so that large x + w values cannot wrap past the test.
        if (w == 0 || hh == 0 || x >= info.width || y >= info.height || w > info.width - x ||
            hh > info.height - y)
            bad("tile outside the frame");
        if (saved != nullptr)
            saved->push_back(saveArea(next, x, y, w, hh));
        switch (kind) {
            case 1:
                runOperations(payload, next.pixels.data(), info.width, x, y, w, hh);
                break;
            case 4: {
                if (payload.size() < 4)
                    bad("deflate tile");
                const uint32_t size = be32(payload.data());
                // A literal operation is 3 header bytes plus 4 pixel bytes. A 128x128 tile
                // therefore allows at most 114,688 inflated bytes.
                if (size > size_t{w} * hh * 7)  // at most one literal operation per pixel
                    bad("deflate tile too large");
                inflated.resize(size);
                uLongf produced = size;
                // The data must inflate to exactly the declared size; any other zlib result or
                // length throws.
                if (uncompress(inflated.data(), &produced, payload.data() + 4,
                               static_cast<uLong>(payload.size() - 4)) != Z_OK ||
                    produced != size)
                    bad("deflate tile does not inflate");
                runOperations(inflated, next.pixels.data(), info.width, x, y, w, hh);
                break;
            }
            case 5: {
                if (payload.size() != 4)
                    bad("solid tile");
                const uint32_t value = le32(payload.data());
                for (uint32_t row = 0; row < hh; ++row) {
                    uint32_t* line = next.pixels.data() + size_t{y + row} * info.width + x;
                    std::fill(line, line + w, value);
                }
                break;
            }
            case 6:
                // Block averages are accepted only as one tile covering the whole frame.
                if (x != 0 || y != 0 || w != info.width || hh != info.height)
                    bad("block averages not of the whole frame");
                paintBlocks(payload, next);
                break;
        }
        // Counts painted tiles only, unlike tilesByKind, which also counts kinds 2 and 3.
        ++info.tiles;
    }
    // Leftover bytes after the last declared tile make the frame invalid.
    if (at != f.size())
        bad("tile records do not end with the frame");
}

}  // namespace

}  // namespace qb::viewer

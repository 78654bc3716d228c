// The viewer's reader of the generation-5 screen stream: "QBV1" chunks gathered into whole "QBS5"
// frames, and frames decoded onto the canvas (a key frame from an all-zero picture of its size, a
// delta over the current picture; run-length, zlib, solid and block-average tiles). Written from
// the wire format alone, apart from the host's encoder, so that the two check each other.
//
// Threading: each object is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "screen_canvas.h"

namespace qb::viewer {

// One "QBV1" chunk as read from the wire.
struct Qbv1Chunk {
    bool key = false;
    uint64_t sequence = 0;
    uint64_t captureUs = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint32_t total = 0;
    ByteView data;  // borrows from the packet
};

// Throws std::runtime_error when a field breaks the chunk format.
Qbv1Chunk parseQbv1Chunk(ByteView packet);

// Gathers the chunks of frames. A chunk of a newer frame gives up any older incomplete one (the
// host abandoned it); a chunk of an older frame than the newest one seen is ignored.
class Qbv1Assembler {
public:
    // The whole frame once its last chunk arrived. Throws std::runtime_error for a chunk that
    // disagrees with the others of its frame.
    std::optional<Bytes> add(const Qbv1Chunk& chunk);
    uint64_t abandonedFrames() const { return abandoned_; }

private:
    uint64_t sequence_ = 0;  // the frame being gathered (0: none)
    uint64_t newest_ = 0;
    uint32_t total_ = 0;
    uint16_t count_ = 0;
    uint16_t received_ = 0;
    std::vector<bool> have_;
    Bytes frame_;
    uint64_t abandoned_ = 0;
};

struct Qbs5Frame {
    bool key = false;
    bool motion = false;  // class 2 or 3
    uint64_t sequence = 0;
    uint64_t captureUs = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::map<uint8_t, size_t> tilesByKind;  // every tile record counted, kinds 2 and 3 included
    size_t tiles = 0;
};

// Applies one QBS5 frame to `canvas`, all or nothing. Throws std::runtime_error when the frame
// breaks the format or cannot apply (a delta of another size than the picture, or before any).
Qbs5Frame applyQbs5Frame(ByteView frame, Canvas& canvas);

}  // namespace qb::viewer

// Test support: reads back what AviWriter wrote (the header fields, the "movi" chunks and the
// "idx1" entries) so tests check the layout byte for byte. Header-only; throws on a malformed
// file.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::media::test {

// Every fixed offset below is the exact header layout AviWriter writes: the "movi" tag at 220 and
// the first chunk at 224. read() checks the tags at those offsets before reading any field.
struct AviProbe {
    std::vector<uint8_t> file;
    uint32_t riffSize = 0;
    uint32_t microsPerFrame = 0;
    uint32_t avihFlags = 0;
    uint32_t totalFrames = 0;
    uint32_t streams = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string streamType, handler, compression;
    uint32_t scale = 0, rate = 0, length = 0, quality = 0;
    uint16_t rectRight = 0, rectBottom = 0;
    uint16_t bitCount = 0;
    uint32_t imageSize = 0;
    uint32_t moviSize = 0;
    struct Chunk {
        uint32_t offset;  // from the "movi" tag
        uint32_t size;
    };
    std::vector<Chunk> chunks;  // walked through the "movi" list
    std::vector<Chunk> index;   // from "idx1"
    std::vector<uint32_t> indexFlags;
    bool hasIndex = false;

    // Little-endian read that throws instead of reading past the end, so a truncated file surfaces
    // as "short AVI" rather than as garbage values.
    uint32_t u32(size_t at) const {
        if (at + 4 > file.size())
            throw std::runtime_error("short AVI");
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    }
    // The low half of the little-endian word at `at` is the 16-bit field stored there.
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(u32(at) & 0xFFFF); }
    std::string tag(size_t at) const {
        if (at + 4 > file.size())
            throw std::runtime_error("short AVI");
        return std::string(reinterpret_cast<const char*>(file.data() + at), 4);
    }
    // The JPEG bytes of chunk i.
    std::vector<uint8_t> frame(size_t i) const {
        // Chunk offsets count from the "movi" tag at 220, and the 8 skips the chunk's tag and
        // size. The first chunk, at offset 4, has its data at 232.
        const size_t at = 220 + chunks.at(i).offset + 8;
        return std::vector<uint8_t>(file.begin() + at, file.begin() + at + chunks.at(i).size);
    }

    static AviProbe read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        AviProbe p;
        // A missing or unreadable file gives an empty vector, so the tag check below throws "short
        // AVI".
        p.file.assign(std::istreambuf_iterator<char>(in), {});
        if (p.tag(0) != "RIFF" || p.tag(8) != "AVI " || p.tag(12) != "LIST" ||
            p.tag(20) != "hdrl" || p.tag(24) != "avih" || p.tag(88) != "LIST" ||
            p.tag(96) != "strl" || p.tag(100) != "strh" || p.tag(164) != "strf" ||
            p.tag(212) != "LIST" || p.tag(220) != "movi")
            throw std::runtime_error("not the expected AVI layout");
        p.riffSize = p.u32(4);
        p.microsPerFrame = p.u32(32);
        p.avihFlags = p.u32(44);
        p.totalFrames = p.u32(48);
        p.streams = p.u32(56);
        p.width = p.u32(64);
        p.height = p.u32(68);
        p.streamType = p.tag(108);
        p.handler = p.tag(112);
        p.scale = p.u32(128);
        p.rate = p.u32(132);
        p.length = p.u32(140);
        p.quality = p.u32(148);
        p.rectRight = p.u16(160);
        p.rectBottom = p.u16(162);
        p.bitCount = p.u16(186);
        p.compression = p.tag(188);
        p.imageSize = p.u32(192);
        p.moviSize = p.u32(216);
        // The "movi" size counts from its tag at 220, so an empty list (size 4) ends at 224, where
        // the loop then does not run.
        const size_t moviEnd = 220 + size_t{p.moviSize};
        // Each chunk is an 8-byte tag and size plus data padded to an even length. Sizes 5 then 8
        // give offsets 4 and 4+8+6 = 18.
        for (size_t at = 224; at < moviEnd;) {
            if (p.tag(at) != "00dc")
                throw std::runtime_error("unexpected chunk in movi");
            const uint32_t size = p.u32(at + 4);
            p.chunks.push_back({static_cast<uint32_t>(at - 220), size});
            at += 8 + size + (size & 1);
        }
        // An index is optional: in a cut-off recording the chunks after the last checkpoint
        // overwrite it, so hasIndex stays false.
        if (moviEnd + 8 <= p.file.size() && p.tag(moviEnd) == "idx1") {
            p.hasIndex = true;
            const uint32_t size = p.u32(moviEnd + 4);
            // Each entry is 16 bytes: tag, flags, offset from the "movi" tag, and size.
            for (size_t at = moviEnd + 8; at < moviEnd + 8 + size; at += 16) {
                if (p.tag(at) != "00dc")
                    throw std::runtime_error("unexpected index entry");
                p.indexFlags.push_back(p.u32(at + 4));
                p.index.push_back({p.u32(at + 8), p.u32(at + 12)});
            }
        }
        return p;
    }
};

}  // namespace qb::media::test

/*
 * Produces test frames without a real screen: each capture fills the caller's buffer with either
 * fixed pseudo-random noise or one solid colour, and from the ninth capture on also sets one
 * marker pixel; the height argument is ignored.
 */
#include <algorithm>

#include "core/errors.h"
#include "screen/frame_source.h"

namespace qb {
namespace {

class SyntheticFrameSource final : public FrameSource {
public:
    SyntheticFrameSource(uint32_t width, bool noise) : width_(width), noise_(noise) {}

    BackendDescription describe() const override {
        BackendDescription d;
        d.kind = static_cast<uint32_t>(BackendKind::kSynthetic);
        return d;
    }

    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override {
        if (cancel && cancel())
            throw CaptureCancelled();
        if (noise_) {
            // The seed is reset on every call, so every noise frame is identical; the OR forces
            // the top byte to 0xFF.
            uint32_t x = 123456789u;
            for (auto& p : pixels) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                p = x | 0xFF000000u;
            }
        } else {
            std::fill(pixels.begin(), pixels.end(), 0xFF164652u);
        }
        ++frames_;
        if (frames_ > 8) {
            // Row 40, column 40 when width is the row length; skipped when the buffer is too small
            // to hold it.
            const size_t index = size_t{width_} * 40 + 40;
            if (index < pixels.size())
                pixels[index] = 0xFFAA5500u;
        }
        return true;
    }

private:
    uint32_t width_;
    bool noise_;
    uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makeSyntheticFrameSource(uint32_t width, uint32_t /*height*/,
                                                      bool noise) {
    return std::make_unique<SyntheticFrameSource>(width, noise);
}

}  // namespace qb

// The generation-5 stream controller on arbitrary viewer packets, after its offer: acceptance,
// key-frame and fallback requests, feedback and recovery acknowledgements either apply or are
// refused with std::runtime_error; the target rates stay within their bounds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "screen/video_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qb::VideoStreamController video(true, [] { return uint64_t{1'000'000}; });
    std::atomic<bool> refresh{false};
    video.offer([](qb::ByteView) { return true; }, 64, 48);
    // The input is split into packets at each "QBVC", so sequences of packets are explored too.
    size_t start = 0;
    for (size_t i = 4; i <= size; ++i) {
        const bool boundary = i == size || (i + 4 <= size && data[i] == 'Q' && data[i + 1] == 'B' &&
                                            data[i + 2] == 'V' && data[i + 3] == 'C');
        if (!boundary)
            continue;
        try {
            video.onControlPacket(qb::ByteView(data + start, i - start), refresh);
        } catch (const std::runtime_error&) {
        }
        start = i;
    }
    if (video.targetFrameRate() < 5 || video.targetFrameRate() > 30 ||
        video.targetBitRate() < 512'000 || video.targetBitRate() > 200'000'000)
        __builtin_trap();
    return 0;
}

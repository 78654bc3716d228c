// The handshake transcript reader on arbitrary JSON text: parseTranscript, then the validating
// binary form. A transcript that passes must write JSON that reads back to the same transcript.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "channel/managed_handshake.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qb::HandshakeTranscript transcript;
    try {
        transcript = qb::parseTranscript(qb::parseJson(input));
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (qb::parseTranscript(qb::parseJson(qb::transcriptJson(transcript))) != transcript)
        __builtin_trap();
    try {
        qb::transcriptBytes(transcript);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

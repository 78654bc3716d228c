// The direct listener's reading of a viewer's handshake message on arbitrary bytes: the length
// prefix, then the request. A request the listener accepts as a channel request keeps its
// limits, and a channel request the viewer would send reads back as itself.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "direct/direct_handshake.h"
#include "direct/direct_message_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        (void)qb::parseHandshakeLength(qb::ByteView(data, size < 4 ? size : 4));
    } catch (const std::runtime_error&) {
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const qb::DirectRequest request = qb::parseDirectRequest(text);
        if (request.wellFormedChannel) {
            if (request.channel < 1 || request.channel > 3 ||
                request.sessionId.size() > qb::kMaxDirectSessionId ||
                request.token.get().size() > qb::kMaxDirectToken) {
                __builtin_trap();
            }
            const qb::SecretString again =
                qb::channelRequestJson(request.sessionId, request.token.get(), request.channel);
            const qb::DirectRequest reread = qb::parseDirectRequest(again.get());
            if (!reread.wellFormedChannel || reread.sessionId != request.sessionId ||
                reread.token.get() != request.token.get() || reread.channel != request.channel) {
                __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}

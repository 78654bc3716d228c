// The STUN parsers on arbitrary bytes: the binding request parser, the response parser (with the
// transaction id taken from the input, so matching responses are reached) and the stream framing.
// An accepted response must re-encode to a response that parses to the same address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "transport/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    (void)qb::parseStunBindingRequest(input);
    (void)qb::looksLikeStun(input);
    try {
        (void)qb::stunMessageSize(input);
    } catch (const std::runtime_error&) {
    }

    qb::StunTransactionId id{};
    if (size >= 20)
        std::copy(data + 8, data + 20, id.begin());
    try {
        const qb::StunAddress address = qb::parseStunBindingResponse(input, id);
        const qb::Bytes again = qb::buildStunBindingResponse(id, address);
        if (!(qb::parseStunBindingResponse(again, id) == address))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

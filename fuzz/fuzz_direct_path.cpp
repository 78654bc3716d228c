// The direct path's parsers of peer input on arbitrary bytes: candidate texts (an accepted text
// names a kind, a host and a port in range) and the path hello checks of both roles and both UDP
// variants (an accepted hello returns the payload it was given).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "transport/direct_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = qb::parseCandidateText(text)) {
        if (parsed->port == 0 || parsed->host.empty() || size > qb::kMaxCandidateTextChars)
            __builtin_trap();
    }
    const qb::ByteView input(data, size);
    for (const uint8_t role : {1, 2}) {
        for (const bool ordered : {false, true}) {
            try {
                if (const auto nonce = qb::checkUdpPathHello(input, role, ordered)) {
                    if (nonce->size() != (ordered ? 41u : 33u) || (*nonce)[0] != 3 - role)
                        __builtin_trap();
                }
            } catch (const std::runtime_error&) {
            }
        }
        try {
            if (qb::checkTcpPathHello(input, role).size() != 33)
                __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

// The viewer's reading of the direct listener's answers on arbitrary bytes: the discovery record
// and the channel attachment answer. An accepted discovery record keeps its limits and survives
// being written and read again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "direct/direct_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const qb::DiscoveryRecord record = qb::parseDiscoveryAnswer(text);
        if (record.hostLocator.size() > qb::kMaxHostLocator || record.proof.size() > 256)
            __builtin_trap();
        const qb::DiscoveryRecord again = qb::parseDiscoveryAnswer(qb::discoveryAnswerJson(record));
        if (again.hostLocator != record.hostLocator || again.proof != record.proof ||
            again.computerName != record.computerName || again.version != record.version) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    try {
        qb::parseChannelAnswer(text);
    } catch (const qb::DirectChannelRefused& refused) {
        if (refused.code.size() > 64)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

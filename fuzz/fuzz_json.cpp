// parseJson on arbitrary bytes with the general limits. Every accepted input must survive a
// serialise/parse round trip unchanged, and every decoded string must be well-formed UTF-8 that
// converts to UTF-16 and back unchanged.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace {

void checkStrings(const qb::Json& value) {
    if (value.kind == qb::JsonKind::String) {
        if (!qb::isValidUtf8(value.text))
            __builtin_trap();
        if (qb::wideToUtf8(qb::utf8ToWide(value.text)) != value.text)
            __builtin_trap();
    }
    for (const qb::Json& item : value.items)
        checkStrings(item);
    for (const auto& [key, item] : value.members) {
        if (!qb::isValidUtf8(key))
            __builtin_trap();
        checkStrings(item);
    }
}

// Same kind, text, items and members, recursively.
bool sameValue(const qb::Json& a, const qb::Json& b) {
    if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size()) {
        return false;
    }
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (!sameValue(a.items[i], b.items[i]))
            return false;
    }
    for (auto ia = a.members.begin(), ib = b.members.begin(); ia != a.members.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !sameValue(ia->second, ib->second))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qb::Json value;
    try {
        value = qb::parseJson(input);
    } catch (const std::runtime_error&) {
        return 0;  // rejected input; any other exception escapes and is reported
    }
    checkStrings(value);

    // Control bytes are written as six-byte \u00xx escapes, so the canonical text can outgrow the
    // input; the size limit is raised to fit it while the depth limit stays.
    const std::string serialized = qb::serializeJson(value);
    const uint64_t maxBytes = serialized.size() > qb::kGeneralJsonLimits.maxBytes
                                  ? serialized.size()
                                  : qb::kGeneralJsonLimits.maxBytes;
    const qb::Json reparsed =
        qb::parseJson(serialized, qb::JsonLimits{maxBytes, qb::kGeneralJsonLimits.maxDepth});
    if (!sameValue(value, reparsed))
        __builtin_trap();
    if (qb::serializeJson(reparsed) != serialized)
        __builtin_trap();
    return 0;
}

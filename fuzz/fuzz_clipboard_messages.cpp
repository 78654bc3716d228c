// The clipboard messages the host reads from the viewer, on arbitrary bytes: the offer JSON (an
// accepted offer must pass the rules and survive writing and reading back), a range request for
// the host's offer (always answered, never with bytes of a file that is not there), a range
// response to a pending fetch (checked before any byte is used), and the X file lists that local
// programs hand over. The first byte picks the reader.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "clipboard/clip_offer.h"
#include "clipboard/clip_ranges.h"
#include "clipboard/clipboard_state.h"
#include "core/clock.h"
#include "core/json.h"

namespace {

using qb::clipboard::ClipboardState;
using qb::clipboard::ClipEntry;
using qb::clipboard::ClipOffer;

void readOffer(std::string_view input) {
    const qb::Json json = qb::parseJson(input, {1048576, 16});
    const ClipOffer offer = qb::clipboard::parseOffer(json);
    qb::clipboard::validateOffer(offer);
    const ClipOffer again = qb::clipboard::parseOffer(
        qb::parseJson(qb::clipboard::serializeOffer(offer), {1048576, 16}));
    if (again.id != offer.id || again.entries.size() != offer.entries.size())
        __builtin_trap();
}

void serveRequest(std::string_view input) {
    size_t answers = 0;
    ClipboardState state([&](qb::data::DataType, std::string_view, qb::ByteView payload) {
        const qb::Json answer = qb::parseJson(qb::asText(payload), {131072, 16});
        if (qb::member(answer, "Failed").text != "true")
            __builtin_trap();  // nothing exists to be served
        ++answers;
    });
    state.peerAcceptsFiles = true;
    auto offer = std::make_shared<ClipOffer>();
    offer->id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    offer->entries.push_back({"a.bin", false, 100000, 638000000000000000, "/nonexistent-qb/a.bin"});
    state.localOffer = offer;
    qb::clipboard::serveRangeRequest(state, "5a8b2c1e-0000-4000-8000-000000000001",
                                     qb::parseJson(input, {32768, 16}));
    if (answers != 1)
        __builtin_trap();
}

void verifyResponse(std::string_view input) {
    std::shared_ptr<ClipboardState> state;
    state = std::make_shared<ClipboardState>(
        [&](qb::data::DataType, std::string_view id, qb::ByteView) {
            state->responseReceived(id, qb::parseJson(input, {131072, 16}));
        });
    auto offer = std::make_shared<ClipOffer>();
    offer->id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    offer->entries.push_back({"a.bin", false, 70000, 638000000000000000, ""});
    {
        std::lock_guard lock(state->mutex);
        state->remoteOffer = offer;
    }
    qb::ManualClock clock;
    const qb::Bytes bytes = qb::clipboard::readRemoteRange(*state, *offer, 0, 65536, 10, clock);
    if (bytes.size() != 10)
        __builtin_trap();
}

void readFileList(std::string_view input, bool gnome) {
    for (const std::string& path : qb::clipboard::parseFileList(input, gnome)) {
        if (path.empty() || path.front() != '/')
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0:
                readOffer(input);
                break;
            case 1:
                serveRequest(input);
                break;
            case 2:
                verifyResponse(input);
                break;
            default:
                readFileList(input, data[0] % 5 == 4);
                break;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}

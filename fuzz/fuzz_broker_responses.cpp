// The readers of the broker's answers (lease, request list, decision, session status) on arbitrary
// JSON: they must either return checked values or throw, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/json.h"
#include "runtime/broker_messages.h"
#include "runtime/host_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qb::Json value;
    try {
        value = qb::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    const auto attempt = [](auto&& read) {
        try {
            read();
        } catch (const std::exception&) {
        }
    };
    attempt([&] { qb::readLeaseGrant(value, false); });
    attempt([&] { qb::readLeaseGrant(value, true); });
    attempt([&] {
        qb::checkRequestList(value);
        for (const qb::Json& request : value.items) {
            attempt([&] { qb::readRequestHead(request); });
            attempt([&] { qb::decisionBody(request, {true, 15, true, false}); });
            attempt([&] { qb::readSessionGrant(request, request, 15); });
        }
    });
    attempt([&] { qb::readSessionGrant(value, value, 1); });
    attempt([&] { qb::readSessionStatus(value); });
    return 0;
}

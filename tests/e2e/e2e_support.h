// What the whole-system tests share: one qb-broker per test process and the wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "broker_fixture.h"

namespace qb::e2e {

// One broker with its test controls per test process; its destructor (at exit) ends it.
inline broker::test::BrokerProcess& sharedBroker() {
    static broker::test::BrokerProcess process(
        {"--listen", "127.0.0.1:0", "--test-controls", "--quiet"});
    return process;
}

// Polls `condition` until it holds or `timeout` has passed; its last answer. Generous by default:
// a host start makes an RSA key and a password verifier, slow on a loaded machine.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace qb::e2e

// What the whole-system tests share: one qb-broker per test process, its test controls and call
// log, a host configuration, and the wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "broker_fixture.h"
#include "core/json.h"
#include "quillbeam/host.h"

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

// Calls the broker's test control `path` (under /api/test/); a refusal fails the test.
inline Json brokerControl(const broker::test::BrokerProcess& broker, const std::string& path,
                          const std::optional<std::string>& body) {
    const auto result =
        broker::test::httpRequest(broker.httpUrl() + "/api/test/" + path, body, {}, "");
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return result.json();
}

// How often the broker's call log holds `method` `path`.
inline size_t brokerCallCount(const broker::test::BrokerProcess& broker, const std::string& method,
                              const std::string& path) {
    size_t count = 0;
    const Json log = brokerControl(broker, "calls", std::nullopt);
    for (const Json& call : member(log, "calls").items) {
        count +=
            text(member(call, "method"), 16) == method && text(member(call, "path"), 4096) == path;
    }
    return count;
}

// A host configuration for the broker at `brokerUrl`.
inline HostConfig hostConfig(const std::string& brokerUrl, uint32_t capabilities = 15,
                             uint32_t options = 0) {
    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = capabilities;
    config.options = options;
    std::strncpy(config.brokerUrl, brokerUrl.c_str(), sizeof config.brokerUrl - 1);
    return config;
}

}  // namespace qb::e2e

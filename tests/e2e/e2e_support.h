// What the whole-system tests share: one qb-broker per test process, its test controls and call
// log, a host configuration, and the wait for a condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker_fixture.h"
#include "core/json.h"
#include "quillbeam/host.h"
#include "temp_folder.h"
#include "viewer_session.h"

namespace qb::e2e {

// Environment variables set for one test and put back afterwards.
class ScopedEnv {
public:
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

inline HostStatus hostStatus(uint64_t handle) {
    HostStatus s{};
    s.recordSize = sizeof s;
    EXPECT_EQ(getHostStatus(handle, &s), QB_STATUS_OK);
    return s;
}

// Allows the next request the host asks its user about; false when none came.
inline bool approveNextRequest(uint64_t handle) {
    if (!waitFor([&] { return hostStatus(handle).state == QB_STATE_CONSENT; }))
        return false;
    const HostStatus pending = hostStatus(handle);
    return decideRequest(handle, pending.requestToken, pending.requestedCapabilities, 1) ==
           QB_STATUS_OK;
}

// A viewer session for the registered host `handle` with `options` (its ID and password are
// filled in here): asks for access, allows the request at the host and connects. Null, with a
// test failure, when the host was never asked.
inline std::unique_ptr<viewer::ViewerSession> connectApprovedViewer(uint64_t handle,
                                                                    viewer::ViewerOptions options) {
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    EXPECT_EQ(getHostCredentials(handle, &credentials), QB_STATUS_OK);
    options.hostId = credentials.hostId;
    options.password = credentials.password;
    std::memset(&credentials, 0, sizeof credentials);
    auto viewer = std::make_unique<viewer::ViewerSession>(std::move(options));
    std::thread asking([&] {
        try {
            viewer->requestAccess();
        } catch (const viewer::ViewerFailure&) {
        }
    });
    const bool asked = approveNextRequest(handle);
    if (!asked)
        viewer->close();
    asking.join();
    if (!asked) {
        ADD_FAILURE() << "the host was never asked";
        return nullptr;
    }
    viewer->connect();
    return viewer;
}

#ifdef QB_VIEWER_PATH
// Starts qb-viewer against the host `handle` with `command` (options and command words), its
// standard error to `errorPath`; the password goes through its environment, never its command
// line. A pipe from its standard output, or null.
inline FILE* startViewerProgram(uint64_t handle, const std::string& brokerUrl,
                                const std::string& command, const std::string& errorPath) {
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    EXPECT_EQ(getHostCredentials(handle, &credentials), QB_STATUS_OK);
    std::string line = QB_VIEWER_PATH;
    line += " --broker ";
    line += brokerUrl;
    line += " --host-id ";
    line += credentials.hostId;
    line += " ";
    line += command;
    line += " 2>";
    line += errorPath;
    ::setenv("QB_VIEWER_PASSWORD", credentials.password, 1);
    std::memset(&credentials, 0, sizeof credentials);
    FILE* pipe = ::popen(line.c_str(), "r");
    ::unsetenv("QB_VIEWER_PASSWORD");
    return pipe;
}

struct ViewerRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs qb-viewer to its end once the host is registered (each run is a session of its own: a
// live one would hold up the next request), allowing its request.
inline ViewerRun runViewerProgram(uint64_t handle, const std::string& brokerUrl,
                                  const std::string& command) {
    EXPECT_TRUE(waitFor([&] { return hostStatus(handle).state == QB_STATE_REGISTERED; }));
    qb::testing::TempFolder logs;
    ViewerRun run;
    FILE* pipe = startViewerProgram(handle, brokerUrl, command, logs / "err");
    if (pipe == nullptr)
        return run;
    std::thread approving([handle] { approveNextRequest(handle); });
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    const int exit = ::pclose(pipe);
    approving.join();
    run.status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
    run.err = logs.read("err");
    return run;
}
#endif

}  // namespace qb::e2e

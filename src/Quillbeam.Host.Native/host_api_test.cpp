// The control interface's record validation and handle rules, through the exported C functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quillbeam/host.h"

// Defined in the C-compiled header test: it fills a record with the view and control bits and the
// adaptive-stream option, keeps the URL's last byte NUL, and returns createHost's status, so these
// tests also show the header builds as C.
extern "C" uint32_t qbHeaderCheckCreate(const char* url, uint64_t* handle);

namespace {

// The record is zero-filled first, so every URL byte past the copied text is NUL. The copy stops
// at 2048 bytes, so a URL of exactly 2048 bytes has no terminator, which the last case relies on.
HostConfig makeConfig(uint32_t capabilities, uint32_t options, const std::string& url) {
    HostConfig config;
    std::memset(&config, 0, sizeof config);
    config.recordSize = QB_HOST_CONFIG_SIZE;
    config.version = QB_HOST_CONFIG_VERSION;
    config.capabilities = capabilities;
    config.options = options;
    std::memcpy(config.brokerUrl, url.data(), std::min(url.size(), sizeof config.brokerUrl));
    return config;
}

// The cases fix the check order: record size before version (size 1 with version 2 still gives
// INVALID_ARGUMENT), and capabilities before the URL (2, control without view, with an empty URL
// gives INVALID_CAPABILITIES). The 2047-byte URL is 8 + 2033 + 6 bytes, leaving exactly one NUL in
// the field.
TEST(HostApi, CreateValidatesTheRecordInOrder) {
    const std::string ok = "https://broker.example:47800";
    struct Case {
        const char* name;
        HostConfig config;
        uint32_t expected;
    } cases[] = {
        {"valid", makeConfig(15, 1, ok), QB_STATUS_OK},
        {"tunnels only", makeConfig(16, 0, ok), QB_STATUS_OK},
        {"record size 2063", [&] { auto c = makeConfig(15, 1, ok); c.recordSize = 2063; return c; }(),
         QB_STATUS_INVALID_ARGUMENT},
        {"version 2", [&] { auto c = makeConfig(15, 1, ok); c.version = 2; return c; }(),
         QB_STATUS_UNSUPPORTED_VERSION},
        {"size before version", [&] { auto c = makeConfig(15, 1, ok); c.recordSize = 1; c.version = 2; return c; }(),
         QB_STATUS_INVALID_ARGUMENT},
        {"control without view", makeConfig(2, 0, ok), QB_STATUS_INVALID_CAPABILITIES},
        {"clipboard without view", makeConfig(12, 0, ok), QB_STATUS_INVALID_CAPABILITIES},
        {"unknown capability", makeConfig(33, 0, ok), QB_STATUS_INVALID_CAPABILITIES},
        {"unknown option", makeConfig(15, 8, ok), QB_STATUS_INVALID_CAPABILITIES},
        {"capabilities before url", makeConfig(2, 0, ""), QB_STATUS_INVALID_CAPABILITIES},
        {"empty url", makeConfig(15, 1, ""), QB_STATUS_INVALID_ARGUMENT},
        {"url with a path", makeConfig(15, 1, ok + "/api"), QB_STATUS_INVALID_ARGUMENT},
        {"url with a query", makeConfig(15, 1, ok + "/?x=1"), QB_STATUS_INVALID_ARGUMENT},
        {"plain http elsewhere", makeConfig(15, 1, "http://broker.example"), QB_STATUS_INVALID_ARGUMENT},
        {"plain http on loopback", makeConfig(15, 1, "http://127.0.0.1:1"), QB_STATUS_OK},
        {"private LAN without opt-in", makeConfig(15, 1, "http://10.0.0.1"), QB_STATUS_INVALID_ARGUMENT},
        {"private LAN with opt-in", makeConfig(15, 5, "http://10.0.0.1"), QB_STATUS_OK},
        {"invalid UTF-8", makeConfig(15, 1, "https://br\xff" "oker"), QB_STATUS_INVALID_ARGUMENT},
        {"2047 bytes", makeConfig(15, 1, "https://" + std::string(2047 - 8 - 6, 'a') + ".local"),
         QB_STATUS_OK},
        {"2048 bytes without NUL", makeConfig(15, 1, std::string(2048, 'a')), QB_STATUS_INVALID_ARGUMENT},
    };
    // Each accepted record must yield a nonzero handle and is destroyed at once, so no host
    // outlives its case.
    for (Case& c : cases) {
        uint64_t handle = 0;
        EXPECT_EQ(createHost(&c.config, &handle), c.expected) << c.name;
        if (c.expected == QB_STATUS_OK) {
            EXPECT_NE(handle, 0u) << c.name;
            EXPECT_EQ(destroyHost(handle), QB_STATUS_OK);
        }
    }
    uint64_t handle = 0;
    EXPECT_EQ(createHost(nullptr, &handle), QB_STATUS_INVALID_ARGUMENT);
}

// A new host is idle and not running. It has no credentials, no pending request and no control
// session to stop, and its empty event queue reads as the JSON text null.
TEST(HostApi, HandlesAreNeverReusedAndDieWithDestroy) {
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(qbHeaderCheckCreate("https://broker.example", &first), QB_STATUS_OK);
    ASSERT_EQ(qbHeaderCheckCreate("https://broker.example", &second), QB_STATUS_OK);
    // Strictly larger here shows the second create did not hand back the first handle's value.
    EXPECT_GT(second, first);

    HostStatus status{};
    EXPECT_EQ(getHostStatus(0, &status), QB_STATUS_UNKNOWN_HANDLE);
    EXPECT_EQ(getHostStatus(first, &status), QB_STATUS_OK);
    EXPECT_EQ(status.state, QB_STATE_IDLE);
    EXPECT_EQ(status.running, 0u);

    HostCredentials credentials{};
    EXPECT_EQ(getHostCredentials(first, &credentials), QB_STATUS_WRONG_STATE);
    EXPECT_EQ(decideRequest(first, 1, 1, 1), QB_STATUS_NO_SUCH_REQUEST);
    EXPECT_EQ(stopControl(first), QB_STATUS_WRONG_STATE);

    char line[64];
    uint32_t required = 0;
    EXPECT_EQ(nextHostEvent(first, line, sizeof line, &required), QB_STATUS_OK);
    EXPECT_STREQ(line, "null");

    // After destroy, the handle is unknown to every call, including a second destroy.
    EXPECT_EQ(destroyHost(first), QB_STATUS_OK);
    EXPECT_EQ(destroyHost(first), QB_STATUS_UNKNOWN_HANDLE);
    EXPECT_EQ(getHostStatus(first, &status), QB_STATUS_UNKNOWN_HANDLE);
    EXPECT_EQ(stopHost(first), QB_STATUS_UNKNOWN_HANDLE);
    EXPECT_EQ(destroyHost(second), QB_STATUS_OK);
}

// Both records pass createHost, so this rule is checked only by startHost. Tunnels (16) without
// the direct-mode option are refused, and so is direct mode (option 2) with only files (8).
TEST(HostApi, StartNeedsViewOrDirectTunnels) {
    struct Case {
        uint32_t capabilities;
        uint32_t options;
        uint32_t expected;
    } cases[] = {
        {16, 0, QB_STATUS_INVALID_CAPABILITIES},
        {8, 2, QB_STATUS_INVALID_CAPABILITIES},
    };
    for (const Case& c : cases) {
        HostConfig config = makeConfig(c.capabilities, c.options, "https://broker.example");
        uint64_t handle = 0;
        ASSERT_EQ(createHost(&config, &handle), QB_STATUS_OK);
        EXPECT_EQ(startHost(handle), c.expected);
        EXPECT_EQ(destroyHost(handle), QB_STATUS_OK);
    }
}

}  // namespace

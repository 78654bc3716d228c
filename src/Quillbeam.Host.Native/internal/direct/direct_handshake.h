// The messages of the direct listener's handshake, both sides: a viewer asks either to discover
// the host ({"mode":"discover",...}) or to attach one channel of a session
// ({"mode":"channel","sessionId":...,"token":...,"channel":1..3}); the host answers with the
// discovery record, {"accepted":true}, or {"accepted":false,"error":<code>}.
//
// Pure functions over texts (no I/O); the parsers read peer input and are fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace qb {

inline constexpr const char* kDirectHostDiscoveryFailed = "Direct host discovery failed";
inline constexpr const char* kDirectRefusedNotReady = "host_not_ready";
inline constexpr const char* kDirectRefusedNotAuthorized = "not_authorized";
inline constexpr const char* kDirectRefusedAlreadyConnected = "channel_already_connected";

inline constexpr size_t kMaxDirectSessionId = 256;
inline constexpr size_t kMaxDirectToken = 4096;
inline constexpr size_t kMaxHostLocator = 128;

// A request as the listener reads it.
struct DirectRequest {
    bool discover = false;
    // For a channel request: false when the mode is not "channel", a member is missing or null,
    // or the channel is outside 1 to 3 (the answer is "not_authorized").
    bool wellFormedChannel = false;
    std::string sessionId;
    SecretString token;
    uint8_t channel = 0;
};
// Fails ("Invalid protocol data") for text that is not a JSON object, a "mode" that is not a
// string of at most 4,096 bytes, or members of the wrong type.
DirectRequest parseDirectRequest(std::string_view json);

// The viewer's requests.
std::string discoverRequestJson();
SecretString channelRequestJson(std::string_view sessionId, std::string_view token,
                                uint8_t channel);

// The listener's answers.
struct DiscoveryRecord {
    std::string hostLocator;
    std::string proof;
    std::optional<std::string> computerName;
    std::optional<std::string> version;
};
std::string discoveryAnswerJson(const DiscoveryRecord& record);
std::string acceptedAnswerJson();
std::string refusedAnswerJson(std::string_view code);

// A refused channel attachment; `code` is the listener's error code.
class DirectChannelRefused : public std::runtime_error {
public:
    explicit DirectChannelRefused(std::string code)
        : std::runtime_error("Direct channel refused"), code(std::move(code)) {}
    std::string code;
};

// The viewer's reading of a discovery answer: "accepted" must be a boolean ("Invalid protocol
// data"); unless it is true and "discovery" is an object, "Direct host discovery failed". The
// locator is at most 128 bytes, the proof 256, computer name and version 4,096 where present.
DiscoveryRecord parseDiscoveryAnswer(std::string_view json);
// The viewer's reading of a channel answer: returns when accepted; DirectChannelRefused with the
// code (at most 64 bytes) when refused; "Invalid protocol data" for anything else.
void parseChannelAnswer(std::string_view json);

}  // namespace qb

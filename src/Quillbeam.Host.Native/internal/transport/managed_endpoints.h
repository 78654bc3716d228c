// The broker's managed transport endpoints as the transport uses them: request bodies written
// member by member, response readers with their limits and member rules, and the polling loop with
// its budgets. Paths are relative to the broker's base address; {id} is the session id text as the
// session received it.
//
// Readers throw "Invalid protocol data" for every violation unless a text is named. Pure functions
// apart from pollPeer, which calls the broker from the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/managed_handshake.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/secret.h"

namespace qb {

inline constexpr uint64_t kPollIntervalMs = 75;
inline constexpr uint64_t kRelayPeerBudgetMs = 12000;
inline constexpr uint64_t kRelayCommitBudgetMs = 12000;
inline constexpr uint64_t kDirectPeerBudgetMs = 4000;
inline constexpr uint64_t kDirectSelectionBudgetMs = 4000;
inline constexpr uint64_t kDirectCommitBudgetMs = 3000;
inline constexpr size_t kMaxEndpointLists = 8;

inline constexpr const char* kConfigurationPath = "/api/managed-transport/configuration";

// "/api/sessions/" + id + "/" + rest, e.g. rest = "managed-relay/open".
std::string sessionPath(std::string_view sessionId, std::string_view rest);

// --- Configuration -------------------------------------------------------------------------------

struct ManagedTransportConfiguration {
    bool managedRelayEnabled = false;                // only the literal true
    std::vector<std::string> stunDatagramEndpoints;  // at most 8
    std::vector<std::string> stunStreamEndpoints;    // at most 8
};

ManagedTransportConfiguration readConfiguration(const Json& reply);

// --- Managed relay -------------------------------------------------------------------------------

// The relay endpoints gathered over the open replies of all channels.
struct RelayEndpoints {
    std::vector<std::string> datagram;           // at most 8
    std::vector<std::string> webSocket;          // at most 8 from the array, then the single member
    std::optional<std::string> singleWebSocket;  // the single member, equal in every reply
};

struct RelayOpenReply {
    uint8_t channel = 0;
    Bytes allocationId;                  // 16 bytes
    std::string allocationIdText;        // as received; names the allocation in the peer path
    SecretBytes authenticationKey;       // 32 bytes
    SecretString authenticationKeyText;  // as received; the relay key header value
};

// The open body without its closing brace, so that the handshake member can be appended:
// {"channel":c,"keyExchangePublicKey":K,"authVersion":v
std::string relayOpenBodyPrefix(uint8_t channel, std::string_view keyText, int authVersion);

// Checks a relay open reply for channel `channel` and role `role` (expiry later than `nowUnixMs`)
// and gathers its endpoints into `endpoints`.
RelayOpenReply readRelayOpenReply(const Json& reply, uint8_t channel, uint8_t role,
                                  int64_t nowUnixMs, RelayEndpoints& endpoints);

// "X-Quillbeam-Relay-Key: <key>\r\n".
SecretString relayKeyHeader(const SecretString& keyText);

// --- Peer states and commitment
// -------------------------------------------------------------------

// The "ready" member, which must be a JSON boolean.
bool readReady(const Json& reply);
// A commit status reply: the whole reply must be a JSON boolean.
bool readCommitStatus(const Json& reply);

// Polls `path` (GET with `headers`) every 75 ms until `done` holds for the current response,
// starting with `current`. Gives up when `stopped` reports true or `budgetMs` have passed since the
// first check, by throwing what `giveUp` throws. Returns the response that satisfied `done`.
Json pollPeer(const BrokerCall& broker, const std::string& path, std::string_view headers,
              Json current, const std::function<bool(const Json&)>& done, uint64_t budgetMs,
              const std::function<bool()>& stopped, const std::function<void()>& giveUp);

// --- Managed direct
// --------------------------------------------------------------------------------

struct ValidPath {
    std::string carrier;  // "udp" or "tcp"
    std::string proof;    // Base64 path proof
};

// The direct open body: candidates, key, "protocolVersion" 2, "authVersion", then the handshake
// object's JSON text and the valid path when given.
std::string directOpenBody(const std::vector<std::string>& candidates, std::string_view keyText,
                           int authVersion, const std::string* handshakeJson,
                           const ValidPath* validPath);

struct DirectPeerState {
    bool ready = false;
    std::string peerKeyExchangePublicKey;
    std::vector<std::string> peerCandidates;  // at most 32 of each kind are used later
    std::optional<std::string> selectedCarrier;
    std::optional<std::string> selectedPathProof;
};

// Reads a direct open reply or peer poll. Once "ready": "peerProtocolVersion" at least 2 (else
// "Unsupported direct protocol"), "role" equal to `role`, "expiresUtc" later than `nowUnixMs`.
DirectPeerState readDirectPeer(const Json& reply, uint8_t role, int authVersion, int64_t nowUnixMs);

}  // namespace qb

// The operator's side of the password proof: the statement a viewer encrypts for the host's
// temporary identity and attaches to its request as "unattendedAuthentication".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qb::viewer {

struct ProofInput {
    std::string hostPublicKeySpki;   // Base64 DER, as the broker's host lookup returns it
    std::string hostKeyFingerprint;  // 64 upper-case hex digits; must match the key
    std::string hostLocator;         // the host ID as the user typed it (dashes are dropped)
    std::string challengeId;
    std::string challengeNonce;
    std::string password;
    uint32_t requestedCapabilities = 0;
    std::optional<std::string> operatorKeyCommitment;  // 64 upper-case hex digits
    std::optional<bool> sessionContinuity;
    int64_t createdUnixSeconds = 0;  // 0: now
};

// The outer JSON object. Refuses (std::runtime_error) a fingerprint that does not belong to the
// key.
std::string buildUnattendedAuthentication(const ProofInput& input);

}  // namespace qb::viewer

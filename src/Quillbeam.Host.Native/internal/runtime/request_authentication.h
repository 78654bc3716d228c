// The check of a viewer's password proof ("unattendedAuthentication"): the viewer encrypts a short
// JSON statement holding the host password for the host's temporary identity; the host decrypts it
// and checks every member before the request is put to the local user. A request whose proof fails
// in any way is denied without asking and without telling the viewer why.
//
// Threading: called on the runtime thread; it only reads the identity and the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "crypto/identity.h"

namespace qb {

// True when `request` carries a valid proof for `identity` and `hostLocator` (dashes in the locator
// are ignored). Never throws; every failure gives false. The plaintext, the password in both
// encodings, the content key and the derived verifier are wiped on every path.
//
// Optional outputs, written only when the result is true (and reset to empty/false first):
//   operatorKeyCommitment: when not null, the statement must carry "operatorKeyCommitment" as 64
//     upper-case hexadecimal digits, which are handed back;
//   sessionContinuity: when not null, the statement's optional "sessionContinuity" boolean;
//   replayKey: when not null, the challenge ID and the statement's client nonce, which together
//     name this proof: the caller remembers them to refuse the same proof a second time.
bool verifyUnattendedAuthentication(const Identity& identity, const Json& request,
                                    std::string_view hostLocator,
                                    std::string* operatorKeyCommitment = nullptr,
                                    bool* sessionContinuity = nullptr,
                                    std::string* replayKey = nullptr) noexcept;

// The same check against a given wall-clock time (Unix milliseconds) instead of the current one.
bool verifyUnattendedAuthenticationAt(int64_t nowUnixMillis, const Identity& identity,
                                      const Json& request, std::string_view hostLocator,
                                      std::string* operatorKeyCommitment = nullptr,
                                      bool* sessionContinuity = nullptr,
                                      std::string* replayKey = nullptr) noexcept;

}  // namespace qb

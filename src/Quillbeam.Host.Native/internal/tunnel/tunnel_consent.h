// The host's answer to a tunnel's consent question: refused while the session ends, allowed at
// once when the host was set up to allow tunnels without asking (QUILLBEAM_TUNNELS_WITHOUT_ASKING),
// otherwise asked of the local user in the window's language, waiting up to 90 s for the answer.
// Only one question can be on the screen at a time in a process; a second one, like a host that
// has no way to ask, fails the tunnel with "Tunnel consent unavailable".
//
// Threading: the returned function runs on the tunnel's worker thread; the asker and the ending
// check are called there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/consent_prompt.h"
#include "tunnel/tunnel_service.h"

namespace qb::tunnel {

inline constexpr uint64_t kConsentWaitMs = 90000;
inline constexpr uint64_t kConsentPollMs = 10;

struct TunnelConsentOptions {
    bool withoutAsking = false;
    // Puts the question on the user's screen; null result: nobody can be asked.
    std::function<std::unique_ptr<ConsentPrompt>(const ConsentQuestion&)> ask;
    // True once the session is ending.
    std::function<bool()> ending;
    // Null: the language the window chose (its language file, else the display language).
    std::function<bool()> english;
    // Borrowed: the 90 s and the polling are measured on it.
    Clock* clock = &systemClock();
};

ConsentFunction makeTunnelConsent(TunnelConsentOptions options);

// The question for `port` in German or English.
ConsentQuestion tunnelConsentQuestion(uint16_t port, bool english);

}  // namespace qb::tunnel

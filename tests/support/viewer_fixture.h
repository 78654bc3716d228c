// Plays the viewer against qb-broker's viewer API: looks the host up, builds the password proof for
// the host's temporary identity and asks for a session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::testing {

struct ViewerRequestOptions {
    uint32_t capabilities = 15;
    std::vector<std::string> offers;  // options offered (each sent as "name":true)
    std::string password;             // empty: the host's password as given
    std::string* sentBody = nullptr;  // when set, receives the request body as sent
};

// Returns the request ID; fails the calling test (and returns "") when the broker refuses.
std::string requestSession(const std::string& brokerUrl, const std::string& hostId,
                           const std::string& hostPassword, const ViewerRequestOptions& options);

}  // namespace qb::testing

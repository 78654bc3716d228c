/*
 * Plays a viewer against the broker to get a request ID for a host. Any viewer failure becomes a
 * non-fatal test failure with an empty ID, not an exception.
 */
#include "viewer_fixture.h"

#include <gtest/gtest.h>

#include <atomic>

#include "viewer_api.h"

namespace qb::testing {

std::string requestSession(const std::string& brokerUrl, const std::string& hostId,
                           const std::string& hostPassword, const ViewerRequestOptions& options) {
    // The const flag stays false for the API's whole life here.
    const std::atomic<bool> never{false};
    viewer::ViewerApi api(brokerUrl, "", never);
    try {
        const viewer::HostLookup host = api.lookUp(hostId);
        // These sessions are never connected: any well-formed commitment will do.
        const std::string body = viewer::buildRequestBody(
            host, options.password.empty() ? hostPassword : options.password, options.capabilities,
            std::string(64, 'A'), options.offers);
        if (options.sentBody != nullptr)
            *options.sentBody = body;
        return api.request(body).requestId;
    } catch (const viewer::ViewerFailure& failure) {
        // ADD_FAILURE lets the test keep running, so callers see "" and must check it.
        ADD_FAILURE() << "the viewer request failed: " << failure.what();
        return "";
    }
}

}  // namespace qb::testing

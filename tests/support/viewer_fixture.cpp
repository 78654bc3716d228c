#include "viewer_fixture.h"

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "core/json.h"
#include "viewer_auth.h"

namespace qb::testing {

std::string requestSession(const std::string& brokerUrl, const std::string& hostId,
                           const std::string& hostPassword, const ViewerRequestOptions& options) {
    using broker::test::httpRequest;
    const auto found = httpRequest(brokerUrl + "/api/viewer/hosts/" + hostId, std::nullopt, {}, "");
    EXPECT_EQ(found.status, 200) << found.body;
    if (found.status != 200) return "";
    const Json lookup = found.json();
    viewer::ProofInput proof;
    proof.hostPublicKeySpki = text(member(lookup, "temporaryHostPublicKeySpki"), 4096);
    proof.hostKeyFingerprint = text(member(lookup, "publicKeyFingerprint"), 64);
    proof.hostLocator = text(member(lookup, "hostLocator"), 64);
    proof.challengeId = text(member(lookup, "challengeId"), 128);
    proof.challengeNonce = text(member(lookup, "challengeNonce"), 256);
    proof.password = options.password.empty() ? hostPassword : options.password;
    proof.requestedCapabilities = options.capabilities;
    proof.operatorKeyCommitment = std::string(64, 'A');
    const std::string body = "{\"hostLocator\":" + quoteJson(hostId) +
                             ",\"requestedCapabilities\":" + std::to_string(options.capabilities) +
                             ",\"unattendedAuthentication\":" +
                             viewer::buildUnattendedAuthentication(proof) + options.offers + "}";
    const auto created = httpRequest(brokerUrl + "/api/viewer/requests", body, {}, "");
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return "";
    return text(member(created.json(), "requestId"), 256);
}

}  // namespace qb::testing

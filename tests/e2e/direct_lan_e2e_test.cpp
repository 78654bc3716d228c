// Password-less direct mode end to end: the host through its control interface with the real
// qb-broker, a viewer that finds it on the LAN listener and asks with the discovery proof. Every
// host here binds its listener to 127.0.0.1 on a free port (the test programs' environment).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "direct/direct_client.h"
#include "e2e_support.h"
#include "tcp_test_peers.h"
#include "viewer_api.h"

namespace qb {
namespace {

using viewer::HostLookup;
using viewer::RequestState;
using viewer::RequestTicket;
using viewer::ViewerApi;

const std::atomic<bool> kNoStop{false};

class DirectLanE2E : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = &e2e::sharedBroker();
        HostConfig config = e2e::hostConfig(broker_->httpUrl(), 15, QB_OPTION_DIRECT_MODE);
        ASSERT_EQ(createHost(&config, &handle_), QB_STATUS_OK);
        ASSERT_EQ(startHost(handle_), QB_STATUS_OK);
        ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_REGISTERED; }));
        HostCredentials credentials{};
        credentials.recordSize = sizeof credentials;
        ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
        hostId_ = credentials.hostId;
        password_ = credentials.password;
        lookup_ = api_.lookUp(hostId_);
        ASSERT_EQ(lookup_.directEndpoints.size(), 1u);
        const std::string& endpoint = lookup_.directEndpoints.front();
        const std::string prefix = "tls://127.0.0.1:";
        ASSERT_EQ(endpoint.rfind(prefix, 0), 0u) << endpoint;
        port_ = static_cast<uint16_t>(std::stoi(endpoint.substr(prefix.size())));
    }
    void TearDown() override {
        if (handle_ != 0)
            EXPECT_EQ(destroyHost(handle_), QB_STATUS_OK);
    }

    uint32_t state() { return e2e::hostStatus(handle_).state; }
    DiscoveredHost discover() {
        return discoverDirectHost("127.0.0.1", port_, kNoStop, monotonicMillis() + 8000);
    }
    // Asks for a view session with `proof`; the request's ticket.
    RequestTicket ask(const std::string& proof) {
        HostLookup host = api_.lookUp(hostId_);
        host.directDiscoveryProof = proof;
        return api_.request(viewer::buildRequestBody(host, "", 1, "", {}));
    }
    // The request's state once the host has decided.
    RequestState decided(const RequestTicket& ticket) {
        RequestState polled;
        e2e::waitFor([&] {
            polled = api_.poll(ticket);
            return polled.state != "pending";
        });
        return polled;
    }
    // The host decides `ticket` without asking its user: it never shows a pending request.
    RequestState decidedWithoutAsking(const RequestTicket& ticket) {
        bool asked = false;
        RequestState polled;
        e2e::waitFor([&] {
            asked = asked || state() == QB_STATE_CONSENT;
            polled = api_.poll(ticket);
            return polled.state != "pending";
        });
        EXPECT_FALSE(asked);
        return polled;
    }

    broker::test::BrokerProcess* broker_ = nullptr;
    std::atomic<bool> cancel_{false};
    ViewerApi api_{e2e::sharedBroker().httpUrl(), "", cancel_};
    uint64_t handle_ = 0;
    std::string hostId_;
    std::string password_;
    HostLookup lookup_;
    uint16_t port_ = 0;
};

TEST_F(DirectLanE2E, RegistersWithoutPasswordAndIsFoundOverTlsOnItsEndpoint) {
    EXPECT_TRUE(password_.empty());
    EXPECT_FALSE(lookup_.passwordRequired);
    EXPECT_TRUE(lookup_.temporaryHostPublicKeySpki.empty());

    // The host the LAN answers for is the host the broker knows: same locator, and the
    // certificate is the key it registered.
    const DiscoveredHost found = discover();
    EXPECT_EQ(found.record.hostLocator, hostId_);
    EXPECT_EQ(found.certificateFingerprint, lookup_.publicKeyFingerprint);
    EXPECT_EQ(found.record.version, "0.28.0.0");
    EXPECT_FALSE(found.record.computerName->empty());
    EXPECT_LE(found.record.computerName->size(), 15u);

    // The reference viewer's discover command prints the same.
    const std::string command = std::string(QB_VIEWER_PATH) + " --direct 127.0.0.1:" +
                                std::to_string(port_) + " discover";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(::pclose(pipe), 0);
    const Json printed = parseJson(line);
    EXPECT_EQ(text(member(printed, "event"), 64), "discovered");
    EXPECT_EQ(text(member(printed, "hostLocator"), 128), hostId_);
    EXPECT_EQ(text(member(printed, "certificateFingerprint"), 64), lookup_.publicKeyFingerprint);
    EXPECT_FALSE(has(printed, "proof"));

    // The listener ends with the mode.
    ASSERT_EQ(stopHost(handle_), QB_STATUS_OK);
    ASSERT_TRUE(e2e::waitFor([&] { return e2e::hostStatus(handle_).running == 0; }));
    EXPECT_EQ(testing::connectLoopback(port_), -1);
}

TEST_F(DirectLanE2E, TheDiscoveryProofIsCheckedOnceAndPutsTheRequestToTheUser) {
    const std::string proof = discover().record.proof;
    const RequestTicket first = ask(proof);
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_CONSENT; }));
    const HostStatus pending = e2e::hostStatus(handle_);
    EXPECT_EQ(pending.requestedCapabilities, 1u);
    ASSERT_EQ(decideRequest(handle_, pending.requestToken, pending.requestedCapabilities, 0),
              QB_STATUS_OK);
    EXPECT_EQ(decided(first).state, "denied");

    // The same proof again, or one the listener never gave, is denied without asking.
    EXPECT_EQ(decidedWithoutAsking(ask(proof)).state, "denied");
    EXPECT_EQ(decidedWithoutAsking(ask("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")).state, "denied");

    // A fresh proof, allowed by the user: the broker hands the viewer the session's token.
    const RequestTicket allowed = ask(discover().record.proof);
    ASSERT_TRUE(e2e::approveNextRequest(handle_));
    const RequestState approved = decided(allowed);
    EXPECT_EQ(approved.state, "approved");
    EXPECT_FALSE(approved.sessionId.empty());
    EXPECT_FALSE(approved.directSessionToken.empty());
}

TEST_F(DirectLanE2E, RecoveryStartsTheListenerAgain) {
    const std::string before = discover().certificateFingerprint;
    // The lease is lost: the broker no longer knows it, so the next call fails with 401 and the
    // host registers again after its back-off, with a new listener and certificate.
    e2e::brokerControl(*broker_, "faults",
                       "{\"method\":\"GET\",\"path\":\"/api/host-requests\",\"status\":401,\"times\":1}");
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_RECOVERING; }));
    ASSERT_TRUE(e2e::waitFor([&] { return state() == QB_STATE_REGISTERED; }));
    HostCredentials credentials{};
    credentials.recordSize = sizeof credentials;
    ASSERT_EQ(getHostCredentials(handle_, &credentials), QB_STATUS_OK);
    const HostLookup again = api_.lookUp(credentials.hostId);
    ASSERT_EQ(again.directEndpoints.size(), 1u);
    const std::string prefix = "tls://127.0.0.1:";
    const auto port = static_cast<uint16_t>(
        std::stoi(again.directEndpoints.front().substr(prefix.size())));
    const DiscoveredHost found =
        discoverDirectHost("127.0.0.1", port, kNoStop, monotonicMillis() + 8000);
    EXPECT_NE(found.certificateFingerprint, before);
    EXPECT_EQ(found.certificateFingerprint, again.publicKeyFingerprint);
}

}  // namespace
}  // namespace qb

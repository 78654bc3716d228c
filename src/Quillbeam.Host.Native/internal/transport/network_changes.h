// What a direct UDP transport keeps from its setup to meet the peer again through the broker
// after a network change (network_changes.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker_client/broker_requests.h"

namespace qb {

struct KeptRendezvous {
    std::unique_ptr<BrokerRequests> broker;  // a client of its own, for the network-change thread
    std::string keyText;                     // the local key exchange key, Base64
    std::string handshakeJson;               // the handshake member as posted; empty when none
    int authVersion = 2;
    std::vector<std::string> stunDatagramEndpoints;
};

}  // namespace qb

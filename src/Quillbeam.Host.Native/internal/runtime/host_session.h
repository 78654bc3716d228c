// One approved viewer session. The runtime creates it, adds it to the host's session list, starts
// its thread and reaps it once it has ended.
//
// This is still the interim session: its thread tells the broker that the session ended (the host
// does not serve sessions yet) and finishes. The flags and the end record below are the session's
// lasting contract with the runtime and the control interface.
//
// Threads: the runtime thread creates, starts and reaps; the control interface and the runtime set
// the atomic flags; the session thread runs the body.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/diagnostics.h"
#include "runtime/broker.h"

namespace qb {

// The options the decision response granted (read only when offered).
struct GrantedOptions {
    bool screenSettings = false;
    bool qbs5Resize = false;
    bool textInput = false;
    bool secureAttention = false;
    bool secureDesktopBridge = false;
    bool displaySwitch = false;
    bool qbs5Video = false;
};

struct HostSessionParams {
    uint64_t number = 0;
    uint32_t capabilities = 0;
    std::string sessionId;
    int64_t expiryUnixMs = 0;
    GrantedOptions options;
    uint32_t transportMode = 0;
    bool approvedThroughDirectListener = false;
};

class HostSession {
public:
    HostSession(HostSessionParams params, Broker broker, DiagnosticQueue& events);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    void start();
    // Asks the session to end; `userEnded` when the local user stopped sharing.
    void requestStop(bool userEnded);
    // Waits for the session thread.
    void join();

    uint32_t capabilities() const { return params_.capabilities; }
    const std::string& sessionId() const { return params_.sessionId; }
    bool ended() const { return ended_.load(); }
    bool connected() const { return false; }
    // The end record: state in the high 32 bits, detail in the low; the first writer wins.
    bool recordEnd(uint32_t state, uint32_t detail);
    uint64_t endRecord() const { return endRecord_.load(); }

    std::atomic<bool> revokeControl{false};
    std::atomic<bool> revokeData{false};
    std::atomic<int64_t> expiryUnixMs;

private:
    void run();

    HostSessionParams params_;
    Broker broker_;
    DiagnosticQueue& events_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> userEnded_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> endRecord_{0};
    std::thread thread_;
};

}  // namespace qb

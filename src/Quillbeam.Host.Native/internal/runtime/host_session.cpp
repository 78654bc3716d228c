#include "runtime/host_session.h"

#include <exception>

namespace qb {

HostSession::HostSession(HostSessionParams params, Broker broker, DiagnosticQueue& events)
    : expiryUnixMs(params.expiryUnixMs),
      params_(std::move(params)),
      broker_(std::move(broker)),
      events_(events) {}

HostSession::~HostSession() {
    requestStop(false);
    join();
}

void HostSession::start() {
    thread_ = std::thread([this] { run(); });
}

void HostSession::requestStop(bool userEnded) {
    if (userEnded)
        userEnded_.store(true);
    stop_.store(true);
}

void HostSession::join() {
    if (thread_.joinable())
        thread_.join();
}

bool HostSession::recordEnd(uint32_t state, uint32_t detail) {
    uint64_t expected = 0;
    const uint64_t record = (uint64_t{state} << 32) | detail;
    return endRecord_.compare_exchange_strong(expected, record);
}

void HostSession::run() {
    // Interim body: the host cannot serve a session yet, so it ends the session at the broker at
    // once instead of leaving the viewer waiting for a transport that never comes.
    uint32_t lastStep = 1;
    try {
        broker_.request("/api/sessions/" + params_.sessionId + "/stop", std::string("null"));
        lastStep = 2;
    } catch (const std::exception&) {
        // The broker expires the session on its own; nothing else to undo here.
    }
    const uint64_t record = endRecord_.load();
    if (record == 0) {
        events_.post("host_session_end", 9, lastStep);
    } else {
        events_.post("host_session_end", static_cast<uint32_t>(record >> 32),
                     static_cast<uint32_t>(record));
    }
    ended_.store(true);
}

}  // namespace qb

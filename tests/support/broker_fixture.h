// Test helpers for qb-broker: the real program started on ephemeral loopback ports, an HTTP(S)
// client on libcurl that trusts the broker's own certificate, and the two kinds of relay sides
// (a UDP socket and a WebSocket client). Each helper is used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"

namespace qb::broker::test {

// The qb-broker process. Started with the given arguments (plus nothing else); its start line is
// read from stdout and its stderr goes to a temporary file. The destructor kills it by PID.
class BrokerProcess {
public:
    explicit BrokerProcess(const std::vector<std::string>& arguments);
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // Sends SIGTERM and waits (SIGKILL after 10 s); returns the exit status, or -1 when it did not
    // exit by itself. The sanitizers make a service with memory errors or leaks exit non-zero.
    int stop();

    const Json& startLine() const { return startLine_; }
    std::string address(const char* listener) const;  // "127.0.0.1:port" from the start line
    std::string httpsUrl() const { return "https://" + address("https"); }
    std::string httpUrl() const { return "http://" + address("http"); }
    const std::string& certificatePem() const { return certificatePem_; }
    // Everything written to stderr so far.
    std::string log() const;

    // Runs qb-broker to its end with the arguments; returns (exit code, stdout text).
    static std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments);

private:
    pid_t pid_ = -1;
    std::string logPath_;
    Json startLine_;
    std::string certificatePem_;
};

struct HttpResult {
    long status = 0;
    std::string contentType;
    std::string body;
    Json json() const { return parseJson(body); }
};

// One request. `body` empty means GET, otherwise POST. `caPem` (the broker's certificate) is the
// only trust anchor for https URLs. `source`, when given, is the local loopback address the
// connection comes from ("127.0.0.2"), so that tests can act as several clients.
HttpResult httpRequest(const std::string& url, const std::optional<std::string>& body,
                       const std::vector<std::string>& headers, const std::string& caPem,
                       const std::string& source = "");

// A UDP socket on 127.0.0.1 with an ephemeral port.
class UdpSide {
public:
    UdpSide();
    ~UdpSide();
    UdpSide(const UdpSide&) = delete;
    UdpSide& operator=(const UdpSide&) = delete;

    uint16_t port() const { return port_; }
    void sendTo(const std::string& hostPort, ByteView datagram);
    // The next datagram, or nothing within the timeout.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A WebSocket client for "ws://" and "wss://" URLs; binary messages only.
class WebSocketSide {
public:
    // `source` as for httpRequest.
    WebSocketSide(const std::string& url, const std::string& caPem, const std::string& source = "");
    ~WebSocketSide();
    WebSocketSide(const WebSocketSide&) = delete;
    WebSocketSide& operator=(const WebSocketSide&) = delete;

    void send(ByteView message);
    // Sends the messages as one write, so that they arrive together.
    void sendTogether(const std::vector<Bytes>& messages);
    // The next message, or nothing within the timeout (also after the connection has closed).
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);
    bool closed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qb::broker::test

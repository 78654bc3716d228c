/*
 * Implements the scripted server: the constructor binds and listens, then one thread accepts a
 * connection at a time, reads up to the end of the headers, takes the path from the request line
 * and answers from the table that serve, hold and answerOthers fill. The table and the last
 * request are shared under the mutex, so the test thread may change answers while the server runs.
 * Shutting the listener down makes accept fail, which ends the loop and closes held connections.
 */
#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qb::testing {

namespace {

// A TCP socket bound to an ephemeral loopback port; returns the port.
uint16_t bindLoopback(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("test server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port zero in the address lets the kernel choose a free port; getsockname reads the chosen
    // one back into the same struct.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("test server: bind");
    }
    return ntohs(address.sin_port);
}

void sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; an error or zero drops
        // the rest of the reply.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    port_ = bindLoopback(listener_);
    if (::listen(listener_, 16) != 0)
        throw std::runtime_error("test server: listen");
    // Started last, once the port is known and the socket listens, so url and connects work as
    // soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, so run leaves its loop and this join
    // returns.
    thread_.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serve(const std::string& path, int status, const Bytes& body) {
    std::lock_guard lock(mutex_);
    // A later call for the same path replaces the earlier answer.
    answers_[path] = Answer{status, body, false};
}

void LoopbackHttpServer::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{0, {}, true};
}

void LoopbackHttpServer::answerOthers(std::string response) {
    std::lock_guard lock(mutex_);
    otherResponse_ = std::move(response);
}

std::string LoopbackHttpServer::lastRequest() const {
    std::lock_guard lock(mutex_);
    return lastRequest_;
}

void LoopbackHttpServer::run() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            break;
        std::string request;
        char buffer[4096];
        // Stops at the blank line ending the headers; a request body is not read, and a closed or
        // failed read keeps what arrived.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        ++requests_;
        // "GET /path HTTP/1.1"
        const size_t start = request.find(' ');
        // For "GET /crl HTTP/1.1" start is 3, end is 8 and the path is "/crl"; without two spaces
        // the path is empty.
        const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        const std::string path =
            end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
        Answer answer;
        std::string other;
        {
            std::lock_guard lock(mutex_);
            lastRequest_ = request;
            // A path's own answer wins over answerOthers; copies are taken so the reply is sent
            // after the lock is released.
            if (auto found = answers_.find(path); found != answers_.end())
                answer = found->second;
            else
                other = otherResponse_;
        }
        // The socket stays open in held_ until the loop ends, so the client waits with no reply.
        if (answer.hold) {
            held_.push_back(client);
            continue;
        }
        // An empty otherResponse_ means no fallback, so the default Answer sends 404 with an empty
        // body.
        if (!other.empty()) {
            sendAll(client, other.data(), other.size());
            ::close(client);
            continue;
        }
        const std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) +
            " Scripted\r\nContent-Length: " + std::to_string(answer.body.size()) +
            "\r\nConnection: close\r\n\r\n";
        sendAll(client, head.data(), head.size());
        sendAll(client, reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
        ::close(client);
    }
    for (const int client : held_)
        ::close(client);
}

RefusingPort::RefusingPort() {
    // Bound but never listening, so connects to this port are refused while the socket keeps the
    // port taken.
    port_ = bindLoopback(socket_);
}

RefusingPort::~RefusingPort() {
    ::close(socket_);
}

std::string RefusingPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qb::testing

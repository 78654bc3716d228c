// Plain TCP peers on loopback for the tunnel tests and benchmarks: a server that runs one handler
// thread per accepted connection, and blocking client helpers.
//
// Threading: the server accepts on its own thread; its destructor closes the listener and joins
// every handler (handlers must end once their peer closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::testing {

inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size());
}

// Reads until the peer's end of file (true) or an error (false); `sink` sees every piece.
inline bool readToEnd(int fd, const std::function<void(const uint8_t*, size_t)>& sink) {
    std::vector<uint8_t> buffer(65536);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        sink(buffer.data(), static_cast<size_t>(n));
    }
}

inline std::string readAllText(int fd) {
    std::string out;
    readToEnd(fd,
              [&](const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
    return out;
}

// Reads up to and including the first blank line (an HTTP request head).
inline std::string readHead(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

class TcpTestServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit TcpTestServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener_, 128);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpTestServer() {
        stop_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (std::thread& handler : handlers_)
            handler.join();
    }
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            accepted_.fetch_add(1);
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, fd] {
                handler_(fd);
                ::close(fd);
            });
        }
    }

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> handlers_;  // mutex_
    std::thread thread_;
};

}  // namespace qb::testing

/*
 * Starts the broker for tests and talks to it. BrokerProcess spawns the broker binary, takes its
 * first stdout line as a JSON start line (listener addresses and, if present, a certificate),
 * sends its stderr to a temporary log, and stops it on destruction; runToEnd runs one command
 * through to its exit. httpRequest makes a single blocking curl request, and UdpSide is a loopback
 * UDP socket. WebSocketSide is a blocking WebSocket client over plain TCP or TLS whose receive
 * pumps an io_context in short slices.
 */
#include "broker_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "crypto/crypto.h"
#include "transport/coalescing_stream.h"

extern char** environ;

namespace qb::broker::test {
namespace {

// How long the constructor waits for the broker's start line.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// The pointers point into arguments, which must outlive the result and stay unchanged; the
// trailing null ends argv for posix_spawn.
std::vector<char*> argvOf(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Reads one line from `fd` within the deadline; empty when none arrived.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    // Reads one byte at a time so nothing past the newline is taken from the pipe, and polls in
    // 100 ms slices so the deadline is rechecked. End-of-file, a read error or the deadline all
    // return empty, and any partial line is dropped.
    std::string line;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

pid_t spawnBroker(std::vector<std::string> arguments, int stdoutFd, int stderrFd) {
    // The path from QB_BROKER_PATH becomes argv[0]; posix_spawn uses it as given, without a PATH
    // search.
    arguments.insert(arguments.begin(), QB_BROKER_PATH);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> argv = argvOf(arguments);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw std::runtime_error("cannot start qb-broker");
    return pid;
}

// curl's write callback. Returning size*count tells curl that every byte was taken; any other
// count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

BrokerProcess::BrokerProcess(const std::vector<std::string>& arguments) {
    // mkstemp writes the real name into the template, so logPath_ names the file it created.
    char logTemplate[] = "/tmp/qb-broker-log-XXXXXX";
    const int logFd = ::mkstemp(logTemplate);
    if (logFd < 0)
        throw std::runtime_error("no temporary log file");
    logPath_ = logTemplate;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    // The broker's stdout goes to the pipe and its stderr to the log. Closing the parent's write
    // end lets the read see end-of-file if the broker exits before printing, and O_CLOEXEC keeps
    // the read end out of the child.
    pid_ = spawnBroker(arguments, pipeFds[1], logFd);
    ::close(pipeFds[1]);
    ::close(logFd);
    const std::string line = readLine(pipeFds[0], std::chrono::steady_clock::now() + kStartTimeout);
    ::close(pipeFds[0]);
    // If no line arrives within 30 s, or the broker exits first, the constructor throws with the
    // log's contents.
    if (line.empty())
        throw std::runtime_error("qb-broker printed no start line: " + log());
    startLine_ = parseJson(line);
    // certificatePem is optional and is read up to 16384 characters.
    if (has(startLine_, "certificatePem")) {
        certificatePem_ = text(member(startLine_, "certificatePem"), 16384);
    }
}

// Sends SIGTERM, then makes up to 500 polls 20 ms apart, 10 s in all, before SIGKILL. Returns the
// exit code only for a normal exit within that time, else -1. Setting pid_ to -1 makes later
// calls, such as the destructor's, return -1 at once.
int BrokerProcess::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
        ::usleep(20000);
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

BrokerProcess::~BrokerProcess() {
    stop();
    if (!logPath_.empty())
        ::unlink(logPath_.c_str());
}

std::string BrokerProcess::address(const char* listener) const {
    // Reads the named listener's field from the start line, up to 256 characters.
    return text(member(startLine_, listener), 256);
}

std::string BrokerProcess::log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::pair<int, std::string> BrokerProcess::runToEnd(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    // Stderr goes to /dev/null. Stdout is read until end-of-file, a read error, or 10 s with no
    // data.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawnBroker(arguments, pipeFds[1], devNull);
    ::close(pipeFds[1]);
    ::close(devNull);
    std::string output;
    char buffer[512];
    for (;;) {
        pollfd waiting{pipeFds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 10000) <= 0)
            break;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Then waits up to 10 s for the exit. If the child was reaped in this loop, the next waitpid
    // fails instead of returning 0, so its status stands.
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        ::usleep(20000);
    if (::waitpid(pid, &status, WNOHANG) == 0 && ::kill(pid, 0) == 0) {
        // Still running: it must not have been; stop it and report.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {-1, output};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// ---------------------------------------------------------------------------------------------

HttpResult httpRequest(const std::string& url, const std::optional<std::string>& body,
                       const std::vector<std::string>& headers, const std::string& caPem,
                       const std::string& source) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("curl unavailable");
    HttpResult result;
    curl_slist* list = nullptr;
    // Content-Type: application/json is always sent, followed by the caller's headers.
    list = curl_slist_append(list, "Content-Type: application/json");
    for (const std::string& header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // NOPROXY "*" keeps proxy settings from the environment off every request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // With curl's host! prefix, source is read as a local host name or address to send from rather
    // than an interface name.
    const std::string localAddress = "host!" + source;
    if (!source.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, localAddress.c_str());
    // With a body the request is a POST with an explicit size; without one it is a GET.
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    // CURL_BLOB_COPY has curl copy the PEM, and an empty PEM leaves curl's default trust in place.
    curl_blob ca{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    if (!caPem.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    const CURLcode code = curl_easy_perform(curl);
    // Only a completed transfer has a status, so an HTTP error status such as 401 is returned,
    // while a transport failure throws once the handles are freed.
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr)
            result.contentType = type;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(code));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

UdpSide::UdpSide() {
    // Bound to loopback on port 0 so the system picks the port, which getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no UDP socket");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

UdpSide::~UdpSide() {
    ::close(fd_);
}

void UdpSide::sendTo(const std::string& hostPort, ByteView datagram) {
    const size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
}

std::optional<Bytes> UdpSide::receive(std::chrono::milliseconds timeout) {
    // Waits up to timeout for one datagram; a datagram over 4096 bytes is cut to that size.
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    Bytes buffer(4096);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// ---------------------------------------------------------------------------------------------

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
void bindSource(tcp::socket& socket, const std::string& source) {
    // Binding to the source address with port 0 before connect makes the connection come from that
    // address; an empty source leaves the choice to connect.
    if (source.empty())
        return;
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
}
}  // namespace

// socket holds a plain or TLS stream once the constructor has connected, and with() calls f on
// whichever is set. reading, done and failed track the single async_read that receive keeps open
// across calls.
struct WebSocketSide::Impl {
    using Plain = websocket::stream<beast::tcp_stream>;
    using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Secure>> socket;
    beast::flat_buffer buffer;
    bool reading = false;
    bool done = false;
    bool failed = false;

    template <class F>
    void with(F&& f) {
        if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&socket))
            f(**plain);
        if (auto* secure = std::get_if<std::unique_ptr<Secure>>(&socket))
            f(**secure);
    }
};

WebSocketSide::WebSocketSide(const std::string& url, const std::string& caPem,
                             const std::string& source)
    : impl_(std::make_unique<Impl>()) {
    const bool secure = url.rfind("wss://", 0) == 0;
    const size_t hostStart = url.find("://") + 3;
    const size_t pathStart = url.find('/', hostStart);
    const std::string hostPort = url.substr(hostStart, pathStart - hostStart);
    const std::string path = url.substr(pathStart);
    const size_t colon = hostPort.rfind(':');
    const tcp::endpoint endpoint(net::ip::make_address(hostPort.substr(0, colon)),
                                 static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    if (secure) {
        // Only the given CA is trusted, and the peer's certificate must match the name 127.0.0.1.
        impl_->tls.add_certificate_authority(net::buffer(caPem));
        impl_->tls.set_verify_mode(ssl::verify_peer);
        auto socket = std::make_unique<Impl::Secure>(impl_->io, impl_->tls);
        bindSource(beast::get_lowest_layer(*socket).socket(), source);
        beast::get_lowest_layer(*socket).connect(endpoint);
        socket->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        // TLS handshake first, then the WebSocket handshake inside it.
        socket->next_layer().handshake(ssl::stream_base::client);
        socket->handshake(hostPort, path);
        impl_->socket = std::move(socket);
    } else {
        auto socket = std::make_unique<Impl::Plain>(impl_->io);
        bindSource(beast::get_lowest_layer(*socket).socket(), source);
        beast::get_lowest_layer(*socket).connect(endpoint);
        socket->handshake(hostPort, path);
        impl_->socket = std::move(socket);
    }
    // Every message is sent as a binary frame.
    impl_->with([](auto& s) { s.binary(true); });
}

WebSocketSide::~WebSocketSide() = default;

// Write errors are ignored; a dead connection shows up through receive and closed.
void WebSocketSide::send(ByteView message) {
    impl_->with([&](auto& s) {
        beast::error_code ignored;
        s.write(net::buffer(message.data(), message.size()), ignored);
    });
}

void WebSocketSide::sendTogether(const std::vector<Bytes>& messages) {
    // Masked client frames, each with a fresh random 4-byte mask, are built by
    // appendWebSocketFrame and written in one write beneath the WebSocket layer, so several frames
    // reach the broker together.
    Bytes wire;
    for (const Bytes& message : messages) {
        std::array<uint8_t, 4> mask{};
        randomBytes(mask);
        appendWebSocketFrame(wire, message, mask.data());
    }
    impl_->with([&](auto& s) {
        beast::error_code ignored;
        net::write(s.next_layer(), net::buffer(wire), ignored);
    });
}

std::optional<Bytes> WebSocketSide::receive(std::chrono::milliseconds timeout) {
    if (impl_->failed)
        return std::nullopt;
    // A read is started only when none is outstanding, so one that timed out carries on into the
    // next call and its message isn't lost.
    if (!impl_->reading) {
        impl_->reading = true;
        impl_->done = false;
        impl_->with([&](auto& s) {
            s.async_read(impl_->buffer, [this](beast::error_code error, size_t) {
                impl_->done = true;
                if (error)
                    impl_->failed = true;
            });
        });
    }
    // run_for leaves the context stopped, so restart after each slice lets it run again. The read
    // handler runs only inside these 10 ms slices.
    impl_->io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->done && std::chrono::steady_clock::now() < deadline) {
        impl_->io.run_for(std::chrono::milliseconds(10));
        impl_->io.restart();
    }
    // A timeout or a failure gives nullopt, and once failed, every later call does too.
    if (!impl_->done || impl_->failed)
        return std::nullopt;
    impl_->reading = false;
    const auto data = impl_->buffer.data();
    Bytes message(static_cast<const uint8_t*>(data.data()),
                  static_cast<const uint8_t*>(data.data()) + data.size());
    // The buffer is emptied so the next message starts fresh.
    impl_->buffer.consume(impl_->buffer.size());
    return message;
}

bool WebSocketSide::closed() const {
    // True once a read has failed, the peer closing included; it changes only while receive runs.
    return impl_->failed;
}

}  // namespace qb::broker::test

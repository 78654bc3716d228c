// A scripted HTTP/1.1 server on an ephemeral loopback port for tests of clients that fetch things
// (certificate revocation lists, broker answers): each path has a canned answer, or is held open
// without an answer to make the client time out. Other paths get 404 or one scripted response.
//
// Threading: the server answers on its own thread; set answers before the client asks. The
// destructor closes held connections and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace qb::testing {

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // Answers GET `path` with `status` and `body`.
    void serve(const std::string& path, int status, const Bytes& body);
    // Reads requests for `path` but never answers them.
    void hold(const std::string& path);
    // Answers every path without an answer of its own with `response`, sent as it stands (status
    // line, headers and body), in place of 404.
    void answerOthers(std::string response);
    // Requests seen so far, for any path.
    int requests() const { return requests_.load(); }
    // The request line and headers of the latest request.
    std::string lastRequest() const;

private:
    struct Answer {
        int status = 404;
        Bytes body;
        bool hold = false;
    };
    void run();

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;  // guarded by mutex_
    std::string otherResponse_;              // guarded by mutex_
    std::string lastRequest_;                // guarded by mutex_
    std::vector<int> held_;                  // server thread only
    std::thread thread_;
};

// A loopback port on which nothing listens: connecting to it is refused while the object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url(const std::string& path) const;

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qb::testing

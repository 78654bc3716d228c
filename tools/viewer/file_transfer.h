// The viewer's file transfers: sending a local file or folder to a folder on the host (a file as
// itself, a folder as ZIP archive parts), and fetching a host file or folder into a local folder
// (the host sends it as uploads, which the viewer receives with the host's own staging,
// verification and conflict rules). Both verify SHA-256: the receiving side hashes what arrived
// and compares it with the sender's digest before anything is placed.
//
// Threading: both functions run the session on the calling thread (the session's owner) and
// send from one helper thread of their own; nothing else may send on the data channel meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "data_requests.h"
#include "viewer_session.h"

namespace qb::viewer {

struct TransferOptions {
    uint32_t policy = 0;  // conflict policy: 0 fail, 1 skip, 2 replace, 3 keep both
    // How long to wait without any progress before giving up.
    std::chrono::milliseconds idleTimeout{30000};
    // Called with the item's name, its bytes so far and its size, from any thread.
    std::function<void(const std::string& name, uint64_t done, uint64_t total)> progress;
};

struct TransferOutcome {
    bool ok = false;
    std::string failure;  // the host's or the viewer's text when not ok
    uint64_t bytes = 0;   // bytes that crossed the channel
    size_t items = 0;     // files or archive parts sent
    std::string sha256;   // of the last item, 64 upper-case hex digits
};

TransferOutcome uploadPath(ViewerSession& session, DataRequests& requests, const std::string& local,
                           const std::string& remoteFolder, const TransferOptions& options);

TransferOutcome downloadPath(ViewerSession& session, DataRequests& requests,
                             const std::string& remote, const std::string& localFolder,
                             const TransferOptions& options);

// A progress line on stderr: bytes, rate and time left, rewritten at most four times a second.
class ProgressLine {
public:
    void update(const std::string& name, uint64_t done, uint64_t total);
    // Ends the line.
    void finish();

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

}  // namespace qb::viewer

// The viewer's side of the clipboard on the data channel: sends text, offers local files and
// answers the host's range requests for them, keeps the host's latest text and offer, and fetches
// the host's offered files range by range with every block's SHA-256 checked.
//
// Threading: the thread that runs the session; handle() is called from run()'s callback, the
// blocking calls run the session themselves (and pass every other event to handle() and to
// `observer`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clip_offer.h"
#include "core/bytes.h"
#include "data_requests.h"
#include "viewer_session.h"

namespace qb::viewer {

class ViewerClipboard {
public:
    // Both are borrowed for the object's life.
    ViewerClipboard(ViewerSession& session, DataRequests& requests)
        : session_(session), requests_(requests) {}

    // Tells the host that this viewer accepts clipboard files (without it the host neither sends
    // nor accepts offers).
    void announceFiles();
    // Sends a ClipboardText; returns its message ID.
    std::string sendText(const std::string& utf8);
    // Offers local files and folders (each with everything below it); the range requests that
    // follow are answered by handle(). Returns the offer's Id.
    std::string offerFiles(const std::vector<std::string>& paths);
    // Withdraws the own offer.
    void withdraw();

    // Reads one event: keeps the host's text and offer, forgets the offer on its withdrawal, and
    // answers range requests for the own offer. True for a clipboard message.
    bool handle(const ViewerEvent& event);

    // One range of an entry of the host's offer, checked against its hash. Throws ViewerFailure
    // (kFailed) for a refused or mismatching answer, or when none arrives within `timeout`.
    Bytes readRange(const clipboard::ClipOffer& offer, size_t index, uint64_t offset,
                    uint64_t count, std::chrono::milliseconds timeout);
    // Every entry of the host's offer into `folder` (which must exist); the local paths of the
    // top-level entries.
    std::vector<std::string> fetch(const clipboard::ClipOffer& offer, const std::string& folder,
                                   std::chrono::milliseconds timeout);

    const std::optional<std::string>& hostText() const { return hostText_; }
    const std::optional<clipboard::ClipOffer>& hostOffer() const { return hostOffer_; }
    uint64_t textsReceived() const { return textsReceived_; }
    uint64_t rangesServed() const { return rangesServed_; }
    uint64_t clearsReceived() const { return clearsReceived_; }

private:
    void serve(const ViewerEvent& event);

    ViewerSession& session_;
    DataRequests& requests_;
    std::optional<clipboard::ClipOffer> ownOffer_;
    std::optional<std::string> hostText_;
    std::optional<clipboard::ClipOffer> hostOffer_;
    uint64_t textsReceived_ = 0;
    uint64_t rangesServed_ = 0;
    uint64_t clearsReceived_ = 0;
};

}  // namespace qb::viewer

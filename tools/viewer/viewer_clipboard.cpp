/*
 * Implements the viewer's clipboard over the session's data channel. Every message is framed by
 * DataRequests and sent with ViewerSession::sendData. Text and file offers are one-shot sends, but
 * the viewer's single current offer is kept in ownOffer_ so that serve() can answer the host's
 * later range requests from the local files. handle() folds the host's incoming text, offers and
 * clears into state. fetch() downloads the host's offer entry by entry and block by block. Each
 * readRange() sends a request and runs the session until the matching response arrives, passing
 * every other event back to handle() meanwhile.
 */
#include "viewer_clipboard.h"

#include <algorithm>
#include <atomic>

#include "clipboard/clip_ranges.h"
#include "core/guid.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "files/file_guard.h"

namespace qb::viewer {
namespace {

using data::DataType;

// Sent as the Path of an empty, single-page list response: no entries, offset 0, nothing before or
// after.
constexpr const char* kClipboardFilesCapability = "quillbeam://capabilities/clipboard-files-v1";

[[noreturn]] void failed(const std::string& why) {
    throw ViewerFailure(FailureKind::kFailed, why);
}

}  // namespace

void ViewerClipboard::announceFiles() {
    const std::string payload = JsonWriter()
                                    .str("Path", kClipboardFilesCapability)
                                    .raw("Entries", "[]")
                                    .null("Error")
                                    .num("Offset", 0)
                                    .flag("HasPrevious", false)
                                    .flag("HasMore", false)
                                    .done();
    session_.sendData(requests_.raw(DataType::kListResponse, asBytes(payload)).frame);
}

std::string ViewerClipboard::sendText(const std::string& utf8) {
    const DataRequest request = requests_.raw(DataType::kClipboardText, asBytes(utf8));
    session_.sendData(request.frame);
    return request.id;
}

std::string ViewerClipboard::offerFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> local;
    for (const std::string& path : paths)
        local.push_back(files::localAbsolutePath(path));
    // buildOffer takes a cancellation flag; one that stays false lets the walk over the files
    // always run to the end.
    const std::atomic<bool> never{false};
    // Replaces any earlier own offer. Range requests still naming the old id then get a Failed
    // answer, because serve() compares ids.
    ownOffer_ = clipboard::buildOffer(local, never);
    // Validation runs before anything is sent, so an offer that throws here never reaches the
    // host, but it does stay in ownOffer_.
    clipboard::validateOffer(*ownOffer_);
    session_.sendData(requests_
                          .raw(DataType::kClipboardOffer, ownOffer_->id,
                               asBytes(clipboard::serializeOffer(*ownOffer_)))
                          .frame);
    return ownOffer_->id;
}

void ViewerClipboard::withdraw() {
    if (!ownOffer_)
        return;
    session_.sendData(requests_.raw(DataType::kClipboardClear, ownOffer_->id, {}).frame);
    // After the reset, serve() answers any late request for this id with Failed.
    ownOffer_.reset();
}

bool ViewerClipboard::handle(const ViewerEvent& event) {
    if (event.kind != EventKind::kData)
        return false;
    // For data events the session puts the frame type in sequence and the frame's GUID in text.
    switch (static_cast<DataType>(event.sequence)) {
        case DataType::kClipboardText:
            hostText_ = event.payload;
            ++textsReceived_;
            return true;
        case DataType::kClipboardOffer:
            // Only the latest host offer is kept; a new offer replaces the previous one without a
            // clear.
            hostOffer_ = clipboard::parseOffer(parseJson(event.payload, {1048576, 16}));
            return true;
        case DataType::kClipboardClear:
            ++clearsReceived_;
            // A clear is counted even when it names an offer other than the held one; in that case
            // the held offer stays.
            if (hostOffer_ && hostOffer_->id == event.text)
                hostOffer_.reset();
            return true;
        case DataType::kClipboardRangeRequest:
            serve(event);
            return true;
        default:
            return false;
    }
}

void ViewerClipboard::serve(const ViewerEvent& event) {
    const Json request = parseJson(event.payload, {32768, 16});
    const std::string offerId = text(member(request, "OfferId"), 64);
    const int64_t index = integer(member(request, "Index"));
    const int64_t offset = integer(member(request, "Offset"));
    const int64_t count = integer(member(request, "Count"));
    std::optional<Bytes> bytes;
    try {
        // Each requirement must hold for bytes to be read: the id matches the current own offer,
        // the index is inside its entries, the offset is not negative, and count is between 1 and
        // one block. Anything else falls through to a Failed answer.
        if (ownOffer_ && ownOffer_->id == offerId && index >= 0 &&
            static_cast<size_t>(index) < ownOffer_->entries.size() && offset >= 0 && count >= 1 &&
            static_cast<uint64_t>(count) <= clipboard::kClipboardBlockSize) {
            const clipboard::ClipEntry& entry = ownOffer_->entries[static_cast<size_t>(index)];
            // Directories and ranges past the end are refused: for length 100, offset 90 with
            // count 20 reaches 110 and is rejected. The casts are safe only because the signs were
            // checked above.
            if (!entry.directory &&
                static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= entry.length) {
                files::OpenFile file = files::openForReading(entry.localPath, nullptr);
                Bytes read =
                    file.readAt(static_cast<uint64_t>(offset), static_cast<uint64_t>(count));
                // A short read counts as failure, so a file that shrank since the offer yields
                // Failed rather than partial bytes.
                if (read.size() == static_cast<size_t>(count))
                    bytes = std::move(read);
            }
        }
    } catch (const std::exception&) {
        // Errors from opening or reading become a Failed answer instead of escaping into the
        // session's run loop.
        bytes.reset();
    }
    JsonWriter json;
    json.str("OfferId", offerId).num("Index", index).num("Offset", offset);
    // On failure Bytes and Hash are empty and Failed is true. Otherwise Hash is the SHA-256 of
    // exactly the bytes sent, which readRange() on the other side checks.
    json.str("Bytes", bytes ? base64Encode(*bytes) : std::string())
        .str("Hash", bytes ? base64Encode(sha256(*bytes)) : std::string())
        .flag("Failed", !bytes);
    // The answer reuses the request's message id from event.text, which is how the requester
    // matches it.
    session_.sendData(
        requests_.raw(DataType::kClipboardRangeResponse, event.text, asBytes(json.done())).frame);
    // Counts only the ranges that carried bytes.
    rangesServed_ += bytes.has_value();
}

Bytes ViewerClipboard::readRange(const clipboard::ClipOffer& offer, size_t index, uint64_t offset,
                                 uint64_t count, std::chrono::milliseconds timeout) {
    const DataRequest request = requests_.raw(
        DataType::kClipboardRangeRequest, asBytes(JsonWriter()
                                                      .str("OfferId", offer.id)
                                                      .num("Index", static_cast<int64_t>(index))
                                                      .num("Offset", static_cast<int64_t>(offset))
                                                      .num("Count", static_cast<int64_t>(count))
                                                      .done()));
    session_.sendData(request.frame);
    std::optional<std::string> answer;
    // The callback stops the run by returning false once the answer is set. Until then, every
    // other event goes to handle(), so host text, offers and the host's own range requests are
    // still served while waiting.
    session_.run(
        [&](const ViewerEvent& event) {
            if (event.kind == EventKind::kData && event.text == request.id &&
                static_cast<DataType>(event.sequence) == DataType::kClipboardRangeResponse)
                answer = event.payload;
            else
                handle(event);
            return !answer.has_value();
        },
        timeout);
    // There is no answer when the run ended by timeout, cancellation or close before the response
    // arrived.
    if (!answer)
        failed("no answer to a clipboard range request");
    const Json json = parseJson(*answer, {131072, 16});
    if (boolean(member(json, "Failed")))
        failed("the host refused the clipboard range");
    // The decode is bounded by the requested count, and the size is compared again so a short
    // block also fails.
    const Bytes bytes = base64Decode(text(member(json, "Bytes"), 90000), count);
    const Bytes hash = base64Decode(text(member(json, "Hash"), 64), 32);
    // The hash comparison runs in constant time against the SHA-256 of the received bytes.
    if (bytes.size() != count || !constantTimeEquals(sha256(bytes), hash))
        failed(clipboard::kClipboardBlockVerificationFailed);
    return bytes;
}

std::vector<std::string> ViewerClipboard::fetch(const clipboard::ClipOffer& offer,
                                                const std::string& folder,
                                                std::chrono::milliseconds timeout) {
    std::vector<std::string> topLevel;
    for (size_t index = 0; index < offer.entries.size(); ++index) {
        const clipboard::ClipEntry& entry = offer.entries[index];
        std::string relative = entry.name;
        // Entry names use backslashes as separators; they become '/' before being joined under the
        // folder.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::string path = files::joinPath(folder, relative);
        // Only names without a backslash are top-level: "docs" and "a.txt" are returned,
        // "docs\b.txt" is not.
        if (entry.name.find('\\') == std::string::npos)
            topLevel.push_back(path);
        // Directories are only created; they have no ranges to read.
        if (entry.directory) {
            files::createFolders(path);
            continue;
        }
        files::OpenFile file = files::createForWriting(path, nullptr);
        // Each read covers at most one block: an entry of 2.5 blocks takes three reads, the last
        // of half a block. A zero-length file is created and flushed without any read.
        for (uint64_t offset = 0; offset < entry.length;) {
            const uint64_t count = std::min(clipboard::kClipboardBlockSize, entry.length - offset);
            // Each block is written at its own offset. A failing readRange() throws out of fetch()
            // and leaves this file partly written.
            file.writeAt(offset, readRange(offer, index, offset, count, timeout));
            offset += count;
        }
        file.flush();
    }
    return topLevel;
}

}  // namespace qb::viewer

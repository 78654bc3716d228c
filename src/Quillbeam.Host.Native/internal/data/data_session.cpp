/*
 * Runs the data channel of one session. The transport thread calls receive(), which parses a frame
 * and checks capabilities and the rising sequence. It confirms the frame and queues it, or hands
 * clipboard range responses straight to the clipboard state. A worker thread started by start()
 * empties the queue, gives each message to the transfer service, the clipboard, the listing,
 * information or search code, and answers through send(). send() numbers outgoing frames under
 * sendMutex_. The queue is guarded by queueMutex_, and the link, early confirmations and temporary
 * folder by linkMutex_. The atomic stopping_ flag is shared with the transfers and long handlers.
 * start() must follow construction; stop() and the destructor end the worker.
 */
#include "data/data_session.h"

#include <chrono>
#include <stdexcept>

#include "core/errors.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "files/listing.h"
#include "media/media_command.h"
#include "netsearch/search_report.h"
#include "transfers/transfer_service.h"

namespace qb::data {
namespace {

// The worker wakes at least once a second, even with nothing queued, so that expireSnapshot()
// keeps running.
constexpr auto kWorkerWait = std::chrono::seconds(1);
constexpr const char* kFileRangesCapability = "quillbeam://capabilities/file-ranges-v1";
constexpr const char* kClipboardFilesCapability = "quillbeam://capabilities/clipboard-files-v1";
constexpr std::string_view kSupportsSelection = ",\"SupportsSelection\":true}";

Json parsePayload(DataType type, ByteView payload) {
    // The parse is bounded by the type's own payload maximum from the frame table.
    const JsonLimits limits{dataTypeRule(static_cast<uint8_t>(type)).maxPayload, 16};
    return parseJson(asText(payload), limits);
}

// The announcement has the form of an empty, error-free directory listing whose Path is a
// capability name. The peer reads these names from ListResponse messages.
std::string capabilityAnnouncement(const char* path) {
    return JsonWriter()
        .str("Path", path)
        .raw("Entries", "[]")
        .null("Error")
        .num("Offset", 0)
        .flag("HasPrevious", false)
        .flag("HasMore", false)
        .done();
}

// The optional "Contract" member of a request: absent or 1.
void checkContract(const Json& request) {
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    // A request that is not an object, or whose "Contract" is present and not 1, is refused.
    if (has(request, "Contract") && integer(member(request, "Contract")) != 1)
        throwInvalidProtocolData();
}

}  // namespace

// The clipboard state and the transfer service send through this session via callbacks that
// capture this. Those callbacks must not run after the session is destroyed.
DataSession::DataSession(DataSessionOptions options)
    : options_(std::move(options)),
      clipboardState_(std::make_shared<clipboard::ClipboardState>(
          [this](DataType type, std::string_view id, ByteView payload) {
              send(type, id, payload);
          })) {
    transfers::TransferServiceOptions transfers;
    transfers.send = [this](DataType type, const std::string& id, ByteView payload) {
        send(type, id, payload);
    };
    transfers.sendResult = [this](const std::string& id,
                                  const std::optional<std::string>& failure) {
        sendResult(id, failure);
    };
    transfers.stagingFolder = [this] { return temporaryFolder(); };
    // The transfers watch the session's own stopping flag, so stop() reaches them too.
    transfers.stopping = &stopping_;
    transfers_ = std::make_unique<transfers::TransferService>(std::move(transfers));
}

DataSession::~DataSession() {
    // Teardown order: stop everything, join the worker so that no handler is still running, drop
    // the clipboard, then wait for the transfer service.
    stop();
    if (worker_.joinable())
        worker_.join();
    clipboard_.reset();
    transfers_->join();
}

void DataSession::start(std::weak_ptr<DataLink> link) {
    std::vector<uint64_t> early;
    {
        // The link and started_ are set under the lock that confirm() takes. A token that arrives
        // during start() is therefore either stored in earlyConfirmations_ and collected here, or
        // confirmed directly; none is lost.
        std::lock_guard lock(linkMutex_);
        link_ = std::move(link);
        started_ = true;
        early.swap(earlyConfirmations_);
    }
    // Frames that arrived while the transport was still being published: the viewer's sends wait
    // for these confirmations.
    for (const uint64_t token : early)
        confirm(token);
    // The clipboard exists only with the clipboard capability; handleClipboard ignores messages
    // while it is null.
    if ((options_.capabilities & kDataCapabilityClipboard) != 0)
        clipboard_ = std::make_unique<clipboard::Clipboard>(
            clipboardState_,
            clipboard::ClipboardOptions{options_.noLocalClipboard, options_.openClipboard,
                                        [this] { return temporaryFolder(); }});
    // The worker is started last, once the link and the clipboard are in place. start() must run
    // only once, since assigning to a joinable std::thread terminates the program.
    worker_ = std::thread([this] { workerBody(); });
}

void DataSession::stop() {
    stopping_.store(true);
    clipboardState_->stop();
    transfers_->stop();
    // The notification is sent while holding queueMutex_. A worker between its predicate check and
    // its wait therefore cannot miss the wakeup.
    std::lock_guard lock(queueMutex_);
    queueChanged_.notify_all();
}

size_t DataSession::queuedMessages() const {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

std::shared_ptr<DataLink> DataSession::usableLink() const {
    std::shared_ptr<DataLink> link;
    {
        std::lock_guard lock(linkMutex_);
        // Only the weak_ptr is read under the lock; usability is checked on the strong pointer
        // outside it.
        link = link_.lock();
    }
    if (!link || !link->usable())
        return nullptr;
    return link;
}

void DataSession::confirm(uint64_t token) {
    // Token 0 means there is nothing to confirm.
    if (token == 0)
        return;
    std::shared_ptr<DataLink> link;
    {
        std::lock_guard lock(linkMutex_);
        // Before start() there is no link yet, so the token is kept and confirmed by start().
        if (!started_) {
            earlyConfirmations_.push_back(token);
            return;
        }
        link = link_.lock();
    }
    if (link)
        link->confirm(token);
}

void DataSession::receive(ByteView frame, uint64_t token) {
    // An empty frame marks the end of the channel. Parse, capability, replay and queue failures
    // below are thrown to the caller.
    if (frame.empty()) {
        stop();
        return;
    }
    if (stopping())
        return;
    const DataFrame parsed = parseDataFrame(frame);
    const DataTypeRule& rule = dataTypeRule(static_cast<uint8_t>(parsed.type));
    // Every bit of the type's rule must be present. ClipboardOffer needs 4 | 8 = 12, so a session
    // with only the clipboard bit gets kDataCapabilityDenied.
    if ((options_.capabilities & rule.capabilities) != rule.capabilities)
        throw std::runtime_error(kDataCapabilityDenied);
    // Sequences must strictly rise: after 5, another 5 or a 4 is kDataReplayRejected, and gaps are
    // allowed.
    if (parsed.sequence <= highestReceived_.load())
        throw std::runtime_error(kDataReplayRejected);
    highestReceived_.store(parsed.sequence);

    Message message;
    message.type = parsed.type;
    message.id = guidText(parsed.id);
    message.sequence = parsed.sequence;
    // Everything but upload data is confirmed at once; upload data once it is written, so that the
    // viewer's upload goes at the pace of the host's disk.
    if (parsed.type == DataType::kUploadData)
        message.token = token;
    else
        confirm(token);
    // The cancel is marked at once, on the receiving thread, rather than when the worker reaches
    // it in the queue.
    if (parsed.type == DataType::kTransferCancel)
        transfers_->markCancelled(message.id);

    if (parsed.type == DataType::kClipboardRangeResponse) {
        // Not queued: the clipboard's fetch waits for it.
        clipboardState_->responseReceived(message.id, parsePayload(parsed.type, parsed.payload));
        return;
    }
    message.payload.assign(parsed.payload.begin(), parsed.payload.end());

    std::lock_guard lock(queueMutex_);
    // Both the message count and the total payload bytes are capped. Exceeding either throws to
    // the caller after the frame has already been confirmed, except for upload data.
    if (queue_.size() >= kMaxQueuedMessages ||
        queuedBytes_ + message.payload.size() > kMaxQueuedBytes)
        throw std::runtime_error(kDataQueueLimitExceeded);
    queuedBytes_ += message.payload.size();
    queue_.push_back(std::move(message));
    queueChanged_.notify_all();
}

void DataSession::send(DataType type, std::string_view id, ByteView payload) {
    // The lock keeps each increment of sendCounter_ and its frame send together, so frames leave
    // in counter order. It also makes the clipboard, transfer and worker senders wait for one
    // another.
    std::lock_guard lock(sendMutex_);
    const DataTypeRule& rule = dataTypeRule(static_cast<uint8_t>(type));
    // Every refusal here is "Invalid protocol data": a stopping session, a missing capability, an
    // oversized payload or a link that is gone or unusable. Callers on the worker treat such a
    // throw as the end of the channel.
    if (stopping() || (options_.capabilities & rule.capabilities) != rule.capabilities)
        throwInvalidProtocolData();
    if (payload.size() > rule.maxPayload)
        throwInvalidProtocolData();
    const std::shared_ptr<DataLink> link = usableLink();
    if (!link)
        throwInvalidProtocolData();
    ++sendCounter_;
    // guidBytes throws if id is not a valid GUID text, after the counter has already advanced.
    link->send(buildDataFrame(type, guidBytes(id), sendCounter_, payload));
}

void DataSession::sendResult(std::string_view id, const std::optional<std::string>& failure) {
    JsonWriter result;
    // {"Success":true,"Error":null} when there is no failure, otherwise Success false with the
    // failure text as Error.
    result.flag("Success", !failure.has_value()).strOrNull("Error", failure);
    send(DataType::kOperationResult, id, asBytes(result.done()));
}

void DataSession::announce() {
    // Only the host announces. Files alone announce the file-ranges capability; files together
    // with the clipboard also announce clipboard-files.
    if (options_.role != DataRole::kHost)
        return;
    const bool files = (options_.capabilities & kDataCapabilityFiles) != 0;
    const bool clipboard = (options_.capabilities & kDataCapabilityClipboard) != 0;
    if (files)
        send(DataType::kListResponse, newGuidText(),
             asBytes(capabilityAnnouncement(kFileRangesCapability)));
    if (files && clipboard)
        send(DataType::kListResponse, newGuidText(),
             asBytes(capabilityAnnouncement(kClipboardFilesCapability)));
}

std::string DataSession::temporaryFolder() const {
    std::lock_guard lock(linkMutex_);
    // Empty until the worker has made the folder, and stays empty if making it failed.
    return temporaryFolder_ ? temporaryFolder_->path() : std::string();
}

void DataSession::workerBody() {
    if ((options_.capabilities & kDataCapabilityFiles) != 0) {
        // Made here, off the transport's thread; making it also removes the folders that earlier
        // runs of a crashed host left behind.
        try {
            // The folder is made before linkMutex_ is taken, so that its slow setup does not block
            // confirm() or usableLink().
            auto folder = std::make_unique<files::SessionTempFolder>();
            std::lock_guard lock(linkMutex_);
            temporaryFolder_ = std::move(folder);
        } catch (const std::exception&) {
            // Without it, work that needs it fails on its own.
        }
    }
    try {
        announce();
        while (!stopping()) {
            // Runs on each pass, so at least every kWorkerWait.
            transfers_->expireSnapshot();
            Message message;
            {
                std::unique_lock lock(queueMutex_);
                queueChanged_.wait_for(lock, kWorkerWait,
                                       [this] { return !queue_.empty() || stopping(); });
                if (stopping())
                    break;
                if (queue_.empty())
                    continue;
                message = std::move(queue_.front());
                queue_.pop_front();
                // The byte count drops under the same lock, so the limit check in receive() sees
                // the freed room.
                queuedBytes_ -= message.payload.size();
            }
            try {
                // A handler's failure drops any transfer of that message ID and is reported as an
                // OperationResult carrying the exception text; the loop goes on.
                handle(message);
            } catch (const std::exception& failure) {
                transfers_->drop(message.id);
                sendResult(message.id, std::string(failure.what()));
            }
            // Confirmed after handling whether or not the handler succeeded. For upload data this
            // is the point at which the viewer may send more.
            confirm(message.token);
        }
    } catch (...) {
        // A reply that cannot be sent (the link is gone, the channel stopping) ends the channel.
        stop();
    }
    // Reached after a stop or after a failed send. The queue is emptied and its byte count reset
    // so no stale message survives.
    clipboard_.reset();
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    queuedBytes_ = 0;
}

void DataSession::handle(const Message& message) {
    // The transfer service sees each message first; the switch below runs only for messages it did
    // not take.
    if (transfers_->handle(message.type, message.id, message.payload))
        return;
    switch (message.type) {
        case DataType::kClipboardText: {
            const std::string_view text = asText(message.payload);
            // A clipboard text that parses as a media command goes to the handler, if one is set,
            // and never reaches the clipboard.
            if (const int code = static_cast<int>(media::parseMediaCommand(text)); code != 0) {
                if (options_.mediaCommandHandler)
                    options_.mediaCommandHandler(code, stopping_);
                return;
            }
            handleClipboard(message);
            return;
        }
        case DataType::kListRequest: {
            files::ListingReply reply = files::listDirectory(asText(message.payload), &stopping_);
            // Replaces the closing brace with the 26-character suffix, which adds 25 characters,
            // only when the result stays below the listing's limit. A listing of 100 characters
            // becomes 125 characters long.
            if (reply.json.size() + kSupportsSelection.size() < reply.limit &&
                !reply.json.empty() && reply.json.back() == '}') {
                reply.json.pop_back();
                reply.json.append(kSupportsSelection);
            }
            send(DataType::kListResponse, message.id, asBytes(reply.json));
            return;
        }
        case DataType::kListResponse: {
            const Json response = parsePayload(message.type, message.payload);
            const uint32_t both = kDataCapabilityClipboard | kDataCapabilityFiles;
            // Both flags are set only when the peer names the clipboard-files capability without
            // an "Error" member, and this side has both capabilities. Nothing here clears them
            // again.
            if (response.kind == JsonKind::Object && has(response, "Path") &&
                member(response, "Path").kind == JsonKind::String &&
                member(response, "Path").text == kClipboardFilesCapability &&
                (options_.capabilities & both) == both && !has(response, "Error")) {
                peerAcceptsFiles_.store(true);
                clipboardState_->peerAcceptsFiles.store(true);
            }
            return;
        }
        case DataType::kFileOperationRequest:
            // A failing operation throws, so the worker reports it as a failed OperationResult;
            // reaching the next line means success.
            files::operateOnFiles(asText(message.payload));
            sendResult(message.id, std::nullopt);
            return;
        case DataType::kInformationRequest:
            handleInformation(message);
            return;
        case DataType::kClipboardOffer:
        case DataType::kClipboardRangeRequest:
        case DataType::kClipboardClear:
            handleClipboard(message);
            return;
        case DataType::kTransferCancel:
        case DataType::kClipboardRangeResponse:
        case DataType::kOperationResult:
        case DataType::kInformationResponse:
        case DataType::kSearchResponse:
        case DataType::kSnapshotResponse:
        case DataType::kRangeResponse:
            return;  // no transfer, clipboard or answer of the viewer's to act on
        case DataType::kSearchRequest:
            handleSearch(message);
            return;
        default:
            return;  // the transfers' messages, handled above
    }
}

void DataSession::handleClipboard(const Message& message) {
    // Without the clipboard capability the clipboard is null and the message is dropped.
    if (!clipboard_)
        return;
    switch (message.type) {
        case DataType::kClipboardText:
            clipboard_->textReceived(asText(message.payload));
            return;
        case DataType::kClipboardOffer:
            clipboard_->offerReceived(message.id, parsePayload(message.type, message.payload));
            return;
        case DataType::kClipboardRangeRequest:
            // Range requests are served only after the peer has announced that it accepts
            // clipboard files.
            if (peerAcceptsFiles())
                clipboard_->rangeRequested(message.id, parsePayload(message.type, message.payload));
            return;
        default:
            // Reached only for ClipboardClear, the one remaining type that is dispatched here.
            clipboard_->clearReceived(message.id);
            return;
    }
}

void DataSession::handleInformation(const Message& message) {
    std::string payload;
    // A bad contract, a missing provider or a throwing provider all become the same
    // "collection_failed" reply, so an answer is always sent. The report is inserted raw,
    // unescaped, as the Information value.
    try {
        checkContract(parsePayload(message.type, message.payload));
        if (!options_.informationProvider)
            throw std::runtime_error(kInformationAdapterUnavailable);
        const std::string report = options_.informationProvider();
        payload = JsonWriter().raw("Information", report).null("Error").done();
    } catch (const std::exception&) {
        payload = JsonWriter().null("Information").str("Error", "collection_failed").done();
    }
    send(DataType::kInformationResponse, message.id, asBytes(payload));
}

// Runs on the worker, which the search holds until it ends; the session's stopping flag ends it
// early, and then nothing is answered.
void DataSession::handleSearch(const Message& message) {
    std::string payload;
    try {
        // A bad contract, a missing search callback, a failed search or an oversized result all
        // lead to the failure JSON below.
        checkContract(parsePayload(message.type, message.payload));
        if (!options_.networkSearch)
            throwInvalidProtocolData();
        payload = options_.networkSearch(stopping_);
        // Neighbours choose their names: 256 long ones may not fit one frame. The viewer still
        // gets a SearchResponse.
        if (payload.size() >
            dataTypeRule(static_cast<uint8_t>(DataType::kSearchResponse)).maxPayload)
            throwInvalidProtocolData();
    } catch (const std::exception&) {
        payload = netsearch::searchFailureJson();
    }
    // A search ended by stopping gets no reply, because send() would refuse it anyway.
    if (stopping())
        return;
    send(DataType::kSearchResponse, message.id, asBytes(payload));
}

}  // namespace qb::data

/*
 * Sends host files to the viewer as uploads travelling the other way. request() validates a
 * DownloadRequest and registers a Download, then starts a thread that runs run(). run() picks one
 * of three shapes: one raw file, one archive of a selection, or the items buildItems produces,
 * possibly several parts. It streams each item as UploadStart, chunks of UploadData and an
 * UploadFinish that carries the SHA-256 digest. Cancellation is an atomic flag per download, set
 * by markCancelled() or stop() and checked by the file reads and after each item. Finished
 * downloads are joined and removed by the next request() or by join().
 */
#include "transfers/downloads.h"

#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/guid.h"
#include "core/json.h"
#include "files/file_guard.h"
#include "transfers/sha256_stream.h"
#include "transfers/upload_request.h"

namespace qb::transfers {
namespace {

// The exception text becomes the failure that run() reports through sendResult, or the failure
// request() throws to its caller.
[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

}  // namespace

// transferId tags every outgoing frame, while requestId is the message the OperationResult
// answers. finished is set only as run() returns, so request() can join that thread without
// blocking.
struct Downloads::Download {
    std::string requestId;
    std::string transferId;
    std::string source;
    std::vector<std::string> selectionPaths;
    std::vector<std::string> selectionNames;
    std::string destination;
    uint32_t policy = 0;
    bool raw = false;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

Downloads::Downloads(DownloadHooks hooks) : hooks_(std::move(hooks)) {}

Downloads::~Downloads() {
    stop();
    join();
}

void Downloads::request(const std::string& requestId, std::string_view json) {
    // Every check below runs before the lock is taken, so a rejected request throws without
    // touching the list of downloads.
    const Json request = parseJson(json, {32768, 16});
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    auto download = std::make_unique<Download>();
    download->requestId = requestId;
    if (has(request, "ConflictPolicy")) {
        const int64_t policy = integer(member(request, "ConflictPolicy"));
        if (policy < 0 || policy > 3)
            throwInvalidProtocolData();
        download->policy = static_cast<uint32_t>(policy);
    }
    if (has(request, "DestinationDirectory"))
        download->destination = text(member(request, "DestinationDirectory"), kMaxPathText);
    download->raw = has(request, "RawFile") && boolean(member(request, "RawFile"));
    const bool selection = has(request, "SelectionPaths");
    if (selection) {
        // A selection allows only policy 0, no raw mode, and a named destination.
        if (download->policy != 0 || download->raw || download->destination.empty())
            fail(kInvalidSelectionRequest);
        const Json& paths = member(request, "SelectionPaths");
        if (paths.kind != JsonKind::Array || paths.items.size() < kMinSelectionNames ||
            paths.items.size() > kMaxSelectionNames)
            fail(kInvalidSelection);
        for (const Json& path : paths.items) {
            if (path.kind != JsonKind::String || path.text.size() > kMaxPathText)
                fail(kInvalidSelection);
            const std::string local = files::localAbsolutePath(path.text);
            const std::string name = files::fileNamePart(local);
            // Names are compared ignoring case, so "/a/Report.txt" and "/b/report.TXT" are refused
            // as a duplicate. Each name is checked once against all earlier ones.
            files::checkFileName(name);
            for (const std::string& earlier : download->selectionNames) {
                if (sameNameIgnoringCase(earlier, name))
                    fail(kDuplicateSelectionName);
            }
            download->selectionPaths.push_back(local);
            download->selectionNames.push_back(name);
        }
    } else {
        download->source =
            files::localAbsolutePath(text(member(request, "SourcePath"), kMaxPathText));
    }
    // Raw and selection downloads reuse the request's ID as the transfer ID; other downloads get a
    // fresh GUID.
    download->transferId = download->raw || selection ? requestId : newGuidText();

    std::lock_guard lock(mutex_);
    // Finished downloads are joined and erased first, so they do not count against the limit of
    // kMaxDownloads.
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = downloads_.erase(it);
        } else {
            ++it;
        }
    }
    if (downloads_.size() >= kMaxDownloads)
        fail(kTooManyDownloads);
    // The reference stays valid after the move, because the Download itself lives on the heap and
    // list nodes never relocate. The thread is assigned while the mutex is held, so a reaping
    // pass, which takes the same lock, always sees it set.
    Download& started = *download;
    downloads_.push_back(std::move(download));
    started.thread = std::thread([this, &started] { run(started); });
}

void Downloads::markCancelled(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& download : downloads_) {
        // A download matches by either ID, so a cancel may name the transfer or the request.
        if (download->transferId == id || download->requestId == id)
            download->cancelled.store(true);
    }
}

// Only raises the flags; the threads are waited for in join().
void Downloads::stop() {
    std::lock_guard lock(mutex_);
    for (const auto& download : downloads_)
        download->cancelled.store(true);
}

void Downloads::join() {
    // The list is taken out under the lock and joined outside it, so request(), markCancelled()
    // and stop() are not held up while threads finish.
    std::list<std::unique_ptr<Download>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(downloads_);
    }
    for (const auto& download : all) {
        if (download->thread.joinable())
            download->thread.join();
    }
}

void Downloads::run(Download& download) {
    const std::atomic<bool>* cancel = &download.cancelled;
    const bool selection = !download.selectionPaths.empty();
    bool startSent = false;
    try {
        // The temporary folder is held for the whole run, because buildSelectionArchive and
        // buildItems write their archives into it.
        files::SessionTempFolder temp;
        std::vector<TransferItem> items;
        if (download.raw) {
            const files::OpenFile file = files::openForReading(download.source, cancel);
            // Raw files must be between 1 byte and 64 MiB.
            if (file.size() == 0 || file.size() > kMaxRawDownload)
                fail(kRawDownloadSize);
            TransferItem item;
            item.path = download.source;
            item.fileName = files::fileNamePart(download.source);
            item.originalLength = file.size();
            items.push_back(std::move(item));
        } else if (selection) {
            std::optional<TransferItem> item = buildSelectionArchive(
                download.selectionPaths, download.selectionNames, temp.path(), cancel);
            if (!item)
                fail(kSelectionTooLarge);
            items.push_back(std::move(*item));
        } else {
            BuildOptions options;
            options.partLimit = hooks_.partLimit;
            options.cancel = cancel;
            items = buildItems(download.source, temp.path(), options);
        }
        // A batch ID is sent only when there are two or more parts; a single item goes out with an
        // empty one.
        const std::string batchId = items.size() >= 2 ? newGuidText() : std::string();
        for (size_t i = 0; i < items.size(); ++i) {
            const TransferItem& item = items[i];
            // Each item is opened again and its size taken from the open file. That size is
            // announced and then streamed.
            files::OpenFile file = files::openForReading(item.path, cancel);
            if (file.size() == 0 || file.size() > kMaxItemBytes)
                throwInvalidProtocolData();
            UploadRequest start;
            start.fileName = item.fileName;
            start.length = file.size();
            start.destination = download.destination;
            start.archive = item.archive;
            start.rootName = item.rootName;
            start.originalLength = item.originalLength;
            start.batchId = batchId;
            start.partIndex = i;
            start.partCount = items.size();
            start.policy = download.policy;
            if (selection)
                start.selectionNames = download.selectionNames;
            const std::string json = uploadStartJson(start, !download.raw);
            if (json.size() > kMaxUploadStartBytes)
                fail(kSelectionTooLarge);
            hooks_.send(data::DataType::kUploadStart, download.transferId, asBytes(json));
            startSent = true;
            Sha256Stream hash;
            // Each read asks for at most 64 KiB. For example, 150000 bytes go out as 65536, 65536
            // and 18928. An empty read means the file shrank after it was opened.
            for (uint64_t offset = 0; offset < file.size();) {
                const Bytes chunk =
                    file.readAt(offset, std::min(kTransferChunk, file.size() - offset));
                if (chunk.empty())
                    fail(kFileChangedDuringTransfer);
                hash.update(chunk);
                hooks_.send(data::DataType::kUploadData, download.transferId, chunk);
                offset += chunk.size();
            }
            // Cancellation is also checked once per item after all its data, so an item read in
            // full is not finished while cancelled.
            if (download.cancelled.load())
                fail(files::kTransferCancelled);
            const Sha256Digest digest = hash.finish();
            hooks_.send(data::DataType::kUploadFinish, download.transferId,
                        ByteView(digest.data(), digest.size()));
        }
    } catch (const std::exception& failure) {
        try {
            // A selection reuses the request ID and only sends a TransferCancel once its
            // UploadStart has gone out. Other downloads always send one.
            if (!selection || startSent)
                hooks_.send(data::DataType::kTransferCancel, download.transferId, {});
        } catch (const std::exception&) {
        }
        try {
            // Both sends are guarded, so a failing channel still lets finished be set below. A
            // successful run sends no result from here.
            hooks_.sendResult(download.requestId, std::string(failure.what()));
        } catch (const std::exception&) {
        }
    }
    download.finished.store(true);
}

}  // namespace qb::transfers

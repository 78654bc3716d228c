/*
 * Receives the viewer's uploads and puts them in place. start() registers an Incoming with a
 * staging file in the session's staging folder. data() writes and hashes bytes in order, and
 * finish() checks length and digest, closes the file and queues it. A single commit thread takes
 * the queue in order. It moves a plain file to its target, extracts a single archive through a
 * stage folder, or extracts batch parts one by one into a batch folder and places the root after
 * the last part. mutex_ guards incoming_, batches_, commits_, current_ and each Batch's nextStart
 * and failed. A reply goes out for each failure and for each item that completes; batch parts
 * before the last send none.
 */
#include "transfers/upload_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/guid.h"
#include "crypto/crypto.h"
#include "files/file_guard.h"
#include "transfers/sha256_stream.h"
#include "transfers/upload_request.h"
#include "transfers/zip_archive.h"

namespace qb::transfers {
namespace {

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Gives names like ".quillbeam-<guid>.part", unique for each call and distinct from any final name
// chosen for a target.
std::string stagingName(const char* suffix) {
    std::string name = ".quillbeam-";
    name += newGuidText();
    name += suffix;
    return name;
}

// The free-space rule on the volume that holds `path` (or would hold it: the nearest existing
// folder above it is measured).
void checkSpaceFor(const std::string& path, uint64_t needed) {
    // Walks up to the nearest existing folder. For example, for "/home/u/new/sub" when only
    // "/home/u" exists, the space of "/home/u" is checked. The walk stops at "/".
    std::string folder = path;
    while (folder != "/" && !files::pathExists(folder))
        folder = files::parentPath(folder);
    files::checkFreeSpace(files::joinPath(folder, "x"), needed);
}

// The names of a folder's children, in enumeration order.
std::vector<std::string> childrenOf(const std::string& folder) {
    // O_NOFOLLOW refuses a folder that is a symbolic link. Any failure to open or read is reported
    // as invalid protocol data.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwInvalidProtocolData();
    // On success the DIR owns fd and closedir closes it; on failure fd is closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        throwInvalidProtocolData();
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The child of `folder` named `name` ignoring case (an archive's root may differ in case from
// the announced one); `name` itself when there is none.
std::string childIgnoringCase(const std::string& folder, const std::string& name) {
    // An exact match wins; otherwise the first case-insensitive match in enumeration order is
    // used.
    const std::string exact = files::joinPath(folder, name);
    if (files::pathExists(exact))
        return exact;
    for (const std::string& child : childrenOf(folder)) {
        if (sameNameIgnoringCase(child, name))
            return files::joinPath(folder, child);
    }
    return exact;
}

// Puts a staged file or folder at the target chosen under the policy.
void place(const std::string& staged, const std::string& target, uint32_t policy) {
    // Policy 2 hands the staged item to files::commit. The other policies refuse links and drive
    // roots at the target and then move it.
    if (policy == 2) {
        files::commit(staged, target);
        return;
    }
    files::refuseLinks(target);
    files::refuseDriveRoot(target);
    files::movePath(staged, target);
}

void deleteQuietly(const std::string& path) noexcept {
    // An empty path means nothing was created. start() clears stagingPath for that reason when the
    // staging file could not be created.
    if (path.empty())
        return;
    try {
        files::deleteTree(path);
    } catch (const std::exception&) {
        // Left behind under its staging name: never a final name.
    }
}

}  // namespace

// Shared by every part's Incoming and by batches_. The destructor removes the batch folder once
// the last holder lets go, which happens after the root has been moved out or the batch has
// failed.
struct UploadReceiver::Batch {
    UploadRequest first;
    std::string destination;      // normalised
    std::string folder;           // the batch folder in the destination
    uint64_t extractedBytes = 0;  // commit thread
    uint64_t entries = 0;         // commit thread
    uint64_t nextExtract = 0;     // commit thread
    uint64_t nextStart = 0;       // mutex_
    bool failed = false;          // mutex_

    ~Batch() { deleteQuietly(folder); }
};

struct UploadReceiver::Incoming {
    std::string id;
    UploadRequest request;
    std::string destination;  // normalised
    std::string stagingPath;
    files::OpenFile file;
    Sha256Stream hash;
    uint64_t received = 0;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Batch> batch;

    // The file is closed before its staging path is deleted.
    ~Incoming() {
        file = files::OpenFile();
        deleteQuietly(stagingPath);
    }
};

UploadReceiver::UploadReceiver(std::function<std::string()> stagingFolder, Reply reply)
    : stagingFolder_(std::move(stagingFolder)), reply_(std::move(reply)) {
    // The commit thread starts with the object and runs until stop(); the destructor stops and
    // joins it.
    commitThread_ = std::thread([this] { commitLoop(); });
}

UploadReceiver::~UploadReceiver() {
    stop();
    join();
}

size_t UploadReceiver::activeUploads() const {
    std::lock_guard lock(mutex_);
    return incoming_.size();
}

void UploadReceiver::start(const std::string& id, std::string_view json) {
    // The batch ID is copied here because request is moved into the Incoming later, and the
    // failure path still needs it.
    UploadRequest request = parseUploadStart(json);
    const std::string batchId = request.batchId;
    if (request.destination.empty())
        fail(kChooseDestination);
    const std::string destination = files::localAbsolutePath(request.destination);
    files::refuseLinks(destination);
    // An archive needs room for its unpacked size at the destination, and the staging folder needs
    // room for the bytes as sent.
    checkSpaceFor(destination, request.archive ? request.originalLength : request.length);
    const std::string staging = stagingFolder_ ? stagingFolder_() : std::string();
    if (staging.empty())
        throwInvalidProtocolData();
    checkSpaceFor(staging, request.length);

    std::lock_guard lock(mutex_);
    // A repeated ID is refused like a full table, and both fail with kTooManyActiveTransfers.
    if (incoming_.count(id) != 0 || incoming_.size() >= kMaxActiveUploads)
        fail(kTooManyActiveTransfers);
    auto incoming = std::make_shared<Incoming>();
    bool newBatch = false;
    if (!request.batchId.empty()) {
        // Only part 0 creates a batch and its hidden folder in the destination. Later parts must
        // find an entry with the same ID.
        if (request.partIndex == 0) {
            if (batches_.count(request.batchId) != 0 || batches_.size() >= kMaxActiveBatches)
                fail(kBatchAlreadyActive);
            files::createFolders(destination);
            auto batch = std::make_shared<Batch>();
            const std::string folder = files::joinPath(destination, stagingName(".batch"));
            if (files::pathExists(folder))
                throwInvalidProtocolData();
            files::createFolders(folder);
            batch->first = request;
            batch->destination = destination;
            batch->folder = folder;
            batches_[request.batchId] = batch;
            newBatch = true;
        }
        const auto found = batches_.find(request.batchId);
        if (found == batches_.end())
            fail(kPreviousPartMissing);
        const Batch& batch = *found->second;
        const UploadRequest& first = batch.first;
        // nextStart rises only in finish(), so part n can start only after part n-1 has finished.
        // For example, parts 0, 1 and 2 announced in a row fail at part 1 while part 0 is still
        // receiving. Every part must repeat the first part's count, root, destination, length and
        // policy.
        if (batch.failed || batch.nextStart != request.partIndex ||
            first.partCount != request.partCount || first.rootName != request.rootName ||
            first.destination != request.destination ||
            first.originalLength != request.originalLength || first.policy != request.policy)
            fail(kBatchMetadataMismatch);
        incoming->batch = found->second;
    }
    try {
        incoming->id = id;
        incoming->destination = destination;
        incoming->stagingPath = files::joinPath(staging, newGuidText() + ".part");
        incoming->file = files::createForWriting(incoming->stagingPath, &incoming->cancelled);
        incoming->request = std::move(request);
    } catch (...) {
        // A batch created by this call is erased again. As the last holder goes, its destructor
        // removes the folder just made.
        if (newBatch)
            batches_.erase(batchId);
        incoming->stagingPath.clear();  // not created: nothing of someone else's to delete
        throw;
    }
    incoming_[id] = std::move(incoming);
}

void UploadReceiver::data(const std::string& id, ByteView bytes) {
    std::shared_ptr<Incoming> incoming;
    {
        std::lock_guard lock(mutex_);
        const auto found = incoming_.find(id);
        if (found == incoming_.end())
            fail(kUnknownTransfer);
        // The shared pointer keeps the item alive outside the lock even if a drop erases it
        // meanwhile, and the cancelled flag then stops further use.
        incoming = found->second;
    }
    if (incoming->cancelled.load())
        fail(files::kTransferCancelled);
    // Bytes past the announced length are refused before anything is written. Writes always go at
    // the count received so far, so data arrives in order.
    if (incoming->received + bytes.size() > incoming->request.length)
        fail(kFileExceedsAnnouncedSize);
    incoming->file.writeAt(incoming->received, bytes);
    incoming->hash.update(bytes);
    incoming->received += bytes.size();
}

void UploadReceiver::finish(const std::string& id, ByteView digest) {
    std::shared_ptr<Incoming> incoming;
    {
        std::lock_guard lock(mutex_);
        const auto found = incoming_.find(id);
        if (found == incoming_.end())
            fail(kUnknownTransfer);
        incoming = found->second;
    }
    if (incoming->cancelled.load())
        fail(files::kTransferCancelled);
    // finish() consumes the hash stream, so a second UploadFinish for the same ID fails here. The
    // digest is compared in constant time, and length and digest must both match.
    const Sha256Digest actual = incoming->hash.finish();
    const bool digestMatches = constantTimeEquals(ByteView(actual.data(), actual.size()), digest);
    if (incoming->received != incoming->request.length || !digestMatches)
        fail(kHashOrSizeMismatch);
    // The file is flushed and closed before queueing, so the commit thread moves a complete file
    // that is no longer held open.
    incoming->file.flush();
    incoming->file = files::OpenFile();

    std::lock_guard lock(mutex_);
    if (commits_.size() >= kMaxPendingCommits)
        fail(kTooManyPendingCommits);
    if (incoming->batch)
        ++incoming->batch->nextStart;
    commits_.push_back({id, incoming});
    // Once queued, the item leaves incoming_ and stops counting toward the active uploads.
    incoming_.erase(id);
    commitsChanged_.notify_all();
}

void UploadReceiver::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    dropLocked(id);
}

void UploadReceiver::drop(const std::string& id) {
    std::lock_guard lock(mutex_);
    dropLocked(id);
}

// The flag reaches threads that still hold the item. The batch is marked failed, and is erased
// only if the map still holds this same Batch object and not a newer one under the same ID.
// Erasing the entry releases the registry's reference, and the staging file goes when the last one
// does.
void UploadReceiver::dropLocked(const std::string& id) {
    const auto found = incoming_.find(id);
    if (found == incoming_.end())
        return;
    Incoming& incoming = *found->second;
    incoming.cancelled.store(true);
    if (incoming.batch) {
        incoming.batch->failed = true;
        const auto batch = batches_.find(incoming.request.batchId);
        if (batch != batches_.end() && batch->second == incoming.batch)
            batches_.erase(batch);
    }
    incoming_.erase(found);
}

// The item stays in place; only its flag is set, wherever it is: receiving, queued or committing.
// The commit thread's checks then turn it into a failure reply.
void UploadReceiver::markCancelled(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (const auto found = incoming_.find(id); found != incoming_.end())
        found->second->cancelled.store(true);
    for (const Pending& pending : commits_) {
        if (pending.id == id)
            pending.item->cancelled.store(true);
    }
    if (current_ && current_->id == id)
        current_->item->cancelled.store(true);
}

void UploadReceiver::stop() {
    // stopping_ is set before the lock, so the commit loop's wait predicate sees it once notified.
    stopping_.store(true);
    std::lock_guard lock(mutex_);
    for (auto& [id, incoming] : incoming_)
        incoming->cancelled.store(true);
    for (const Pending& pending : commits_)
        pending.item->cancelled.store(true);
    if (current_)
        current_->item->cancelled.store(true);
    commitsChanged_.notify_all();
}

void UploadReceiver::join() {
    if (commitThread_.joinable())
        commitThread_.join();
    // Queued commits are not processed after a stop. Clearing the containers here releases them,
    // and the destructors delete their staging files and batch folders.
    std::lock_guard lock(mutex_);
    commits_.clear();
    incoming_.clear();
    batches_.clear();
}

void UploadReceiver::commitLoop() {
    while (true) {
        Pending pending;
        {
            std::unique_lock lock(mutex_);
            // The loop returns on stop even if commits are still queued.
            commitsChanged_.wait(lock, [this] { return !commits_.empty() || stopping_.load(); });
            if (stopping_.load())
                return;
            pending = std::move(commits_.front());
            commits_.pop_front();
            // current_ keeps the item reachable while it commits outside the lock, so
            // markCancelled() and stop() can still flag it.
            current_ = pending;
        }
        std::optional<std::string> failure;
        bool complete = false;
        try {
            if (pending.item->cancelled.load())
                fail(files::kTransferCancelled);
            complete = commitItem(*pending.item);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A failed part ends its batch: later parts fail the failed or nextExtract checks, and the
        // batch folder goes with its last holder.
        if (failure && pending.item->batch) {
            std::lock_guard lock(mutex_);
            pending.item->batch->failed = true;
            const auto batch = batches_.find(pending.item->request.batchId);
            if (batch != batches_.end() && batch->second == pending.item->batch)
                batches_.erase(batch);
        }
        {
            std::lock_guard lock(mutex_);
            current_.reset();
            // The item, its staging file and (for a finished or failed batch) the batch folder
            // go before the reply, so that a peer that has the reply finds nothing left behind.
            pending.item.reset();
        }
        // A batch part that is not the last returns false and gets no reply.
        if ((failure || complete) && reply_) {
            try {
                reply_(pending.id, failure);
            } catch (const std::exception&) {
                // The channel is going away; its stop ends this loop.
            }
        }
    }
}

bool UploadReceiver::commitItem(Incoming& item) {
    const UploadRequest& request = item.request;
    files::refuseLinks(item.destination);
    files::createFolders(item.destination);
    if (!request.archive) {
        const std::string target =
            files::chooseTarget(item.destination, request.fileName, request.policy);
        // An empty target ends the commit as complete, with nothing placed.
        if (target.empty())
            return true;
        // The file first goes into the destination under a hidden staging name, so a partial copy
        // never carries the final name. The move is then done under the chosen policy.
        const std::string staged = files::joinPath(item.destination, stagingName(".part"));
        try {
            // The staging file moves when it is on the same file system, else it is copied.
            files::movePath(item.stagingPath, staged);
            if (item.cancelled.load())
                throwInvalidProtocolData();
            place(staged, target, request.policy);
        } catch (...) {
            deleteQuietly(staged);
            throw;
        }
        return true;
    }
    if (!request.batchId.empty())
        return commitBatchPart(item);
    commitArchive(item, item.destination);
    return true;
}

bool UploadReceiver::commitBatchPart(Incoming& item) {
    const UploadRequest& request = item.request;
    Batch& batch = *item.batch;
    {
        std::lock_guard lock(mutex_);
        const auto found = batches_.find(request.batchId);
        if (found == batches_.end() || found->second != item.batch || batch.failed ||
            batch.nextExtract != request.partIndex)
            throwInvalidProtocolData();
    }
    ExtractOptions options;
    options.root = request.rootName;
    // Remaining budget is the unpacked length minus what earlier parts produced, with min()
    // keeping it from wrapping. For example, 1000 bytes announced and 600 already extracted leave
    // 400.
    options.budget =
        request.originalLength - std::min(batch.extractedBytes, request.originalLength);
    options.partCount = request.partCount;
    options.originalLength = request.originalLength;
    options.cancel = &item.cancelled;
    const ExtractResult result = extractArchive(item.stagingPath, batch.folder, options);
    batch.extractedBytes += result.bytes;
    batch.entries += result.entries;
    if (batch.entries > kMaxBatchEntries)
        fail(kBatchEntryLimit);
    ++batch.nextExtract;
    // Only the last part checks the total and places the root.
    if (batch.nextExtract < request.partCount)
        return false;
    if (batch.extractedBytes != request.originalLength)
        fail(kBatchSizeMismatch);
    const std::string target =
        files::chooseTarget(batch.destination, request.rootName, request.policy);
    if (!target.empty()) {
        if (item.cancelled.load())
            throwInvalidProtocolData();
        // The root is looked up ignoring case, because the archive's root may differ in case from
        // the announced one.
        place(childIgnoringCase(batch.folder, request.rootName), target, request.policy);
    }
    std::lock_guard lock(mutex_);
    const auto found = batches_.find(request.batchId);
    // The batch leaves the map here; its folder is removed when commitLoop releases the last
    // reference.
    if (found != batches_.end() && found->second == item.batch)
        batches_.erase(found);
    return true;
}

void UploadReceiver::commitArchive(Incoming& item, const std::string& destination) {
    const UploadRequest& request = item.request;
    // Every archive is extracted into its own hidden folder beside the targets, and the folder is
    // deleted on both success and failure.
    const std::string stage = files::joinPath(destination, stagingName(".stage"));
    if (files::pathExists(stage))
        throwInvalidProtocolData();
    files::createFolders(stage);
    try {
        ExtractOptions options;
        options.root = request.rootName;
        options.budget = request.originalLength;
        options.selection = request.selectionNames.has_value();
        options.partCount = 1;
        options.originalLength = request.originalLength;
        options.cancel = &item.cancelled;
        extractArchive(item.stagingPath, stage, options);
        const std::string extracted = childIgnoringCase(stage, request.rootName);
        if (!request.selectionNames) {
            const std::string target =
                files::chooseTarget(destination, request.rootName, request.policy);
            if (!target.empty()) {
                if (item.cancelled.load())
                    throwInvalidProtocolData();
                place(extracted, target, request.policy);
            }
        } else {
            const std::vector<std::string>& announced = *request.selectionNames;
            const std::vector<std::string> children = childrenOf(extracted);
            // Children that differ only in case are refused, comparing each pair once.
            for (size_t i = 0; i < children.size(); ++i) {
                for (size_t j = 0; j < i; ++j) {
                    if (sameNameIgnoringCase(children[i], children[j]))
                        fail(kDuplicateArchivedObject);
                }
            }
            std::vector<std::string> sources;
            for (const std::string& name : announced) {
                std::string match;
                for (const std::string& child : children) {
                    if (sameNameIgnoringCase(child, name))
                        match = child;
                }
                if (match.empty())
                    fail(kSelectionDiffers);
                sources.push_back(files::joinPath(extracted, match));
            }
            // Every announced name must match a child, and the equal counts rule out extra
            // children.
            if (children.size() != announced.size())
                fail(kSelectionDiffers);
            std::vector<std::string> targets;
            for (const std::string& name : announced) {
                // Selection targets are always chosen with policy 0, whatever policy the request
                // carries.
                targets.push_back(files::chooseTarget(destination, name, 0));
                files::refuseDriveRoot(targets.back());
            }
            // Cancellation is checked once, before the first move; after that every item is moved.
            if (item.cancelled.load())
                throwInvalidProtocolData();
            for (size_t i = 0; i < sources.size(); ++i) {
                try {
                    files::refuseLinks(sources[i]);
                    files::refuseLinks(targets[i]);
                    files::movePath(sources[i], targets[i]);
                } catch (const std::exception&) {
                    // A failure on the first move keeps its own message. A later one reports how
                    // many items were already moved; for example, 2 of 5 gives "Selection
                    // partially saved (2/5)".
                    if (i == 0)
                        throw;
                    std::string text = "Selection partially saved (";
                    text += std::to_string(i);
                    text += "/";
                    text += std::to_string(announced.size());
                    text += "). Check the destination.";
                    throw std::runtime_error(text);
                }
            }
        }
    } catch (...) {
        deleteQuietly(stage);
        throw;
    }
    deleteQuietly(stage);
}

}  // namespace qb::transfers

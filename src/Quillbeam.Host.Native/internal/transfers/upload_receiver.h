// The receiving side of uploads: each announced upload is written to a staging file in the
// session's temporary folder while it is hashed; a finished and verified upload goes to the commit
// thread, which places it in its destination folder (a file moved in, an archive or the parts of
// an archive batch extracted) under the upload's conflict policy. Nothing appears under a final
// name before it is complete and verified, and a failed or cancelled upload leaves nothing but
// what was committed before. The host serves the viewer's uploads with it, and the reference
// viewer receives the host's downloads with the same object.
//
// Threads: start(), data(), finish(), cancel() and drop() run on one thread (the data channel's
// worker); markCancelled() on any thread (the transport's, at once when a cancel arrives); the
// commit thread runs from construction until stop(), and calls `reply` for each committed upload
// (success, or the failure text). mutex_ guards the tables, the commit queue, the batches'
// start-side counters and failed flags, and the commit in progress; it is never held while
// writing, hashing or extracting. Cancellation flags are atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"

namespace qb::transfers {

inline constexpr const char* kTooManyActiveTransfers = "Too many active transfers";
inline constexpr const char* kBatchAlreadyActive = "Archive batch already active";
inline constexpr const char* kPreviousPartMissing = "Previous archive part missing";
inline constexpr const char* kBatchMetadataMismatch = "Archive batch metadata mismatch";
inline constexpr const char* kUnknownTransfer = "Unknown transfer";
inline constexpr const char* kFileExceedsAnnouncedSize = "File exceeds announced size";
inline constexpr const char* kHashOrSizeMismatch = "File hash or size mismatch";
inline constexpr const char* kTooManyPendingCommits = "Too many pending file commits";
inline constexpr const char* kBatchEntryLimit = "Archive batch exceeds entry limit";
inline constexpr const char* kBatchSizeMismatch = "Archive batch size mismatch";
inline constexpr const char* kDuplicateArchivedObject = "Duplicate archived object";
inline constexpr const char* kSelectionDiffers =
    "Selection archive differs from its announced names";

inline constexpr size_t kMaxActiveUploads = 16;
inline constexpr size_t kMaxActiveBatches = 16;
inline constexpr size_t kMaxPendingCommits = 16;
inline constexpr uint64_t kMaxBatchEntries = 250000;

class UploadReceiver {
public:
    // The result of one upload: its message ID and no text for success, or the failure text.
    using Reply =
        std::function<void(const std::string& id, const std::optional<std::string>& failure)>;

    // `stagingFolder` names the folder for staging files ("" when there is none: uploads are then
    // refused); both functions must stay callable until join() returned.
    UploadReceiver(std::function<std::string()> stagingFolder, Reply reply);
    // stop() and join().
    ~UploadReceiver();
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // UploadStart, UploadData, UploadFinish of the upload `id`; failures are thrown, and the
    // caller then drops the upload with drop().
    void start(const std::string& id, std::string_view json);
    void data(const std::string& id, ByteView bytes);
    void finish(const std::string& id, ByteView digest);
    // A TransferCancel handled in order: the upload is dropped, its batch failed.
    void cancel(const std::string& id);
    // A TransferCancel as it arrives: the upload, a queued commit and the commit in progress with
    // that ID fail at their next check.
    void markCancelled(const std::string& id);
    // Removes the upload after a failure of one of its messages (its staging file is deleted).
    void drop(const std::string& id);
    // Cancels everything and ends the commit thread's wait.
    void stop();
    // Joins the commit thread (after stop()).
    void join();

    size_t activeUploads() const;

private:
    struct Incoming;
    struct Batch;
    struct Pending {
        std::string id;
        std::shared_ptr<Incoming> item;
    };

    void commitLoop();
    // True when the commit completed the upload (a reply is due).
    bool commitItem(Incoming& item);
    bool commitBatchPart(Incoming& item);
    void commitArchive(Incoming& item, const std::string& destination);
    void dropLocked(const std::string& id);

    const std::function<std::string()> stagingFolder_;
    const Reply reply_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable commitsChanged_;
    std::map<std::string, std::shared_ptr<Incoming>> incoming_;  // mutex_
    std::map<std::string, std::shared_ptr<Batch>> batches_;      // mutex_
    std::deque<Pending> commits_;                                // mutex_
    std::optional<Pending> current_;                             // mutex_
    std::thread commitThread_;
};

}  // namespace qb::transfers

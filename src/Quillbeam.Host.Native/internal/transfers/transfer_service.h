// The data channel's file transfers in one place: uploads (the viewer's files arriving), downloads
// (the host's files leaving as uploads in the other direction), and file snapshots with ranges.
// The data channel hands it the transfer messages and the cancellations, and stops it when the
// channel ends.
//
// Threads: handle(), drop() and expireSnapshot() on the data channel's worker; markCancelled() on
// the transport's thread as a cancel arrives; stop() on any thread; join() by the owner after
// stop(). The pieces keep their own locks (see upload_receiver.h, downloads.h, snapshot_store.h).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/clock.h"
#include "data/data_frame.h"
#include "transfers/downloads.h"
#include "transfers/snapshot_store.h"
#include "transfers/upload_receiver.h"

namespace qb::transfers {

struct TransferServiceOptions {
    // Sends one frame; throws when it cannot.
    std::function<void(data::DataType type, const std::string& id, ByteView payload)> send;
    // Sends an OperationResult.
    std::function<void(const std::string& id, const std::optional<std::string>& failure)>
        sendResult;
    // The session's temporary folder for staging files ("" when there is none).
    std::function<std::string()> stagingFolder;
    // The data channel's stopping flag, borrowed for the service's life.
    const std::atomic<bool>* stopping = nullptr;
    Clock* clock = &systemClock();
    uint64_t partLimit = kDefaultPartLimit;
};

class TransferService {
public:
    explicit TransferService(TransferServiceOptions options);
    ~TransferService();
    TransferService(const TransferService&) = delete;
    TransferService& operator=(const TransferService&) = delete;

    // Handles a transfer message (UploadStart, UploadData, UploadFinish, TransferCancel,
    // DownloadRequest, SnapshotRequest, RangeRequest) and returns true; false for any other type.
    // Failures are thrown; the caller answers them and calls drop() with the message's ID.
    bool handle(data::DataType type, const std::string& id, ByteView payload);
    void markCancelled(const std::string& id);
    void drop(const std::string& id);
    void expireSnapshot();
    void stop();
    void join();

private:
    const TransferServiceOptions options_;
    SnapshotStore snapshots_;
    UploadReceiver uploads_;
    Downloads downloads_;
};

}  // namespace qb::transfers

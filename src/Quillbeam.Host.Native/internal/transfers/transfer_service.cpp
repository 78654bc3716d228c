/*
 * Routes the data channel's transfer frames to three parts: uploads_, downloads_ and snapshots_.
 * Snapshot and range requests are answered at once through options_.send. The other types return
 * after handing the frame on, and their failures propagate to the caller. stop() signals all three
 * and join() waits for uploads and downloads, in that order of use.
 */
#include "transfers/transfer_service.h"

namespace qb::transfers {

// options_ is declared first, so the other members are built from the stored copy. clock is
// dereferenced here and must not be null.
TransferService::TransferService(TransferServiceOptions options)
    : options_(std::move(options)),
      snapshots_(*options_.clock),
      uploads_(options_.stagingFolder, options_.sendResult),
      downloads_(DownloadHooks{options_.send, options_.sendResult, options_.partLimit}) {}

TransferService::~TransferService() {
    stop();
    join();
}

bool TransferService::handle(data::DataType type, const std::string& id, ByteView payload) {
    using data::DataType;
    switch (type) {
        case DataType::kUploadStart:
            uploads_.start(id, asText(payload));
            return true;
        case DataType::kUploadData:
            uploads_.data(id, payload);
            return true;
        case DataType::kUploadFinish:
            uploads_.finish(id, payload);
            return true;
        // A TransferCancel reaches only the upload receiver; downloads are cancelled through
        // markCancelled().
        case DataType::kTransferCancel:
            uploads_.cancel(id);
            return true;
        case DataType::kDownloadRequest:
            downloads_.request(id, asText(payload));
            return true;
        case DataType::kSnapshotRequest:
            // stopping is dereferenced for every snapshot or range request, so it must be set.
            options_.send(DataType::kSnapshotResponse, id,
                          asBytes(snapshots_.snapshot(asText(payload), *options_.stopping)));
            return true;
        case DataType::kRangeRequest:
            options_.send(DataType::kRangeResponse, id,
                          asBytes(snapshots_.range(asText(payload), *options_.stopping)));
            return true;
        default:
            return false;
    }
}

void TransferService::markCancelled(const std::string& id) {
    uploads_.markCancelled(id);
    downloads_.markCancelled(id);
}

void TransferService::drop(const std::string& id) {
    // Only uploads keep state per message ID that a failed message must release.
    uploads_.drop(id);
}

void TransferService::expireSnapshot() {
    snapshots_.expire();
}

void TransferService::stop() {
    // The snapshot is released at once, while uploads and downloads only get their flags raised
    // here.
    snapshots_.clear();
    uploads_.stop();
    downloads_.stop();
}

void TransferService::join() {
    uploads_.join();
    downloads_.join();
}

}  // namespace qb::transfers

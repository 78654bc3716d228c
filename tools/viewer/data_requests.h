// The viewer's side of the data channel's file manager, information and network search requests: each request is
// a "QBD3" frame with a fresh message ID and the next sequence of this viewer's direction; the
// host answers with the same ID. One object per session, used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "data/data_frame.h"

namespace qb::viewer {

struct DataRequest {
    std::string id;
    Bytes frame;
};

struct ListOptions {
    std::optional<int64_t> offset;
    std::optional<int64_t> pageSize;
    std::optional<int64_t> sortColumn;  // 0 name, 1 length, 2 last write time
    bool descending = false;
};

// File operation codes.
inline constexpr int kMoveOperation = 1;
inline constexpr int kDeleteOperation = 2;
inline constexpr int kCreateFolderOperation = 3;

class DataRequests {
public:
    // A folder listing; an empty path lists the drives.
    DataRequest list(const std::string& path, const ListOptions& options = {});
    // Move or rename (target given), delete, create folder.
    DataRequest operation(int operation, const std::string& source, const std::string& target = "");
    DataRequest information();
    // The host's search of its private networks for other hosts.
    DataRequest search();
    // Any frame, for tests of the host's refusals.
    DataRequest raw(data::DataType type, ByteView payload);
    // Any frame with a given message ID (answers, offers).
    DataRequest raw(data::DataType type, const std::string& id, ByteView payload);
    // A frame of the transfer `id` (an upload's messages, a cancel).
    DataRequest withId(data::DataType type, const std::string& id, ByteView payload);
    // A download of a file or folder into the viewer's folder `destination`.
    DataRequest download(const std::string& source, const std::string& destination, uint32_t policy,
                         bool raw = false);
    // A snapshot of a file, and a range of the snapshot `snapshotId`.
    DataRequest snapshot(const std::string& source);
    DataRequest range(const std::string& snapshotId, int64_t offset, int64_t count);

private:
    uint64_t sequence_ = 0;
};

// The outcome of an answer: empty when it reports success, otherwise the host's failure text.
// ListResponse, InformationResponse and SearchResponse carry it in "Error", OperationResult in "Success"/"Error".
std::optional<std::string> answerFailure(data::DataType type, const std::string& payload);

}  // namespace qb::viewer

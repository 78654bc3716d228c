// Downloads: the host pushes a file, a folder or a multiple selection to the viewer as uploads in
// the other direction (UploadStart, UploadData, UploadFinish with the transfer ID), each download
// on a thread of its own, at most 8 at a time, reading 64 KiB at a time. Archives are built in a
// private temporary folder first, then streamed.
//
// Threads: request() on the data channel's worker; markCancelled() and stop() on any thread; each
// download's thread sends through the given functions (which must stay callable until join()
// returned). mutex_ guards the list of downloads; cancellation and finished flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"
#include "data/data_frame.h"
#include "transfers/zip_archive.h"

namespace qb::transfers {

inline constexpr const char* kInvalidSelectionRequest = "Invalid selection request";
inline constexpr const char* kTooManyDownloads = "Too many downloads";
inline constexpr const char* kRawDownloadSize =
    "Raw browser downloads require a file between 1 byte and 64 MiB";
inline constexpr const char* kSelectionTooLarge = "selection_too_large";
inline constexpr const char* kFileChangedDuringTransfer = "File changed during transfer";

inline constexpr size_t kMaxDownloads = 8;
inline constexpr uint64_t kMaxRawDownload = 67108864;
inline constexpr uint64_t kTransferChunk = 65536;

struct DownloadHooks {
    std::function<void(data::DataType type, const std::string& id, ByteView payload)> send;
    std::function<void(const std::string& id, const std::optional<std::string>& failure)>
        sendResult;
    uint64_t partLimit = kDefaultPartLimit;
};

class Downloads {
public:
    explicit Downloads(DownloadHooks hooks);
    // stop() and join().
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // A DownloadRequest with its message ID: checked, registered and started; failures of the
    // request itself are thrown.
    void request(const std::string& requestId, std::string_view json);
    // Cancels the downloads whose transfer or request ID is `id`.
    void markCancelled(const std::string& id);
    void stop();
    void join();

private:
    struct Download;
    void run(Download& download);

    const DownloadHooks hooks_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Download>> downloads_;  // mutex_
};

}  // namespace qb::transfers

/*
 * Moves files between the viewer and the host over the session's data channel. uploadPath turns a
 * local file or folder into items and streams each one from a sender thread as a start frame, 64
 * KiB data frames and a finish frame carrying the raw SHA-256 digest. Meanwhile the calling thread
 * runs the session in short slices, waiting for the host's operation result under the upload's ID.
 * downloadPath sends one download request and feeds the host's upload frames into an
 * UploadReceiver, which stages them in a temporary folder and reports a commit. ProgressLine
 * redraws one stderr line of size, rate and time left.
 */
#include "file_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/guid.h"
#include "crypto/crypto.h"
#include "files/file_guard.h"
#include "transfers/sha256_stream.h"
#include "transfers/upload_receiver.h"
#include "transfers/upload_request.h"
#include "transfers/zip_archive.h"

namespace qb::viewer {
namespace {

using data::DataType;
using Clock = std::chrono::steady_clock;

// Slice handed to session.run; between slices both loops check the sender's failure, the
// receiver's commit and the idle timeout.
constexpr auto kRunSlice = std::chrono::milliseconds(200);
// Upload data frame size: a 150000-byte file goes as frames of 65536, 65536 and 18928 bytes.
constexpr uint64_t kChunk = 65536;

// A local path as the guard takes it: relative paths are taken from the working directory.
std::string absoluteLocal(const std::string& path) {
    // Only an absolute path goes straight to localAbsolutePath; any other path, an empty one
    // included, is joined to the working directory first.
    if (!path.empty() && path.front() == '/')
        return files::localAbsolutePath(path);
    char cwd[4096];
    // A working directory longer than this buffer makes getcwd fail, which is reported as an error
    // rather than truncated.
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        throw std::runtime_error("cannot read the working directory");
    return files::localAbsolutePath(files::joinPath(cwd, path));
}

// The items an upload of `local` sends: a file as itself, a folder as archive parts.
std::vector<transfers::TransferItem> uploadItems(const std::string& local,
                                                 const std::string& tempFolder) {
    // lstat does not follow a symbolic link, so a link is neither a regular file nor a folder here
    // and is refused below.
    struct stat info {};
    if (::lstat(local.c_str(), &info) != 0)
        throw std::runtime_error(std::string("cannot read ").append(local));
    // A single file is sent from its own path with no archive, and its name is checked before
    // anything is sent.
    if (S_ISREG(info.st_mode)) {
        transfers::TransferItem item;
        item.path = local;
        item.fileName = files::fileNamePart(local);
        item.originalLength = static_cast<uint64_t>(info.st_size);
        files::checkFileName(item.fileName);
        return {item};
    }
    if (!S_ISDIR(info.st_mode))
        throw std::runtime_error(local + " is neither a file nor a folder");
    // A folder is packed by buildItems into archive parts under the temporary folder, so that
    // folder must outlive the sending.
    return transfers::buildItems(local, tempFolder, {});
}

}  // namespace

TransferOutcome uploadPath(ViewerSession& session, DataRequests& requests, const std::string& local,
                           const std::string& remoteFolder, const TransferOptions& options) {
    TransferOutcome outcome;
    const std::string path = absoluteLocal(local);
    // Holds a folder's archive parts and lives until the function returns, which is after the
    // sender thread is joined.
    files::SessionTempFolder temp;
    const std::vector<transfers::TransferItem> items = uploadItems(path, temp.path());
    // Every item of this upload is sent under this one ID, and the host's answer is matched by it
    // too.
    const std::string id = newGuidText();
    // A batch ID is only made for two or more items; a single file, or a folder packed into one
    // part, sends an empty one.
    const std::string batchId = items.size() >= 2 ? newGuidText() : std::string();

    // Shared with the sender: stopSending asks it to stop between items and is handed to
    // openForReading, sendDone marks that it has left, and sent counts data bytes for the idle
    // check.
    std::atomic<bool> stopSending{false};
    std::atomic<bool> sendDone{false};
    std::atomic<uint64_t> sent{0};
    std::mutex failureMutex;
    std::string sendFailure;  // failureMutex
    std::string lastDigest;   // failureMutex
    // The sender captures everything by reference, so it must be joined on every way out of this
    // function, the exception path included.
    std::thread sender([&] {
        try {
            for (size_t i = 0; i < items.size() && !stopSending.load(); ++i) {
                const transfers::TransferItem& item = items[i];
                files::OpenFile file = files::openForReading(item.path, &stopSending);
                // Empty files are refused, so each item sends at least one data frame.
                if (file.size() == 0)
                    throw std::runtime_error(
                        std::string("cannot send an empty file: ").append(item.fileName));
                transfers::UploadRequest start;
                start.fileName = item.fileName;
                start.length = file.size();
                start.destination = remoteFolder;
                start.archive = item.archive;
                start.rootName = item.rootName;
                start.originalLength = item.originalLength;
                start.batchId = batchId;
                start.partIndex = i;
                start.partCount = items.size();
                start.policy = options.policy;
                session.sendData(requests
                                     .withId(DataType::kUploadStart, id,
                                             asBytes(transfers::uploadStartJson(start, true)))
                                     .frame);
                transfers::Sha256Stream hash;
                // offset advances by what was actually read; an empty chunk before the recorded
                // size means the file shrank, which fails the whole upload.
                for (uint64_t offset = 0; offset < file.size();) {
                    const Bytes chunk = file.readAt(offset, std::min(kChunk, file.size() - offset));
                    if (chunk.empty())
                        throw std::runtime_error("the file changed while it was sent");
                    hash.update(chunk);
                    session.sendData(requests.withId(DataType::kUploadData, id, chunk).frame);
                    offset += chunk.size();
                    sent += chunk.size();
                    if (options.progress)
                        options.progress(item.fileName, offset, file.size());
                }
                // The finish frame carries the raw digest bytes; the hex form is only kept for the
                // outcome.
                const transfers::Sha256Digest digest = hash.finish();
                session.sendData(
                    requests
                        .withId(DataType::kUploadFinish, id, ByteView(digest.data(), digest.size()))
                        .frame);
                // lastDigest ends up as the digest of the last item fully sent, and outcome.items
                // is only read after the join.
                std::lock_guard lock(failureMutex);
                lastDigest = transfers::digestHex(digest);
                ++outcome.items;
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(failureMutex);
            sendFailure = e.what();
        }
        sendDone.store(true);
    });

    // Stays empty until the host's operation result for this upload arrives; an empty text then
    // means success, any other text is the host's failure.
    std::optional<std::string> answer;  // "" for success
    bool closed = false;
    uint64_t lastSent = 0;
    auto lastChange = Clock::now();
    try {
        while (!answer && !closed) {
            session.run(
                [&](const ViewerEvent& event) {
                    // Only an operation result carrying this upload's ID counts; the frame type
                    // arrives in the event's sequence field.
                    if (event.kind == EventKind::kData && event.text == id &&
                        static_cast<DataType>(event.sequence) == DataType::kOperationResult) {
                        answer = answerFailure(DataType::kOperationResult, event.payload)
                                     .value_or(std::string());
                    }
                    closed = closed || event.kind == EventKind::kDataClosed ||
                             event.kind == EventKind::kClosed;
                    return !answer && !closed;
                },
                kRunSlice);
            {
                std::lock_guard lock(failureMutex);
                // A send failure ends the wait at once, without waiting for an answer or the
                // timeout.
                if (sendDone.load() && !sendFailure.empty())
                    break;
            }
            // The idle timer restarts only when more data bytes went out, so once every byte is
            // sent the wait for the answer itself counts against idleTimeout.
            if (sent.load() != lastSent) {
                lastSent = sent.load();
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > options.idleTimeout) {
                break;
            }
        }
    } catch (...) {
        // The sender must be stopped and joined before the exception leaves, since destroying a
        // joinable std::thread terminates the program; closing the session lets a blocked send
        // return.
        stopSending.store(true);
        session.close();
        sender.join();
        throw;
    }
    stopSending.store(true);
    if (!answer && !sendDone.load())
        session.close();  // a send blocked on a silent host
    sender.join();
    outcome.bytes = sent.load();
    outcome.sha256 = lastDigest;
    // The host's answer wins, then the sender's failure, then a closed channel, otherwise the idle
    // timeout.
    if (answer) {
        outcome.ok = answer->empty();
        outcome.failure = *answer;
    } else if (!sendFailure.empty()) {
        outcome.failure = sendFailure;
    } else if (closed) {
        outcome.failure = "the host closed the data channel";
    } else {
        outcome.failure = "no answer from the host within the timeout";
    }
    return outcome;
}

TransferOutcome downloadPath(ViewerSession& session, DataRequests& requests,
                             const std::string& remote, const std::string& localFolder,
                             const TransferOptions& options) {
    TransferOutcome outcome;
    // Made absolute once, so the destination the host names can be compared with it exactly.
    const std::string folder = absoluteLocal(localFolder);
    files::SessionTempFolder staging;
    std::mutex resultMutex;
    // Empty until the receiver commits; then an empty inner value means success, otherwise it
    // holds the failure text.
    std::optional<std::optional<std::string>> committed;  // resultMutex
    // The commit callback writes under resultMutex, and the main loop reads the result after each
    // slice.
    transfers::UploadReceiver receiver(
        [&] { return staging.path(); },
        [&](const std::string&, const std::optional<std::string>& failure) {
            std::lock_guard lock(resultMutex);
            committed = failure;
        });

    const DataRequest request = requests.download(remote, folder, options.policy);
    session.sendData(request.frame);
    std::string transferId;
    std::string itemName;
    uint64_t itemLength = 0;
    uint64_t itemDone = 0;
    std::optional<std::string> failure;
    bool closed = false;
    auto lastChange = Clock::now();
    const auto handle = [&](const ViewerEvent& event) {
        const auto type = static_cast<DataType>(event.sequence);
        // Any operation result for the download request ends it as a failure: its failure text, or
        // "refused" when the answer itself reports none.
        if (type == DataType::kOperationResult && event.text == request.id) {
            failure = answerFailure(type, event.payload).value_or("refused");
            return;
        }
        const ByteView payload = asBytes(event.payload);
        // A start frame is taken when no transfer is known yet or it repeats the known ID; the
        // first one fixes the ID, and frames with other IDs are ignored.
        if (type == DataType::kUploadStart && (transferId.empty() || transferId == event.text)) {
            // The host names the folder the viewer asked for; anything else is refused.
            const transfers::UploadRequest start = transfers::parseUploadStart(event.payload);
            // A mismatch throws, and the run callback turns that into the download's failure.
            if (files::localAbsolutePath(start.destination) != folder)
                throw std::runtime_error("the host named another destination");
            transferId = event.text;
            receiver.start(event.text, event.payload);
            itemName = start.fileName;
            itemLength = start.length;
            // The per-item counters restart with each start frame, while outcome.bytes keeps the
            // total across items.
            itemDone = 0;
        } else if (event.text != transferId || transferId.empty()) {
            return;
        } else if (type == DataType::kUploadData) {
            receiver.data(event.text, payload);
            itemDone += payload.size();
            outcome.bytes += payload.size();
            // Only data frames reset the idle timer, so a host that sends starts and finishes but
            // no data still times out.
            lastChange = Clock::now();
            if (options.progress)
                options.progress(itemName, itemDone, itemLength);
        } else if (type == DataType::kUploadFinish) {
            receiver.finish(event.text, payload);
            // The finish payload is the sender's digest, kept in upper-case hex as the outcome's
            // hash of the last item.
            outcome.sha256 = hexUpper(payload);
            ++outcome.items;
        } else if (type == DataType::kTransferCancel) {
            receiver.cancel(event.text);
        }
    };
    try {
        while (!failure && !closed) {
            session.run(
                [&](const ViewerEvent& event) {
                    if (event.kind == EventKind::kData) {
                        try {
                            handle(event);
                        } catch (const std::exception& e) {
                            // An error thrown while handling one event becomes the failure instead
                            // of leaving session.run.
                            failure = e.what();
                        }
                    }
                    closed = closed || event.kind == EventKind::kDataClosed ||
                             event.kind == EventKind::kClosed;
                    return !failure && !closed;
                },
                kRunSlice);
            {
                std::lock_guard lock(resultMutex);
                // A successful commit ends the loop with no failure; a failed commit becomes the
                // failure and stops the loop.
                if (committed) {
                    if (*committed)
                        failure = **committed;
                    else
                        break;
                }
            }
            // Measured from the last data frame, or from the request if no data has come yet.
            if (!failure && Clock::now() - lastChange > options.idleTimeout)
                failure = "no answer from the host within the timeout";
        }
    } catch (...) {
        // The receiver is stopped before the staging folder and the locals its callbacks capture
        // are destroyed.
        receiver.stop();
        throw;
    }
    // After a transfer began, a failure cancels it locally and asks the host to cancel too; a
    // failing send is ignored because the channel may already be gone.
    if (failure && !transferId.empty()) {
        receiver.cancel(transferId);
        try {
            session.sendData(requests.withId(DataType::kTransferCancel, transferId, {}).frame);
        } catch (const std::exception&) {
        }
    }
    receiver.stop();
    receiver.join();
    if (failure) {
        outcome.failure = *failure;
    } else if (closed) {
        outcome.failure = "the host closed the data channel";
    } else {
        outcome.ok = true;
    }
    return outcome;
}

void ProgressLine::update(const std::string& name, uint64_t done, uint64_t total) {
    const auto now = Clock::now();
    // Updates within 250 ms of the last one drawn are dropped, except the first and any that reach
    // the total, so the final figure is always drawn.
    if (shown_ && done < total && now - last_ < std::chrono::milliseconds(250))
        return;
    last_ = now;
    shown_ = true;
    // The elapsed time has a 1 ms floor so an early update does not divide by zero; the rate
    // counts from when this object was made, across all items.
    const double seconds = std::max(1e-3, std::chrono::duration<double>(now - start_).count());
    const double rate = static_cast<double>(done) / seconds;
    // Example: 50 MiB done of 100 MiB after 10 s gives 5242880 bytes/s, shown as 5.2 MB/s, and 10
    // s left, shown as 0:10; done beyond total means nothing left.
    const double left = rate > 0 ? static_cast<double>(total - std::min(done, total)) / rate : 0;
    // The carriage return rewrites the same line, and the trailing spaces cover the tail of a
    // longer previous line.
    std::fprintf(stderr, "\rqb-viewer: %s %.1f/%.1f MiB %.1f MB/s %d:%02d left   ", name.c_str(),
                 static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0,
                 rate / 1e6, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    std::fflush(stderr);
}

void ProgressLine::finish() {
    // A newline is only written if a line was drawn; clearing shown_ makes the next update draw at
    // once, though the rate still counts from construction.
    if (shown_)
        std::fputc('\n', stderr);
    shown_ = false;
}

}  // namespace qb::viewer

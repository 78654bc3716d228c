// The host's side of one session's data channel (channel 3): validates and queues every frame the
// viewer sends, answers the requests on a worker thread in arrival order, and announces the
// channel's optional capabilities when it starts.
//
// Threads: receive() runs on the transport's delivery thread; the worker thread handles the
// queued messages; send() and sendResult() may be called from any thread (sendMutex_ keeps the
// sequence numbers in wire order); stop() from any thread. queueMutex_ guards the queue and its
// byte count; the stopping flag and the peer's capability flag are atomic.
//
// Lifetime: created by the host session when the session holds the clipboard or the files bit,
// started once the transport is up, stopped when the session ends or its data rights are revoked
// (there is no restart), joined and freed by its destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard/clipboard.h"
#include "core/bytes.h"
#include "data/data_frame.h"
#include "files/file_guard.h"

namespace qb::transfers {
class TransferService;
}  // namespace qb::transfers

namespace qb::data {

inline constexpr const char* kDataCapabilityDenied = "Data capability denied";
inline constexpr const char* kDataReplayRejected = "Data replay rejected";
inline constexpr const char* kDataQueueLimitExceeded = "Data queue limit exceeded";
inline constexpr const char* kInformationAdapterUnavailable =
    "Host information adapter unavailable";

// Channel 3 of the session transport as the data channel uses it. Implemented by the host session
// over its Transport and by test doubles; called from the data channel's threads.
class DataLink {
public:
    virtual ~DataLink() = default;
    // False once the transport is closing or nothing has come from the peer for 20 s.
    virtual bool usable() const = 0;
    // Sends one whole frame on channel 3.
    virtual void send(ByteView frame) = 0;
    // Confirms the processing of a received frame (its delivery token).
    virtual void confirm(uint64_t token) = 0;
};

enum class DataRole : uint8_t { kHost = 0 };

struct DataSessionOptions {
    uint32_t capabilities = 0;  // the session's granted capability word
    bool noLocalClipboard = false;
    DataRole role = DataRole::kHost;
    // The system information report as JSON text; may be empty (the request is then answered
    // with "collection_failed").
    std::function<std::string()> informationProvider;
    // The network search's report as JSON text; it ends early with a failure once `stopping` is
    // set. May be empty (every search request is then answered with the failure form).
    std::function<std::string(const std::atomic<bool>& stopping)> networkSearch;
    // Screenshot (1), recording start (2) and stop (3) commands; may be empty.
    std::function<void(int command, const std::atomic<bool>& stopping)> mediaCommandHandler;
    // Opens the local clipboard on the clipboard thread (the platform's); may be empty.
    std::function<std::unique_ptr<clipboard::ClipboardBackend>()> openClipboard;
};

class DataSession {
public:
    static constexpr size_t kMaxQueuedMessages = 512;
    static constexpr size_t kMaxQueuedBytes = 16777216;

    explicit DataSession(DataSessionOptions options);
    // Stops and joins the worker.
    ~DataSession();
    DataSession(const DataSession&) = delete;
    DataSession& operator=(const DataSession&) = delete;

    // Keeps a weak reference to the link, confirms the frames received before it, and starts the
    // worker, which first announces the capabilities. Called once.
    void start(std::weak_ptr<DataLink> link);
    // One frame of channel 3 with its delivery token (0: none). Validates it and queues it for the
    // worker; failures are thrown to the caller and are not answered on the channel. An empty
    // frame (the viewer closed the channel) stops the data channel.
    void receive(ByteView frame, uint64_t token);
    // Sets the stopping flag and wakes every wait; the worker leaves within a second. Any thread.
    void stop();
    bool stopping() const { return stopping_.load(); }

    // Sends one frame with the next sequence. "Invalid protocol data" when stopping, when the
    // session lacks the type's capability bits, for an oversized payload, or when the link is gone
    // or no longer usable.
    void send(DataType type, std::string_view id, ByteView payload);
    // An OperationResult: {"Success":true,"Error":null}, or Success false with the failure text.
    void sendResult(std::string_view id, const std::optional<std::string>& failure);

    // The viewer announced that it accepts clipboard files.
    bool peerAcceptsFiles() const { return peerAcceptsFiles_.load(); }
    size_t queuedMessages() const;
    // The session's temporary folder ("" before the worker made it, or when it could not).
    // Any thread once the capability announcements went out.
    std::string temporaryFolder() const;

private:
    struct Message {
        DataType type = DataType::kClipboardText;
        std::string id;
        uint64_t sequence = 0;
        Bytes payload;
        uint64_t token = 0;  // still to confirm after handling (UploadData only)
    };

    void workerBody();
    void announce();
    void handle(const Message& message);
    void handleInformation(const Message& message);
    void handleSearch(const Message& message);
    void handleClipboard(const Message& message);
    void confirm(uint64_t token);
    std::shared_ptr<DataLink> usableLink() const;

    const DataSessionOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> peerAcceptsFiles_{false};
    std::atomic<uint64_t> highestReceived_{0};  // the delivery thread only; atomic for reading

    mutable std::mutex linkMutex_;
    std::weak_ptr<DataLink> link_;  // linkMutex_
    bool started_ = false;          // linkMutex_
    // Tokens of frames received before start(), confirmed by it (linkMutex_).
    std::vector<uint64_t> earlyConfirmations_;

    std::mutex sendMutex_;
    uint64_t sendCounter_ = 0;  // sendMutex_

    mutable std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Message> queue_;  // queueMutex_
    size_t queuedBytes_ = 0;     // queueMutex_

    // The session's private temporary folder, made by the worker when it starts (for a session
    // with files) and removed with this object; null when it could not be made.
    std::unique_ptr<files::SessionTempFolder> temporaryFolder_;  // linkMutex_
    // Shared with the clipboard; the clipboard exists from start() (clipboard bit) until the
    // worker leaves; only start(), the worker and the destructor touch the pointer.
    const std::shared_ptr<clipboard::ClipboardState> clipboardState_;
    std::unique_ptr<clipboard::Clipboard> clipboard_;
    // Uploads, downloads, snapshots; joined by the destructor before the members above go.
    std::unique_ptr<transfers::TransferService> transfers_;
    std::thread worker_;
};

}  // namespace qb::data

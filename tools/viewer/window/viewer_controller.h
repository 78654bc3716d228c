// The window's side of one viewer session: the session's request, connection and screen stream run
// on a thread of their own (frames are decoded there, never on the UI thread), the operator's input
// and requests go out on a second thread in order (a send waits for the host's acknowledgement),
// and what the UI needs arrives as signals on the UI thread.
//
// The picture: each frame's changed areas are collected; frameReady() is signalled once until the
// UI takes the changes with takeChanges(), which copies exactly the areas changed since the last
// call from the session's canvas. Changes are merged, never dropped, so a UI that paints less
// often than frames arrive shows the newest picture and no stale area.
//
// Clipboard and file transfers hook in through sendData() and dataEvent().
//
// Threading: the public functions are called on the UI thread (the object's thread); signals are
// emitted there. The destructor ends the session and joins both threads.
#pragma once

#include <QImage>
#include <QObject>
#include <QRegion>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "viewer_session.h"

namespace qb::viewer {

struct StreamStatistics {
    QString carrier;          // "udp" or "websocket"
    double roundTripMs = -1;  // < 0: not measured yet
    double framesPerSecond = 0;
    double kbitPerSecond = 0;
};

class ViewerController : public QObject {
    Q_OBJECT

public:
    enum class State { kIdle, kAsking, kWaiting, kConnecting, kConnected, kEnded };

    explicit ViewerController(QObject* parent = nullptr);
    ~ViewerController() override;

    // Starts a session with `options` (a running one is ended first).
    void start(ViewerOptions options);
    // For benchmarks: a session without a host. `feed` runs on the session thread in place of the
    // request, the connection and run(), and hands the session its screen messages
    // (handleScreenMessage); the session counts as connected meanwhile.
    void startFed(ViewerOptions options, std::function<void(ViewerSession&)> feed);
    // Ends the session (the broker is told); stateChanged(kEnded) follows.
    void stop();
    State state() const { return state_; }

    // Queued for the sending thread. Pointer moves are merged: only the newest unsent one goes.
    void sendInput(const InputPacket& packet);
    void requestSettings(uint32_t level, uint32_t heightCap);
    void requestDisplay(uint32_t index);
    // One data channel frame (clipboard, files); answers arrive as dataEvent().
    void sendData(Bytes frame);

    // What the host granted (valid once connected).
    uint32_t grantedCapabilities() const;
    bool granted(const std::string& option) const;

    // Copies the areas changed since the last call into `image` (Format_RGB32; resized, and
    // wholly copied, when the picture's size changed) and returns them in picture pixels.
    QRegion takeChanges(QImage& image);
    // Frames applied since the session started.
    uint64_t framesApplied() const { return frames_.load(); }
    StreamStatistics statistics() const { return statistics_; }
    // Measures the rates since the last call and signals statisticsChanged() (the window calls
    // it once a second).
    void sampleStatistics();

Q_SIGNALS:
    void stateChanged(qb::viewer::ViewerController::State state);
    void frameReady();
    void displaysChanged(const QList<QPair<int, QString>>& displays, int selected);
    void settingsChanged(int quality, int heightCap);
    void statisticsChanged();
    // The session ended: `message` says why in the operator's words; `failure` when it failed.
    void ended(const QString& message, bool failure);
    // Data channel events (kData, kDataClosed) for the clipboard and file transfer parts.
    void dataEvent(const qb::viewer::ViewerEvent& event);

private:
    void begin(ViewerOptions options, std::function<void(ViewerSession&)> feed);
    void runSession(std::shared_ptr<ViewerSession> session,
                    const std::function<void(ViewerSession&)>& feed);
    void runSender(std::shared_ptr<ViewerSession> session);
    void observe(const ViewerEvent& event);
    void post(std::function<void()> task);  // runs `task` on the UI thread
    void queue(std::function<void(ViewerSession&)> job);
    void setState(State state);
    void finish(const QString& message, bool failure);
    void joinThreads();

    State state_ = State::kIdle;
    std::shared_ptr<ViewerSession> session_;
    std::thread sessionThread_;
    std::thread senderThread_;
    uint64_t generation_ = 0;  // which start() the posted tasks belong to

    std::mutex outboxMutex_;
    std::condition_variable outboxChanged_;
    std::deque<std::function<void(ViewerSession&)>> outbox_;  // outboxMutex_
    std::optional<InputPacket> pendingMove_;                  // outboxMutex_
    bool outboxClosed_ = false;                               // outboxMutex_

    std::mutex changesMutex_;
    QRegion changed_;              // changesMutex_
    bool resized_ = false;         // changesMutex_
    bool readySignalled_ = false;  // changesMutex_

    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> bytes_{0};
    // UI thread.
    ViewerEvent granted_;  // the approval
    std::vector<DisplayListEntry> displays_;
    StreamStatistics statistics_;
    uint64_t lastFrames_ = 0;
    uint64_t lastBytes_ = 0;
    int64_t lastSampleMs_ = 0;
};

// The operator's words for a failure of the session: what happened and what to do.
QString failureText(FailureKind kind, const QString& detail);

}  // namespace qb::viewer

Q_DECLARE_METATYPE(qb::viewer::ViewerEvent)

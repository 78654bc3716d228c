/*
 * Runs one viewer session on two worker threads and hands its results to the UI thread. begin
 * stops and joins any previous session and resets the outbox, the change record and the counters.
 * It then starts a session thread, which asks for access, connects and runs the stream, and a
 * sender thread, which drains queued jobs in order. Session events reach observe off the UI thread
 * and are forwarded through post, which drops tasks belonging to an older start. Frame changes are
 * merged under changesMutex_ and copied out by takeChanges, while outgoing work waits under
 * outboxMutex_ with pointer moves coalesced into pendingMove_.
 */
#include "viewer_controller.h"

#include <QMetaObject>

#include <cstring>

namespace qb::viewer {

ViewerController::ViewerController(QObject* parent) : QObject(parent) {
    // The registration lets ViewerEvent travel through queued signal connections, such as
    // dataEvent.
    qRegisterMetaType<qb::viewer::ViewerEvent>();
}

ViewerController::~ViewerController() {
    // The session is closed before both threads are joined. The join waits until the session
    // thread has left runSession.
    if (session_)
        session_->close();
    joinThreads();
}

void ViewerController::start(ViewerOptions options) {
    begin(std::move(options), {});
}

void ViewerController::startFed(ViewerOptions options, std::function<void(ViewerSession&)> feed) {
    begin(std::move(options), std::move(feed));
}

void ViewerController::begin(ViewerOptions options, std::function<void(ViewerSession&)> feed) {
    stop();
    joinThreads();
    // The new generation turns every task that post queued for the old session into a no-op.
    ++generation_;
    {
        std::lock_guard lock(outboxMutex_);
        outbox_.clear();
        pendingMove_.reset();
        // The old sender has already been joined, so reopening the outbox affects only the new
        // one. Input left over from the old session is discarded.
        outboxClosed_ = false;
    }
    {
        std::lock_guard lock(changesMutex_);
        changed_ = QRegion();
        // resized_ starts true so that the first takeChanges builds a new image and copies the
        // whole canvas.
        resized_ = true;
        readySignalled_ = false;
    }
    frames_ = 0;
    bytes_ = 0;
    statistics_ = {};
    lastFrames_ = 0;
    lastBytes_ = 0;
    // The rate baseline starts now, so the first sample covers only this session.
    lastSampleMs_ = monotonicMillis();
    // Each thread captures its own shared_ptr to the session. joinThreads can therefore reset
    // session_ once both threads are joined, while the session stays alive for as long as a thread
    // uses it.
    session_ = std::make_shared<ViewerSession>(std::move(options),
                                               [this](const ViewerEvent& e) { observe(e); });
    setState(State::kAsking);
    sessionThread_ = std::thread(
        [this, session = session_, feed = std::move(feed)] { runSession(session, feed); });
    senderThread_ = std::thread([this, session = session_] { runSender(session); });
}

void ViewerController::stop() {
    // The session is closed only while one is in progress. The ended signal still comes later,
    // from the finish task that runSession posts.
    if (session_ && state_ != State::kEnded && state_ != State::kIdle)
        session_->close();
}

void ViewerController::joinThreads() {
    {
        std::lock_guard lock(outboxMutex_);
        // Closing the outbox wakes a sender blocked in wait so it returns. The session thread has
        // to leave runSession on its own before its join completes.
        outboxClosed_ = true;
        outboxChanged_.notify_all();
    }
    if (sessionThread_.joinable())
        sessionThread_.join();
    if (senderThread_.joinable())
        senderThread_.join();
    // The session's destructor tells the broker that the session ended.
    session_.reset();
}

void ViewerController::post(std::function<void()> task) {
    QMetaObject::invokeMethod(
        this,
        [this, generation = generation_, task = std::move(task)] {
            // The captured generation is compared when the task runs on the object's thread, so
            // tasks from a session that begin has replaced do nothing.
            if (generation == generation_)
                task();
        },
        Qt::QueuedConnection);
}

void ViewerController::setState(State state) {
    // Repeated states emit nothing, so listeners see each change once.
    if (state_ == state)
        return;
    state_ = state;
    Q_EMIT stateChanged(state);
}

void ViewerController::finish(const QString& message, bool failure) {
    // finish acts once per session: it sets kEnded, joins the threads and emits ended, and later
    // calls return at once. It runs from the last task runSession posts.
    if (state_ == State::kEnded)
        return;
    setState(State::kEnded);
    joinThreads();
    Q_EMIT ended(message, failure);
}

void ViewerController::runSession(std::shared_ptr<ViewerSession> session,
                                  const std::function<void(ViewerSession&)>& feed) {
    QString message;
    bool failure = false;
    try {
        if (feed) {
            post([this] { setState(State::kConnected); });
            feed(*session);
            // The fed path counts as connected at once and runs the feed in place of the request,
            // the connection and run(). It then throws a cancellation, so it ends like a session
            // the operator ended, not as a failure.
            throw ViewerFailure(FailureKind::kCancelled, "fed");
        }
        // These steps block in order: the access request, then the connection, then the stream
        // until it ends. kConnected itself is set later, by observe's kConnected event.
        session->requestAccess();
        post([this] { setState(State::kConnecting); });
        session->connect();
        const ViewerSession::End end = session->run({});
        // kClosed means the host ended the session, and any other end counts as the operator's.
        message = end == ViewerSession::End::kClosed ? tr("The host ended the session.")
                                                     : tr("You ended the session.");
    } catch (const ViewerFailure& e) {
        // Cancellation is not a failure. Every other ViewerFailure kind and any other exception
        // becomes a failureText message.
        failure = e.kind != FailureKind::kCancelled;
        message = failure ? failureText(e.kind, QString::fromStdString(e.what()))
                          : tr("You ended the session.");
    } catch (const std::exception& e) {
        failure = true;
        message = failureText(FailureKind::kFailed, QString::fromStdString(e.what()));
    }
    {
        std::lock_guard lock(outboxMutex_);
        // The outbox is closed here too, so the sender stops and queue and sendInput refuse new
        // work once the session is over.
        outboxClosed_ = true;
        outboxChanged_.notify_all();
    }
    // The end is handed to the UI thread, where finish joins both threads.
    post([this, message, failure] { finish(message, failure); });
}

void ViewerController::runSender(std::shared_ptr<ViewerSession> session) {
    while (true) {
        std::function<void(ViewerSession&)> job;
        {
            std::unique_lock lock(outboxMutex_);
            outboxChanged_.wait(lock, [this] {
                // The sender wakes for closure, a queued job or a pending move. Closure wins even
                // over queued jobs, which are then dropped.
                return outboxClosed_ || !outbox_.empty() || pendingMove_.has_value();
            });
            if (outboxClosed_)
                return;
            // Queued jobs go before the pending move. queue itself flushes an older move ahead of
            // each new job, so the operator's order is kept.
            if (!outbox_.empty()) {
                job = std::move(outbox_.front());
                outbox_.pop_front();
            } else {
                // Only the newest move is sent, because newer moves overwrite older ones in
                // pendingMove_.
                job = [packet = *pendingMove_](ViewerSession& s) { s.sendInput(packet); };
                pendingMove_.reset();
            }
        }
        // The job runs outside the lock, so the UI thread can keep queueing while a send waits for
        // the host.
        try {
            job(*session);
        } catch (const std::exception&) {
            // A send fails once the session is ending; the session thread reports why.
        }
    }
}

void ViewerController::queue(std::function<void(ViewerSession&)> job) {
    std::lock_guard lock(outboxMutex_);
    // Work queued after the session or joinThreads has closed the outbox is dropped without
    // notice.
    if (outboxClosed_)
        return;
    // A pending move goes first: the order of input stays as the operator made it.
    if (pendingMove_) {
        outbox_.push_back([packet = *pendingMove_](ViewerSession& s) { s.sendInput(packet); });
        pendingMove_.reset();
    }
    outbox_.push_back(std::move(job));
    outboxChanged_.notify_all();
}

void ViewerController::sendInput(const InputPacket& packet) {
    // Input is taken only while connected. A move replaces any unsent move instead of queueing:
    // ten moves before the sender wakes send only the tenth, while each click or key gets its own
    // job.
    if (state_ != State::kConnected)
        return;
    if (packet.kind == InputKind::kMove) {
        std::lock_guard lock(outboxMutex_);
        if (outboxClosed_)
            return;
        pendingMove_ = packet;
        outboxChanged_.notify_all();
        return;
    }
    queue([packet](ViewerSession& s) { s.sendInput(packet); });
}

void ViewerController::requestSettings(uint32_t level, uint32_t heightCap) {
    // Settings, display and data requests share the same connected-only gate and the same ordered
    // queue as input.
    if (state_ == State::kConnected)
        queue([level, heightCap](ViewerSession& s) { s.sendScreenSettings(level, heightCap); });
}

void ViewerController::requestDisplay(uint32_t index) {
    if (state_ == State::kConnected)
        queue([index](ViewerSession& s) { s.requestDisplaySwitch(index); });
}

void ViewerController::sendData(Bytes frame) {
    if (state_ == State::kConnected)
        queue([frame = std::move(frame)](ViewerSession& s) { s.sendData(frame); });
}

uint32_t ViewerController::grantedCapabilities() const {
    return granted_.capabilities;
}

bool ViewerController::granted(const std::string& option) const {
    const auto found = granted_.options.find(option);
    // An option counts as granted only if the approval lists it as true. An absent option is not
    // granted.
    return found != granted_.options.end() && found->second;
}

void ViewerController::observe(const ViewerEvent& event) {
    switch (event.kind) {
        case EventKind::kWaiting:
            post([this] { setState(State::kWaiting); });
            break;
        case EventKind::kApproved:
            post([this, event] {
                // granted_ is written on the UI thread inside the posted task, which is where
                // grantedCapabilities and granted read it.
                granted_ = event;
                setState(State::kConnecting);
            });
            break;
        case EventKind::kConnected:
            post([this, carrier = QString::fromStdString(event.text)] {
                statistics_.carrier = carrier;
                setState(State::kConnected);
            });
            break;
        case EventKind::kFrame: {
            // The counters are atomics because sampleStatistics and framesApplied read them on the
            // UI thread while frames arrive here.
            frames_.fetch_add(1);
            bytes_.fetch_add(event.bytes);
            bool signal = false;
            {
                std::lock_guard lock(changesMutex_);
                // Each frame's rectangles are merged into changed_, so nothing is lost when the UI
                // falls behind.
                for (const ImageRect& r : event.changed) {
                    changed_ += QRect(static_cast<int>(r.x), static_cast<int>(r.y),
                                      static_cast<int>(r.width), static_cast<int>(r.height));
                }
                // Only the first frame after a takeChanges posts frameReady. Later frames only
                // enlarge the region, so at most one signal is pending.
                signal = !readySignalled_;
                readySignalled_ = true;
            }
            if (signal)
                post([this] { Q_EMIT frameReady(); });
            break;
        }
        case EventKind::kDisplayList:
        case EventKind::kDisplaySwitchDone:
            post([this, event] {
                // kDisplaySwitchDone reuses the stored list and only changes the selection. Labels
                // count from 1, so index 0 at 1920 × 1080 becomes "Display 1 (1920 × 1080)".
                if (event.kind == EventKind::kDisplayList)
                    displays_ = event.display.entries;
                QList<QPair<int, QString>> list;
                for (const DisplayListEntry& d : displays_) {
                    QString label =
                        tr("Display %1 (%2 × %3)").arg(d.index + 1).arg(d.width).arg(d.height);
                    if (d.primary)
                        label += tr(", primary");
                    list.append({static_cast<int>(d.index), label});
                }
                Q_EMIT displaysChanged(list, static_cast<int>(event.display.displayIndex));
            });
            break;
        case EventKind::kScreenSettings:
            post([this, level = event.settings.level, cap = event.settings.heightCap] {
                Q_EMIT settingsChanged(static_cast<int>(level), static_cast<int>(cap));
            });
            break;
        case EventKind::kData:
        case EventKind::kDataClosed:
            post([this, event] { Q_EMIT dataEvent(event); });
            break;
        default:
            break;
    }
}

QRegion ViewerController::takeChanges(QImage& image) {
    QRegion region;
    bool resized = false;
    {
        std::lock_guard lock(changesMutex_);
        // Swapping under the lock takes the accumulated changes and clears the flags, so frames
        // arriving after this point signal frameReady again.
        region.swap(changed_);
        resized = resized_;
        resized_ = false;
        readySignalled_ = false;
    }
    if (!session_)
        return {};
    session_->readCanvas([&](const Canvas& canvas) {
        const QSize size(static_cast<int>(canvas.width), static_cast<int>(canvas.height));
        // An empty canvas copies nothing and leaves the image as it was.
        if (canvas.empty())
            return;
        // A resize, or an image of another size or format, gets a new image and the whole canvas
        // as its region, because none of the old pixels still apply.
        if (resized || image.size() != size || image.format() != QImage::Format_RGB32) {
            image = QImage(size, QImage::Format_RGB32);
            region = QRect(QPoint(0, 0), size);
        }
        // Clipping to the canvas keeps rectangles recorded before a size change inside the rows
        // and columns that exist.
        region &= QRect(QPoint(0, 0), size);
        for (const QRect& r : region) {
            // Canvas rows are width elements apart, and each pixel is copied as four bytes into
            // the RGB32 line. A 10-pixel-wide rectangle at left 5 copies 40 bytes per row,
            // starting at element y × width + 5.
            for (int y = r.top(); y <= r.bottom(); ++y) {
                std::memcpy(image.scanLine(y) + size_t(r.left()) * 4,
                            canvas.pixels.data() + size_t(y) * canvas.width + r.left(),
                            size_t(r.width()) * 4);
            }
        }
    });
    return region;
}

void ViewerController::sampleStatistics() {
    const int64_t now = static_cast<int64_t>(monotonicMillis());
    // The elapsed time has a floor of 1 ms, so two calls within the same millisecond never divide
    // by zero.
    const double seconds = std::max<int64_t>(now - lastSampleMs_, 1) / 1000.0;
    const uint64_t frames = frames_.load();
    const uint64_t bytes = bytes_.load();
    // Rates are differences since the last sample. For example, 300 frames and 1,500,000 bytes
    // over 10 s give 30 frames/s and 1200 kbit/s.
    statistics_.framesPerSecond = static_cast<double>(frames - lastFrames_) / seconds;
    statistics_.kbitPerSecond = static_cast<double>(bytes - lastBytes_) * 8 / 1000 / seconds;
    lastFrames_ = frames;
    lastBytes_ = bytes;
    lastSampleMs_ = now;
    const int64_t roundTrip = session_ ? session_->roundTripMicros() : 0;
    // With no session, or a round trip of zero or less, the value is -1, which the window shows as
    // not measured.
    statistics_.roundTripMs = roundTrip > 0 ? static_cast<double>(roundTrip) / 1000 : -1;
    Q_EMIT statisticsChanged();
}

QString failureText(FailureKind kind, const QString& detail) {
    QString text = detail;
    // The command line's option is the window's field.
    text.replace(QStringLiteral("with --ca-file"), QObject::tr("in the CA file field"));
    // The detail is capitalised and gets a full stop unless it already ends in one or in a closing
    // parenthesis. Under kTransportFailed, "timed out" becomes "The connection to the host failed:
    // Timed out."
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    if (!text.endsWith(u'.') && !text.endsWith(u')'))
        text += u'.';
    switch (kind) {
        case FailureKind::kDenied:
            return QObject::tr("No session: %1").arg(text);
        case FailureKind::kBrokerRefused:
            return QObject::tr("The broker could not be used: %1").arg(text);
        case FailureKind::kTransportFailed:
            return QObject::tr("The connection to the host failed: %1").arg(text);
        case FailureKind::kBadPacket:
            return QObject::tr("The host sent something this viewer cannot read: %1").arg(text);
        // Other kinds, kFailed among them, show the reworded detail alone.
        default:
            return text;
    }
}

}  // namespace qb::viewer

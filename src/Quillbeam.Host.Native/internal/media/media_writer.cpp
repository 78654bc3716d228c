/*
 * Implements the MediaWriter. Callers queue jobs under mutex_, and one writer thread, started on
 * demand, takes them in order and writes PNG screenshots or motion-JPEG frames into an AVI file.
 * submitFrame() copies a frame into a job only when a screenshot waits or a recording frame is
 * due, reusing spare pixel buffers. stopRecording() and stopWriter() set draining_ or stopped_,
 * wake the thread and join it; the thread writes the remaining jobs, finishes the recording and
 * exits, and a later request starts a new thread. Failures on the thread go into counters_ and
 * lastFailure_ rather than being thrown.
 */
#include "media/media_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/errors.h"
#include "media/avi_writer.h"
#include "media/frame_jpeg.h"
#include "media/media_errors.h"
#include "screen/image_codec.h"

namespace qb::media {
namespace {

bool absolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// A file descriptor closed on scope exit unless released.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor back so that an explicit close, whose result is checked, is not
    // followed by a second close here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

MediaWriter::MediaWriter(MediaWriterOptions options) : options_(options) {}

MediaWriter::~MediaWriter() {
    // Joins the thread before the members it uses are destroyed; a waiting screenshot is discarded
    // and a running recording is finished.
    stopWriter(true);
}

void MediaWriter::checkRequest(const std::string& path) const {
    if (!absolutePath(path))
        throw std::runtime_error(kAbsoluteMediaPathRequired);
    if (stopped_)
        throw std::runtime_error(kMediaWriterStopped);
}

// At most one writer thread runs; a new one starts only after the previous one was joined.
void MediaWriter::startThreadLocked() {
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

// Must be called without mutex_, because the ending thread takes mutex_ to fetch the remaining
// jobs.
void MediaWriter::joinThread() {
    if (thread_.joinable())
        thread_.join();
}

// An atomic copy of the state, so that wantsFrames() needs no lock. It is false while draining or
// stopped.
void MediaWriter::updateWantsFrames() {
    wantsFrames_.store(!stopped_ && !draining_ && (recording_ || !screenshotPath_.empty()));
}

void MediaWriter::requestScreenshot(const std::string& path) {
    // Every control method takes controlMutex_ before mutex_. This keeps requests out while
    // stopRecording() has released mutex_ to join the thread.
    std::lock_guard control(controlMutex_);
    std::lock_guard lock(mutex_);
    checkRequest(path);
    counters_.screenshotFailed = false;
    startThreadLocked();
    // Replaces any earlier path that has not yet been served by a frame.
    screenshotPath_ = path;
    updateWantsFrames();
}

void MediaWriter::startRecording(const std::string& path) {
    std::lock_guard control(controlMutex_);
    std::lock_guard lock(mutex_);
    checkRequest(path);
    // A second start keeps the first path and the file already open.
    if (recording_)
        return;
    startThreadLocked();
    recordingPath_ = path;
    recording_ = true;
    // The first frame of the new recording is due regardless of lastRecordedMs_.
    recordedAny_ = false;
    counters_.recordingFailed = false;
    updateWantsFrames();
}

void MediaWriter::stopRecording() {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!recording_ || stopped_)
            return;
        // draining_ makes submitFrame() refuse frames and makes run() leave once jobs_ is empty.
        recording_ = false;
        draining_ = true;
        updateWantsFrames();
        changed_.notify_all();
    }
    // The thread writes what waits, finishes the file and ends.
    joinThread();
    std::lock_guard lock(mutex_);
    draining_ = false;
    recordingPath_.clear();
    // A screenshot requested before the stop had no frame while draining, so a fresh thread is
    // started to serve it with a later frame.
    if (!screenshotPath_.empty())
        startThreadLocked();
    updateWantsFrames();
}

void MediaWriter::stopWriter(bool discardPendingScreenshot) {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        // Permanent: checkRequest() throws from now on and submitFrame() ignores every frame.
        stopped_ = true;
        recording_ = false;
        if (discardPendingScreenshot)
            screenshotPath_.clear();
        updateWantsFrames();
        changed_.notify_all();
    }
    joinThread();
}

void MediaWriter::submitFrame(uint32_t width, uint32_t height, std::span<const uint32_t> pixels) {
    std::lock_guard lock(mutex_);
    if (stopped_ || draining_)
        return;
    const uint64_t now = options_.clock->nowMillis();
    // Frames are measured against the last frame recorded: with the last at 1000 ms, a frame at
    // 1060 is not due and one at 1100 is.
    const bool due = recording_ && (!recordedAny_ || now - lastRecordedMs_ >= kRecordingIntervalMs);
    if (!due && screenshotPath_.empty())
        return;
    // With the queue full, only a due recording frame counts as dropped; a waiting screenshot path
    // stays in place for the next frame.
    if (jobs_.size() >= kMaxJobs) {
        if (due)
            ++counters_.framesDropped;
        return;
    }
    // Computed in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and slip past the size check.
    const uint64_t count = uint64_t{width} * height;
    if (width == 0 || height == 0 || count > kMaxRasterPixels || pixels.size() != count)
        throw std::runtime_error(kInvalidMediaRaster);
    Job job;
    // Reusing a kept buffer's capacity avoids an allocation per frame; assign() copies the
    // caller's pixels.
    if (!spareRasters_.empty()) {
        job.pixels = std::move(spareRasters_.back());
        spareRasters_.pop_back();
    }
    job.pixels.assign(pixels.begin(), pixels.end());
    job.width = width;
    job.height = height;
    job.screenshotPath = std::move(screenshotPath_);
    // Clearing after the move leaves the path definitely empty, so the same screenshot is not
    // taken twice.
    screenshotPath_.clear();
    job.recordingFrame = due;
    jobs_.push_back(std::move(job));
    if (due) {
        lastRecordedMs_ = now;
        recordedAny_ = true;
    }
    updateWantsFrames();
    changed_.notify_all();
}

bool MediaWriter::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

MediaWriterCounters MediaWriter::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::string MediaWriter::lastFailure() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

void MediaWriter::run() {
    for (;;) {
        if (options_.beforeJob)
            options_.beforeJob();
        Job job;
        {
            std::unique_lock lock(mutex_);
            // Wakes on a new job, a stop or a drain. If the queue is empty after waking, the
            // thread is stopping with nothing left, so jobs queued before a stop are still
            // written.
            changed_.wait(lock, [this] { return !jobs_.empty() || stopped_ || draining_; });
            if (jobs_.empty())
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // One job can carry both a screenshot and a recording frame.
        if (!job.screenshotPath.empty())
            writeScreenshot(job);
        if (job.recordingFrame)
            recordFrame(job);
        std::lock_guard lock(mutex_);
        // Keeps at most kMaxJobs buffers, which is enough for a full queue.
        if (spareRasters_.size() < kMaxJobs)
            spareRasters_.push_back(std::move(job.pixels));
    }
    closeRecording();
    // The encoder's buffers are large; a later recording makes them again.
    jpeg_.reset();
    std::lock_guard lock(mutex_);
    spareRasters_.clear();
}

// A screenshot failure only sets a flag. A recording failure ends the recording and strips the
// frame flag from queued jobs, while their screenshots are still written.
void MediaWriter::fail(const std::string& text, bool recordingFailure) {
    std::lock_guard lock(mutex_);
    lastFailure_ = text;
    if (!recordingFailure) {
        counters_.screenshotFailed = true;
        return;
    }
    // The recording ends here: no further frame is taken for it.
    counters_.recordingFailed = true;
    recording_ = false;
    for (Job& job : jobs_)
        job.recordingFrame = false;
    updateWantsFrames();
}

void MediaWriter::writeScreenshot(const Job& job) {
    const std::string& path = job.screenshotPath;
    std::string temporary;
    try {
        if (!absolutePath(path))
            throw std::runtime_error(kAbsoluteMediaPathRequired);
        // Written beside the target under a hidden name and renamed over it: the screenshot
        // appears whole or not at all.
        const size_t slash = path.rfind('/');
        // For example, "/v/s.png" gives "/v/.s.png.XXXXXX", and mkostemp fills in the six X. Using
        // the same folder keeps the rename within one filesystem.
        std::string pattern = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
        ScopedFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (fd.get() < 0)
            throw std::runtime_error(kMediaFileUnavailable);
        // Set only once the file exists, so the handler below unlinks only a file that was
        // created.
        temporary = pattern;

        uint64_t written = 0;
        bool tooLarge = false;
        bool writeFailed = false;
        const bool encoded =
            encodePngTo(job.pixels.data(), job.width, ImageRect{0, 0, job.width, job.height},
                        [&](const uint8_t* bytes, size_t n) {
                            // Refuses a chunk that would pass kMaxScreenshotBytes before writing
                            // it, marking tooLarge.
                            if (written + n > kMaxScreenshotBytes) {
                                tooLarge = true;
                                return false;
                            }
                            // Loops over short writes and EINTR; a return of 0 or an error marks
                            // the write as failed.
                            for (size_t done = 0; done < n;) {
                                const ssize_t w = ::write(fd.get(), bytes + done, n - done);
                                if (w < 0 && errno == EINTR)
                                    continue;
                                if (w <= 0) {
                                    writeFailed = true;
                                    return false;
                                }
                                done += static_cast<size_t>(w);
                            }
                            written += n;
                            return true;
                        });
        // The flags set by the callback are checked before the encoder's own result, so the more
        // specific error is reported.
        if (tooLarge)
            throw std::runtime_error(kScreenshotTooLarge);
        if (writeFailed)
            throw std::runtime_error(kMediaWriteFailed);
        if (!encoded || written == 0)
            throwInvalidProtocolData();
        // fsync before rename, so the name only ever points to complete data; release keeps
        // ScopedFd from closing the descriptor again.
        if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
            throw std::runtime_error(kMediaFlushFailed);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error(kMediaFileUnavailable);
        // Cleared after the rename, so a later exception does not unlink the finished file.
        temporary.clear();
        std::lock_guard lock(mutex_);
        ++counters_.screenshotsWritten;
    } catch (const std::exception& failure) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        fail(failure.what(), false);
    }
}

void MediaWriter::recordFrame(const Job& job) {
    try {
        // The file is opened with the first recorded frame and takes its size; later frames are
        // encoded at the file's width and height.
        if (!avi_) {
            std::string path;
            {
                std::lock_guard lock(mutex_);
                path = recordingPath_;
            }
            if (!absolutePath(path))
                throw std::runtime_error(kAbsoluteMediaPathRequired);
            avi_ = std::make_unique<AviWriter>(
                path, job.width, job.height,
                options_.aviSizeLimit != 0 ? options_.aviSizeLimit : AviWriter::kSizeLimit);
        }
        // One encoder is kept for all frames and released when the thread ends.
        if (!jpeg_)
            jpeg_ = std::make_unique<FrameJpegEncoder>();
        avi_->appendFrame(
            jpeg_->encode(job.pixels, job.width, job.height, avi_->width(), avi_->height()));
        std::lock_guard lock(mutex_);
        ++counters_.recordedFrames;
    } catch (const std::exception& failure) {
        fail(failure.what(), true);
        // Finishes what was already written, so the file stays readable after the failure.
        closeRecording();
    }
}

void MediaWriter::closeRecording() {
    if (!avi_)
        return;
    try {
        // A failed finish is recorded as a recording failure, and the writer is released either
        // way.
        avi_->finish();
    } catch (const std::exception& failure) {
        fail(failure.what(), true);
    }
    avi_.reset();
}

}  // namespace qb::media

// Screenshots and recordings of the shown display on the host's disk. The session hands every
// frame it takes from the capture worker to submitFrame(); a writer thread of this object turns
// them into one PNG file per screenshot and one AVI file of motion-JPEG frames per recording.
//
// A recording keeps at most one frame per 100 ms; at most two frames wait for the writer, and a
// recording frame that finds both places taken is dropped and counted, so a slow disk or encoder
// costs frames, never unbounded memory. A screenshot is taken from the next frame after its
// request and appears whole or not at all (written beside its target and renamed over it).
//
// Threads: the session thread calls submitFrame(); the data channel's worker calls the request,
// start and stop operations (serialised by controlMutex_); the writer thread does all encoding and
// file work and holds mutex_ only to take a job. mutex_ guards every field below it; wantsFrames()
// reads an atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace qb::media {

class AviWriter;
class FrameJpegEncoder;

struct MediaWriterCounters {
    uint64_t recordedFrames = 0;      // frames written into recordings
    uint64_t screenshotsWritten = 0;  // screenshot files in place
    uint64_t framesDropped = 0;       // due recording frames that found the queue full
    bool screenshotFailed = false;    // the last screenshot could not be written
    bool recordingFailed = false;     // a recording ended early on a failure
};

struct MediaWriterOptions {
    // Borrowed; the recording's 100 ms rule reads it.
    Clock* clock = &systemClock();
    // The AVI size limit (AviWriter::kSizeLimit unless a test lowers it).
    uint64_t aviSizeLimit = 0;
    // Test hook: called by the writer thread, without a lock, before it takes each job.
    std::function<void()> beforeJob;
};

class MediaWriter {
public:
    static constexpr uint64_t kRecordingIntervalMs = 100;
    static constexpr size_t kMaxJobs = 2;
    static constexpr uint64_t kMaxRasterPixels = 33'554'432;
    static constexpr uint64_t kMaxScreenshotBytes = 134'217'728;

    explicit MediaWriter(MediaWriterOptions options = {});
    // stopWriter(true): a running recording is finished.
    ~MediaWriter();
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    // The next frame is saved as a PNG file at `path` (absolute, else
    // kAbsoluteMediaPathRequired; kMediaWriterStopped after stopWriter). Clears the screenshot
    // failure. A second request before the next frame replaces the path.
    void requestScreenshot(const std::string& path);
    // Starts recording into `path` (same checks); the file is made with the first frame. A start
    // while recording changes nothing.
    void startRecording(const std::string& path);
    // Writes the frames still waiting, finishes the recording's file and returns once it is
    // complete. A screenshot still waiting is kept. Nothing happens without a recording.
    void stopRecording();
    // Session thread: one captured frame (BGRA, width x height). Cheap when nothing is wanted.
    // kInvalidMediaRaster for an empty or oversized raster that is needed.
    void submitFrame(uint32_t width, uint32_t height, std::span<const uint32_t> pixels);
    // Ends the writer for good: no frame or request is taken afterwards. The frames already
    // waiting are written and a running recording is finished; a screenshot still waiting for its
    // frame is dropped when `discardPendingScreenshot` (else it stays unserved).
    void stopWriter(bool discardPendingScreenshot);

    // A recording runs or a screenshot waits for its frame: the capture should not rest.
    bool wantsFrames() const { return wantsFrames_.load(); }
    bool recording() const;
    MediaWriterCounters counters() const;
    // The text of the last failure of the writer thread ("" when none).
    std::string lastFailure() const;

private:
    struct Job {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint32_t> pixels;
        std::string screenshotPath;
        bool recordingFrame = false;
    };

    void checkRequest(const std::string& path) const;  // with mutex_ held
    void startThreadLocked();                          // with mutex_ held
    void joinThread();                                 // without mutex_
    void updateWantsFrames();                          // with mutex_ held
    void run();
    void writeScreenshot(const Job& job);
    void recordFrame(const Job& job);
    // Finishes the open recording file, if any; failures are recorded.
    void closeRecording();
    void fail(const std::string& text, bool recordingFailure);

    const MediaWriterOptions options_;
    std::mutex controlMutex_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;   // stopWriter: for good
    bool draining_ = false;  // stopRecording: the thread writes what waits and ends
    bool recording_ = false;
    std::string screenshotPath_;
    std::string recordingPath_;
    std::deque<Job> jobs_;
    std::vector<std::vector<uint32_t>> spareRasters_;  // job buffers kept for reuse
    bool recordedAny_ = false;                         // the running recording has taken a frame
    uint64_t lastRecordedMs_ = 0;
    MediaWriterCounters counters_;
    std::string lastFailure_;
    std::thread thread_;
    std::atomic<bool> wantsFrames_{false};

    // The writer thread's own.
    std::unique_ptr<AviWriter> avi_;
    std::unique_ptr<FrameJpegEncoder> jpeg_;
};

}  // namespace qb::media

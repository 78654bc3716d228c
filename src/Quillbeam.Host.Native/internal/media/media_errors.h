// The fixed failure texts of screenshots and recordings.
#pragma once

namespace qb::media {

// These are the what() texts of the std::runtime_error exceptions thrown by the media code, and
// tests match them with EXPECT_STREQ.
inline constexpr const char* kInvalidMediaRaster = "Invalid media raster";
inline constexpr const char* kAbsoluteMediaPathRequired = "Absolute media path required";
inline constexpr const char* kMediaFileUnavailable = "Media file unavailable";
inline constexpr const char* kMediaWriteFailed = "Media write failed";
inline constexpr const char* kMediaFlushFailed = "Media flush failed";
// Thrown both for a frame that would pass the writer's size limit and for a header value that does
// not fit in 32 bits.
inline constexpr const char* kAviSizeExceeded = "AVI size exceeded";
// Also thrown for an empty frame.
inline constexpr const char* kEncodedRecordingFrameTooLarge = "Encoded recording frame too large";
inline constexpr const char* kJpegEncoderUnavailable = "JPEG encoder unavailable";
inline constexpr const char* kRecordingEncodingFailed = "Recording encoding failed";
inline constexpr const char* kScreenshotTooLarge = "Screenshot too large";
inline constexpr const char* kMediaWriterStopped = "Media writer stopped";
inline constexpr const char* kMediaRequestAlreadyPending = "Media request already pending";

}  // namespace qb::media

/*
 * Answers snapshot and range requests with JSON replies and never throws for a request's own
 * failures. Code is the internal exception that carries a failure code. Inner catch blocks turn
 * any std::exception into a code, and the outer catch builds the failure reply with the zero ID.
 * One Held snapshot at a time keeps the file open with its hash and expiry, and every method takes
 * mutex_.
 */
#include "transfers/snapshot_store.h"

#include <sys/stat.h>

#include <stdexcept>

#include "core/guid.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "transfers/sha256_stream.h"

namespace qb::transfers {
namespace {

constexpr const char* kZeroId = "00000000-0000-0000-0000-000000000000";
constexpr uint64_t kChunk = 65536;

struct Code {
    const char* code;
};

// The failure form of a SnapshotResponse: zero ID, zero length, empty hash and file name, and the
// code as Error.
std::string snapshotFailure(const char* code) {
    return JsonWriter()
        .str("SnapshotId", kZeroId)
        .num("Length", 0)
        .str("Sha256", "")
        .str("FileName", "")
        .str("Error", code)
        .done();
}

std::string rangeFailure(const char* code) {
    return JsonWriter()
        .str("SnapshotId", kZeroId)
        .num("Offset", 0)
        .str("Bytes", "")
        .str("Hash", "")
        .str("Error", code)
        .done();
}

}  // namespace

std::string SnapshotStore::snapshot(std::string_view json, const std::atomic<bool>& stopping) {
    std::lock_guard lock(mutex_);
    // Any earlier snapshot is dropped first, so a new request replaces it even when the new one
    // fails.
    held_.reset();
    try {
        if (stopping.load())
            throw Code{"snapshot_unavailable"};
        Held held;
        try {
            const Json request = parseJson(json, {32768, 16});
            const std::string path =
                files::localAbsolutePath(text(member(request, "SourcePath"), 4096));
            // Links are refused both before and after opening, so the path is checked again once
            // the file is held.
            files::refuseLinks(path);
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                throw Code{"snapshot_not_file"};
            held.file = files::openForReading(path, &stopping);
            files::refuseLinks(path);
            if (held.file.size() > kMaxSnapshotBytes)
                throw Code{"snapshot_too_large"};
            Sha256Stream hash;
            // The whole file is hashed in 64 KiB reads. An empty read before the end means the
            // file shrank, and the snapshot is refused.
            for (uint64_t offset = 0; offset < held.file.size();) {
                const Bytes chunk =
                    held.file.readAt(offset, std::min(kChunk, held.file.size() - offset));
                if (chunk.empty())
                    throw Code{"snapshot_unavailable"};
                hash.update(chunk);
                offset += chunk.size();
            }
            held.hash = digestHex(hash.finish());
            held.fileName = files::fileNamePart(path);
        } catch (const std::exception&) {
            throw Code{"snapshot_unavailable"};
        }
        held.id = newGuidText();
        held.expiresMs = clock_.nowMillis() + kSnapshotLifetimeMs;
        const std::string reply = JsonWriter()
                                      .str("SnapshotId", held.id)
                                      .num("Length", static_cast<int64_t>(held.file.size()))
                                      .str("Sha256", held.hash)
                                      .str("FileName", held.fileName)
                                      .null("Error")
                                      .done();
        // The reply is built before held is moved into held_, and only a complete snapshot is
        // stored.
        held_ = std::move(held);
        return reply;
    } catch (const Code& failure) {
        held_.reset();
        return snapshotFailure(failure.code);
    }
}

std::string SnapshotStore::range(std::string_view json, const std::atomic<bool>& stopping) {
    std::lock_guard lock(mutex_);
    // An expired snapshot is dropped before the request is looked at, so its ID then answers
    // snapshot_unavailable.
    if (held_ && clock_.nowMillis() >= held_->expiresMs)
        held_.reset();
    try {
        std::string id;
        int64_t offset = -1;
        int64_t count = 0;
        try {
            const Json request = parseJson(json, {32768, 16});
            id = text(member(request, "SnapshotId"), 64);
            // The ID must be 36 characters and come back unchanged through guidBytes and guidText,
            // so only that exact text form is accepted.
            if (id.size() != 36 || guidText(guidBytes(id)) != id)
                throw Code{"invalid_range"};
            offset = integer(member(request, "Offset"));
            count = integer(member(request, "Count"));
        } catch (const std::exception&) {
            throw Code{"invalid_range"};
        }
        // Count must be 1 to kMaxRangeBytes.
        if (offset < 0 || count < 1 || static_cast<uint64_t>(count) > kMaxRangeBytes)
            throw Code{"invalid_range"};
        if (stopping.load() || !held_ || held_->id != id)
            throw Code{"snapshot_unavailable"};
        const uint64_t length = held_->file.size();
        const auto from = static_cast<uint64_t>(offset);
        const auto size = static_cast<uint64_t>(count);
        // Written as length - from < size so the check cannot overflow. For example, length 100,
        // offset 90 and count 20 leave 10 < 20 and are refused. A range ending exactly at the end
        // is allowed.
        if (from > length || length - from < size)
            throw Code{"invalid_range"};
        Bytes bytes;
        try {
            bytes = held_->file.readAt(from, size);
        } catch (const std::exception&) {
            throw Code{"snapshot_unavailable"};
        }
        // A short read means the file changed, and a stop during the read also refuses the range.
        if (bytes.size() != size || stopping.load())
            throw Code{"snapshot_unavailable"};
        return JsonWriter()
            .str("SnapshotId", id)
            .num("Offset", offset)
            .str("Bytes", base64Encode(bytes))
            .str("Hash", hexUpper(sha256(bytes)))
            .null("Error")
            .done();
    } catch (const Code& failure) {
        // A failure while the channel is stopping also releases the held file.
        if (stopping.load())
            held_.reset();
        return rangeFailure(failure.code);
    }
}

void SnapshotStore::expire() {
    std::lock_guard lock(mutex_);
    if (held_ && clock_.nowMillis() >= held_->expiresMs)
        held_.reset();
}

void SnapshotStore::clear() {
    std::lock_guard lock(mutex_);
    held_.reset();
}

}  // namespace qb::transfers

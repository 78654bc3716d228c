/*
 * Moves the bytes of clipboard file offers in blocks, in both directions. Serving side:
 * serveRangeRequest reads the request, readServedRange checks it against the host's current local
 * offer and rereads the file, and sendResponse answers with base64 bytes and their SHA-256, or
 * with an empty failed response. Fetching side: readRemoteRange keeps one request outstanding
 * under fetchMutex, waits on state.changed for state.response, verifies the hash, and caches the
 * whole block so that later reads inside it need no round trip. fetchOffer writes every entry
 * below a folder and deletes whatever it made if any step throws.
 */
#include "clipboard/clip_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "core/guid.h"
#include "core/json_writer.h"
#include "crypto/crypto.h"
#include "files/file_guard.h"

namespace qb::clipboard {
namespace {

// Bounds the base64 text of one block. 65,536 bytes encode to 4 × ceil(65,536 / 3) = 87,384
// characters, which fits under this limit.
constexpr size_t kMaxBytesText = 90000;

// A missing member reads as 0. Index 0 and Offset 0 are valid values, but a Count of 0 is refused
// later by readServedRange (count < 1).
int64_t optionalInteger(const Json& request, std::string_view name) {
    return has(request, name) ? integer(member(request, name)) : 0;
}

// A failed response still echoes OfferId, Index and Offset, with empty Bytes and Hash, so the
// fetching side can match it to its request.
void sendResponse(ClipboardState& state, std::string_view messageId, const std::string& offerId,
                  int64_t index, int64_t offset, const Bytes* bytes) {
    JsonWriter json;
    json.str("OfferId", offerId).num("Index", index).num("Offset", offset);
    if (bytes) {
        json.str("Bytes", base64Encode(*bytes)).str("Hash", base64Encode(sha256(*bytes)));
    } else {
        json.str("Bytes", "").str("Hash", "");
    }
    json.flag("Failed", bytes == nullptr);
    state.send(data::DataType::kClipboardRangeResponse, messageId, asBytes(json.done()));
}

// The bytes of one served range, or null when the request is not to be served.
std::optional<Bytes> readServedRange(ClipboardState& state, const std::string& offerId,
                                     int64_t index, int64_t offset, int64_t count) {
    // The offer pointer is copied under the mutex and then used without the lock. The shared_ptr
    // keeps the entries alive even if localOffer is replaced during the read.
    std::shared_ptr<const ClipOffer> offer;
    {
        std::lock_guard lock(state.mutex);
        offer = state.localOffer;
    }
    if (state.stopping.load() || !state.peerAcceptsFiles.load() || !offer || offer->id != offerId)
        return std::nullopt;
    if (index < 0 || static_cast<size_t>(index) >= offer->entries.size())
        return std::nullopt;
    const ClipEntry& entry = offer->entries[static_cast<size_t>(index)];
    // The `||` chain rejects a negative offset before the unsigned casts are reached. The range
    // must lie inside the file: for example, length 100, offset 90 and count 20 gives 110 > 100,
    // so it is refused.
    if (entry.directory || offset < 0 || count < 1 ||
        static_cast<uint64_t>(count) > kClipboardBlockSize ||
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > entry.length)
        return std::nullopt;
    // The file must still be the one offered: no link on its way (checked before and while
    // opening, component by component), the same size and last write time.
    files::refuseLinks(entry.localPath);
    files::OpenFile file = files::openForReading(entry.localPath, &state.stopping);
    // A size or time that differs from the offer throws. serveRangeRequest turns that throw into a
    // Failed response.
    if (file.size() != entry.length ||
        ticksFromUnixNanos(file.lastWriteNanos()) != entry.lastWriteUtcTicks)
        throw std::runtime_error(kClipboardSourceChanged);
    Bytes bytes = file.readAt(static_cast<uint64_t>(offset), static_cast<uint64_t>(count));
    // A short read is an error, never a partial block.
    if (bytes.size() != static_cast<size_t>(count))
        throwInvalidProtocolData();
    // The offer is compared by pointer, not Id, so any replacement made during the read drops the
    // answer.
    std::lock_guard lock(state.mutex);
    if (state.localOffer != offer)
        return std::nullopt;
    return bytes;
}

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

}  // namespace

void serveRangeRequest(ClipboardState& state, std::string_view messageId, const Json& request) {
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    // This runs outside the try, so an OfferId that is not a GUID throws to the caller instead of
    // producing a response.
    const std::string offerId = guidText(guidBytes(text(member(request, "OfferId"), 64)));
    const int64_t index = optionalInteger(request, "Index");
    const int64_t offset = optionalInteger(request, "Offset");
    const int64_t count = optionalInteger(request, "Count");
    std::optional<Bytes> bytes;
    // Any exception while reading, including a changed source or a link, becomes a Failed
    // response.
    try {
        bytes = readServedRange(state, offerId, index, offset, count);
    } catch (const std::exception&) {
        bytes.reset();
    }
    sendResponse(state, messageId, offerId, index, offset, bytes ? &*bytes : nullptr);
}

Bytes readRemoteRange(ClipboardState& state, const ClipOffer& offer, size_t index, uint64_t offset,
                      uint64_t count, Clock& clock) {
    // fetchMutex is held for the whole call, so a session has at most one request outstanding.
    std::lock_guard fetch(state.fetchMutex);
    if (!state.isCurrentRemoteOffer(offer.id) || index >= offer.entries.size() || count < 1 ||
        count > kClipboardBlockSize)
        fail(kClipboardOfferExpired);
    const ClipEntry& entry = offer.entries[index];
    // offset ≤ length is checked first, so length - offset cannot wrap around.
    if (entry.directory || offset > entry.length || count > entry.length - offset)
        throwInvalidProtocolData();
    // The request asks for the rest of the file, up to one full block, not just `count`. For
    // example, length 200,000, offset 131,072 and count 100 fetches 65,536 bytes, returns 100 of
    // them, and caches the rest.
    const uint64_t block = std::min(entry.length - offset, kClipboardBlockSize);

    std::string requestId = newGuidText();
    {
        std::lock_guard lock(state.mutex);
        const bool current =
            !state.stopping.load() && state.remoteOffer && state.remoteOffer->id == offer.id;
        // Cache hit example: with cacheOffset 0 and 65,536 cached bytes, offset 4,096 and count
        // 512 copies bytes 4,096 to 4,607 without sending anything.
        if (current && state.cacheOfferId == offer.id && state.cacheIndex == index &&
            state.cacheOffset <= offset &&
            offset + count <= state.cacheOffset + state.cacheBytes.size()) {
            const auto from =
                state.cacheBytes.begin() + static_cast<std::ptrdiff_t>(offset - state.cacheOffset);
            return Bytes(from, from + static_cast<std::ptrdiff_t>(count));
        }
        // On a miss, the old cached range is dropped and this request's ID is recorded as pending.
        // This happens before the request is sent.
        state.clearRangeLocked();
        state.pendingRequestId = requestId;
    }
    state.send(data::DataType::kClipboardRangeRequest, requestId,
               asBytes(JsonWriter()
                           .str("OfferId", offer.id)
                           .num("Index", static_cast<int64_t>(index))
                           .num("Offset", static_cast<int64_t>(offset))
                           .num("Count", static_cast<int64_t>(block))
                           .done()));

    Json answer;
    {
        std::unique_lock lock(state.mutex);
        // The wait ends when a response is present, when stopping, or when the remote offer is
        // cleared or replaced.
        const auto settled = [&] {
            return state.response.has_value() || state.stopping.load() || !state.remoteOffer ||
                   state.remoteOffer->id != offer.id;
        };
        // On timeout the pending ID is cleared before failing.
        if (!clock.waitFor(lock, state.changed, kClipboardFetchTimeoutMs, settled)) {
            state.pendingRequestId.clear();
            fail(kClipboardReadTimedOut);
        }
        // Woken without a response means the offer went away or the state is stopping.
        if (!state.response)
            fail(kClipboardOfferExpired);
        answer = std::move(*state.response);
        state.response.reset();
        state.pendingRequestId.clear();
    }
    // The answer must echo the request's OfferId, Index and Offset, and must not be marked Failed.
    if (answer.kind != JsonKind::Object || boolean(member(answer, "Failed")) ||
        text(member(answer, "OfferId"), 64) != offer.id ||
        integer(member(answer, "Index")) != static_cast<int64_t>(index) ||
        integer(member(answer, "Offset")) != static_cast<int64_t>(offset))
        throwInvalidProtocolData();
    Bytes bytes;
    Bytes hash;
    // Malformed or oversized base64 counts as a verification failure, not as a protocol error.
    try {
        bytes = base64Decode(text(member(answer, "Bytes"), kMaxBytesText), kClipboardBlockSize);
        hash = base64Decode(text(member(answer, "Hash"), 64), 32);
    } catch (const std::exception&) {
        fail(kClipboardBlockVerificationFailed);
    }
    // The size must equal the requested block, not `count`. The hash is compared in constant time.
    if (bytes.size() != block || hash.size() != 32 || !constantTimeEquals(sha256(bytes), hash))
        fail(kClipboardBlockVerificationFailed);

    std::lock_guard lock(state.mutex);
    // The offer is checked again before caching, since it may have been replaced while verifying.
    if (state.stopping.load() || !state.remoteOffer || state.remoteOffer->id != offer.id)
        fail(kClipboardOfferExpired);
    state.cacheOfferId = offer.id;
    state.cacheIndex = index;
    state.cacheOffset = offset;
    state.cacheBytes = bytes;
    // The whole block stays cached, and only the first `count` bytes are returned.
    bytes.resize(static_cast<size_t>(count));
    return bytes;
}

std::vector<std::string> fetchOffer(ClipboardState& state, const ClipOffer& offer,
                                    const std::string& folder, Clock& clock) {
    // Top-level entries are the names without a backslash, kept in offer order.
    std::vector<std::string> topLevel;
    std::vector<std::string> made;
    try {
        for (size_t index = 0; index < offer.entries.size(); ++index) {
            const ClipEntry& entry = offer.entries[index];
            std::string relative = entry.name;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            const std::string path = files::joinPath(folder, relative);
            if (entry.name.find('\\') == std::string::npos)
                topLevel.push_back(path);
            // The path is recorded before anything is created, so a folder or file that fails
            // halfway is still removed.
            made.push_back(path);
            if (entry.directory) {
                files::createFolders(path);
                continue;
            }
            files::OpenFile file = files::createForWriting(path, &state.stopping);
            // Each entry is read block by block, and the offset advances by the bytes actually
            // returned.
            for (uint64_t offset = 0; offset < entry.length;) {
                const uint64_t count = std::min(kClipboardBlockSize, entry.length - offset);
                const Bytes bytes = readRemoteRange(state, offer, index, offset, count, clock);
                file.writeAt(offset, bytes);
                offset += bytes.size();
            }
            file.flush();
            // Ticks are converted to Unix nanoseconds. For example, kUnixEpochTicks + 10,000,000
            // ticks gives 1,000,000,000 ns, which is {1, 0}. UTIME_OMIT leaves the access time
            // unchanged.
            const int64_t nanos = (entry.lastWriteUtcTicks - kUnixEpochTicks) * 100;
            const timespec times[2] = {
                {0, UTIME_OMIT}, {static_cast<time_t>(nanos / 1000000000), nanos % 1000000000}};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    } catch (...) {
        // Deleting in reverse order removes children before their folders. Delete errors are
        // swallowed so that the original exception is the one rethrown.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            try {
                files::deleteTree(*it);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    return topLevel;
}

}  // namespace qb::clipboard

/*
 * Parses and checks an UploadStart JSON payload into an UploadRequest, and writes one back out as
 * JSON. parseUploadStart reads each member through boundedInteger and optionalText. It then
 * enforces how the archive, part and batch members combine, and checks any selection list against
 * the fixed shape of a selection archive. uploadStartJson writes the members in a fixed order and
 * nulls the ones that do not apply.
 */
#include "transfers/upload_request.h"

#include <stdexcept>

#include "core/errors.h"
#include "core/guid.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "files/file_guard.h"

namespace qb::transfers {
namespace {

// A missing key returns `fallback` without any range check. A present value must be non-negative
// and within [low, high]; the sign is checked before the cast, so -1 cannot wrap to a huge
// unsigned value that might land inside the range.
uint64_t boundedInteger(const Json& request, std::string_view key, uint64_t fallback, uint64_t low,
                        uint64_t high) {
    if (!has(request, key))
        return fallback;
    const int64_t value = integer(member(request, key));
    if (value < 0 || static_cast<uint64_t>(value) < low || static_cast<uint64_t>(value) > high)
        throwInvalidProtocolData();
    return static_cast<uint64_t>(value);
}

std::string optionalText(const Json& request, std::string_view key) {
    return has(request, key) ? text(member(request, key), kMaxPathText) : std::string();
}

// Folds only ASCII A to Z; every other byte, including each byte of a UTF-8 sequence, passes
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Compares lengths first, then each byte after ASCII folding, so "Report.TXT" matches "report.txt"
// while names that differ only in the case of a non-ASCII letter stay distinct.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

UploadRequest parseUploadStart(std::string_view json) {
    const Json request = parseJson(json, {kMaxUploadStartBytes, 16});
    if (request.kind != JsonKind::Object)
        throwInvalidProtocolData();
    UploadRequest out;
    out.fileName = text(member(request, "FileName"), kMaxPathText);
    files::checkFileName(out.fileName);
    // Length falls back to 0 when missing, so the check below makes it required: an absent Length
    // and a zero Length are both refused.
    out.length = boundedInteger(request, "Length", 0, 1, kMaxUploadLength);
    if (out.length == 0)
        throwInvalidProtocolData();
    out.originalLength = boundedInteger(request, "OriginalLength", 0, 0, kMaxOriginalLength);
    out.destination = optionalText(request, "DestinationDirectory");
    out.archive = has(request, "IsArchive") && boolean(member(request, "IsArchive"));
    out.rootName = optionalText(request, "RootName");
    out.partCount = boundedInteger(request, "ArchivePartCount", 1, 1, kMaxPartCount);
    // partCount is at least 1, so partCount - 1 cannot underflow. With 3 parts, indexes 0 to 2
    // pass.
    out.partIndex = boundedInteger(request, "ArchivePartIndex", 0, 0, out.partCount - 1);
    out.policy = static_cast<uint32_t>(boundedInteger(request, "ConflictPolicy", 0, 0, 3));
    const std::string batch = optionalText(request, "ArchiveBatchId");
    // An archive needs a valid root name. A plain file must be a single part with index 0 and no
    // batch.
    if (out.archive) {
        files::checkFileName(out.rootName);
    } else if (out.partIndex != 0 || out.partCount != 1 || !batch.empty()) {
        throwInvalidProtocolData();
    }
    // A batch ID must be present exactly when there are two or more parts. A partCount of 3
    // without a batch is refused, and so is a partCount of 1 with one.
    if ((out.partCount >= 2) != !batch.empty())
        throwInvalidProtocolData();
    if (!batch.empty())
        out.batchId = guidText(guidBytes(batch));

    if (has(request, "SelectionNames")) {
        const Json& names = member(request, "SelectionNames");
        if (names.kind != JsonKind::Array || names.items.size() < kMinSelectionNames ||
            names.items.size() > kMaxSelectionNames)
            throw std::runtime_error(kInvalidSelection);
        std::vector<std::string> list;
        for (const Json& name : names.items) {
            if (name.kind != JsonKind::String || name.text.size() > kMaxPathText)
                throw std::runtime_error(kInvalidSelection);
            files::checkFileName(name.text);
            // Compares each name with every earlier one; the cost stays small because the list is
            // bounded by kMaxSelectionNames.
            for (const std::string& earlier : list) {
                if (sameNameIgnoringCase(earlier, name.text))
                    throw std::runtime_error(kDuplicateSelectionName);
            }
            list.push_back(name.text);
        }
        // Only after the list itself passes must the request have the selection archive's shape:
        // an archive rooted at QuillbeamSelection, one part, policy 0, within both selection size
        // limits, and with a destination.
        if (!out.archive || out.rootName != "QuillbeamSelection" || out.partCount != 1 ||
            out.policy != 0 || out.originalLength > kMaxSelectionOriginalLength ||
            out.length > kMaxSelectionLength || out.destination.empty())
            throw std::runtime_error(kInvalidSelectionArchive);
        out.selectionNames = std::move(list);
    }
    return out;
}

// When withDestination is false, DestinationDirectory is written as null even if the request holds
// one.
std::string uploadStartJson(const UploadRequest& request, bool withDestination) {
    JsonWriter json;
    json.str("FileName", request.fileName)
        .num("Length", static_cast<int64_t>(request.length))
        .strOrNull("DestinationDirectory",
                   withDestination ? std::optional<std::string>(request.destination) : std::nullopt)
        .flag("IsArchive", request.archive)
        .strOrNull("RootName",
                   request.archive ? std::optional<std::string>(request.rootName) : std::nullopt)
        .num("OriginalLength", static_cast<int64_t>(request.originalLength))
        .strOrNull("ArchiveBatchId", request.batchId.empty()
                                         ? std::nullopt
                                         : std::optional<std::string>(request.batchId))
        .num("ArchivePartIndex", static_cast<int64_t>(request.partIndex))
        .num("ArchivePartCount", static_cast<int64_t>(request.partCount))
        .num("ConflictPolicy", request.policy);
    // SelectionNames is written only when the list is present, so ordinary uploads leave the
    // member out.
    if (request.selectionNames)
        json.strings("SelectionNames", *request.selectionNames);
    return json.done();
}

}  // namespace qb::transfers

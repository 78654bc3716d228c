/*
 * Builds the viewer's data-channel request frames and reads failures out of the answers. Each
 * builder encodes its arguments as a JSON payload and hands it to raw, which gives the request an
 * id and the next sequence number and frames it with data::buildDataFrame. answerFailure parses an
 * answer's JSON payload and yields the error text, if any.
 */
#include "data_requests.h"

#include "core/guid.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace qb::viewer {

// Gives the request a fresh GUID as its id; the GUID's bytes also go into the frame.
DataRequest DataRequests::raw(data::DataType type, ByteView payload) {
    return raw(type, newGuidText(), payload);
}

DataRequest DataRequests::raw(data::DataType type, const std::string& id, ByteView payload) {
    DataRequest request;
    request.id = id;
    // sequence_ is pre-incremented, so every request built by this object gets a number one higher
    // than the one before.
    request.frame = data::buildDataFrame(type, guidBytes(id), ++sequence_, payload);
    return request;
}

DataRequest DataRequests::withId(data::DataType type, const std::string& id, ByteView payload) {
    DataRequest request;
    request.id = id;
    request.frame = data::buildDataFrame(type, guidBytes(id), ++sequence_, payload);
    return request;
}

DataRequest DataRequests::download(const std::string& source, const std::string& destination,
                                   uint32_t policy, bool raw) {
    JsonWriter json;
    json.str("SourcePath", source)
        .str("DestinationDirectory", destination)
        .num("ConflictPolicy", policy);
    // RawFile is written only when requested, never as false.
    if (raw)
        json.flag("RawFile", true);
    return this->raw(data::DataType::kDownloadRequest, asBytes(json.done()));
}

DataRequest DataRequests::snapshot(const std::string& source) {
    return raw(data::DataType::kSnapshotRequest,
               asBytes(JsonWriter().str("SourcePath", source).done()));
}

DataRequest DataRequests::range(const std::string& snapshotId, int64_t offset, int64_t count) {
    return raw(data::DataType::kRangeRequest, asBytes(JsonWriter()
                                                          .str("SnapshotId", snapshotId)
                                                          .num("Offset", offset)
                                                          .num("Count", count)
                                                          .done()));
}

DataRequest DataRequests::list(const std::string& path, const ListOptions& options) {
    JsonWriter json;
    json.str("Path", path)
        .optNum("Offset", options.offset)
        .optNum("PageSize", options.pageSize)
        .optNum("SortColumn", options.sortColumn);
    if (options.descending)
        json.flag("SortDescending", true);
    return raw(data::DataType::kListRequest, asBytes(json.done()));
}

DataRequest DataRequests::operation(int operation, const std::string& source,
                                    const std::string& target) {
    JsonWriter json;
    json.str("SourcePath", source).num("Operation", operation);
    // TargetPath is sent only for a move; other operations ignore `target`.
    if (operation == kMoveOperation)
        json.str("TargetPath", target);
    return raw(data::DataType::kFileOperationRequest, asBytes(json.done()));
}

DataRequest DataRequests::information() {
    return raw(data::DataType::kInformationRequest,
               asBytes(JsonWriter().num("Contract", 1).done()));
}

DataRequest DataRequests::search() {
    return raw(data::DataType::kSearchRequest, asBytes(JsonWriter().num("Contract", 1).done()));
}

std::optional<std::string> answerFailure(data::DataType type, const std::string& payload) {
    const Json answer = parseJson(payload, {8388608, 64});
    // An operation result fails unless Success is true, using its Error text (at most 32768) or
    // "failed"; any other answer fails only when it carries an Error member.
    if (type == data::DataType::kOperationResult) {
        if (boolean(member(answer, "Success")))
            return std::nullopt;
        return has(answer, "Error") ? text(member(answer, "Error"), 32768) : "failed";
    }
    if (has(answer, "Error"))
        return text(member(answer, "Error"), 32768);
    return std::nullopt;
}

}  // namespace qb::viewer

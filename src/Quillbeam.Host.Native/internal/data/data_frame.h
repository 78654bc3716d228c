// "QBD3" frames of the data channel: a 36-byte big-endian header (magic, version 1, type, reserved
// zero, the message ID as a GUID in network byte order, a sequence and the payload length) and the
// payload, with each type's capability bits and payload rules.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/guid.h"

namespace qb::data {

enum class DataType : uint8_t {
    kClipboardText = 1,
    kUploadStart = 2,
    kUploadData = 3,
    kUploadFinish = 4,
    kTransferCancel = 5,
    kListRequest = 6,
    kListResponse = 7,
    kFileOperationRequest = 8,
    kOperationResult = 9,
    kDownloadRequest = 10,
    kInformationRequest = 11,
    kInformationResponse = 12,
    kSearchRequest = 13,
    kSearchResponse = 14,
    kClipboardOffer = 15,
    kClipboardRangeRequest = 16,
    kClipboardRangeResponse = 17,
    kClipboardClear = 18,
    kSnapshotRequest = 19,
    kSnapshotResponse = 20,
    kRangeRequest = 21,
    kRangeResponse = 22,
};

inline constexpr uint32_t kDataCapabilityClipboard = 4;
inline constexpr uint32_t kDataCapabilityFiles = 8;
inline constexpr size_t kDataHeaderSize = 36;
inline constexpr uint64_t kMaxDataSequence = 9223372036854775807ull;

enum class PayloadRule : uint8_t { kNotEmpty, kJson, kExactly32, kEmpty };

struct DataTypeRule {
    uint32_t capabilities = 0;  // every bit required
    uint32_t maxPayload = 0;
    PayloadRule payload = PayloadRule::kNotEmpty;
};

// The rule of a type 1 to 22; "Invalid protocol data" for any other.
const DataTypeRule& dataTypeRule(uint8_t type);

struct DataFrame {
    DataType type = DataType::kClipboardText;
    GuidBytes id{};
    uint64_t sequence = 0;
    ByteView payload;  // into the parsed bytes
};

// Parses and validates a whole frame: header fields, the type's payload size and form. The payload
// view borrows `frame`. Every violation is "Invalid protocol data". Does not check capabilities or
// the sequence order.
DataFrame parseDataFrame(ByteView frame);

// Builds a frame; the caller has checked the type's rules.
Bytes buildDataFrame(DataType type, const GuidBytes& id, uint64_t sequence, ByteView payload);

}  // namespace qb::data

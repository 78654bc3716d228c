/*
 * Checks and writes the 36-byte "QBD3" header of data-channel frames. A table holds one rule per
 * type: required capability bits, the largest payload and the payload form. dataTypeRule() looks a
 * type up in that table. parseDataFrame() validates the header field by field, refusing each
 * violation as "Invalid protocol data", and then checks the payload against the type's rule.
 * buildDataFrame() writes the same layout without checking anything.
 */
#include "data/data_frame.h"

#include <algorithm>

namespace qb::data {
namespace {

using R = PayloadRule;
// Short aliases for the capability bits, used in the table; a rule of kC | kF requires both bits.
constexpr uint32_t kC = kDataCapabilityClipboard;
constexpr uint32_t kF = kDataCapabilityFiles;
// Payload limits of the table: 32768 bytes is 32 KiB and 8388608 bytes is 8 MiB.
constexpr uint32_t kSmallJson = 32768;
constexpr uint32_t kLargeJson = 8388608;

// Indexed by type - 1.
constexpr DataTypeRule kRules[22] = {
    {kC, 1048576, R::kNotEmpty},      // ClipboardText
    {kF, kSmallJson, R::kJson},       // UploadStart
    {kF, 65536, R::kNotEmpty},        // UploadData
    {kF, 32, R::kExactly32},          // UploadFinish
    {kF, 0, R::kEmpty},               // TransferCancel
    {kF, kSmallJson, R::kJson},       // ListRequest
    {kF, kLargeJson, R::kJson},       // ListResponse
    {kF, kSmallJson, R::kJson},       // FileOperationRequest
    {kF, kSmallJson, R::kJson},       // OperationResult
    {kF, kSmallJson, R::kJson},       // DownloadRequest
    {kF, kSmallJson, R::kJson},       // InformationRequest
    {kF, kLargeJson, R::kJson},       // InformationResponse
    {kF, kSmallJson, R::kJson},       // SearchRequest
    {kF, kLargeJson, R::kJson},       // SearchResponse
    {kC | kF, 1048576, R::kJson},     // ClipboardOffer
    {kC | kF, kSmallJson, R::kJson},  // ClipboardRangeRequest
    {kC | kF, 131072, R::kJson},      // ClipboardRangeResponse
    {kC | kF, 0, R::kEmpty},          // ClipboardClear
    {kF, kSmallJson, R::kJson},       // SnapshotRequest
    {kF, kSmallJson, R::kJson},       // SnapshotResponse
    {kF, kSmallJson, R::kJson},       // RangeRequest
    {kF, 131072, R::kJson},           // RangeResponse
};

}  // namespace

const DataTypeRule& dataTypeRule(uint8_t type) {
    // The range check must come first: type 0 would otherwise index kRules[-1].
    if (type < 1 || type > 22)
        throwInvalidProtocolData();
    return kRules[type - 1];
}

DataFrame parseDataFrame(ByteView frame) {
    ByteReader reader(frame);
    reader.expectMagic("QBD3");
    if (reader.u8() != 1)
        throwInvalidProtocolData();
    const uint8_t type = reader.u8();
    // The type is looked up before the rest of the header is read, so an unknown type fails at
    // once.
    const DataTypeRule& rule = dataTypeRule(type);
    if (reader.u16() != 0)
        throwInvalidProtocolData();
    DataFrame out;
    out.type = static_cast<DataType>(type);
    const ByteView id = reader.bytes(16);
    std::copy(id.begin(), id.end(), out.id.begin());
    // An ID of sixteen zero bytes is refused.
    if (std::all_of(out.id.begin(), out.id.end(), [](uint8_t b) { return b == 0; }))
        throwInvalidProtocolData();
    out.sequence = reader.u64();
    // Sequences run from 1 to 2^63-1, the largest signed 64-bit value.
    if (out.sequence == 0 || out.sequence > kMaxDataSequence)
        throwInvalidProtocolData();
    const uint32_t length = reader.u32();
    // The declared length must equal exactly the bytes left over and stay within the type's
    // maximum. For example, a ListRequest declaring 2 with 3 bytes left fails, and so does one
    // declaring 32769.
    if (length != reader.remaining() || length > rule.maxPayload)
        throwInvalidProtocolData();
    // The payload is a view into frame, so the caller must keep the frame alive while it uses the
    // payload.
    out.payload = reader.rest();
    // kJson payloads are only required to be non-empty here; their JSON is parsed by whoever
    // handles the message.
    switch (rule.payload) {
        case R::kEmpty:
            break;  // the maximum of 0 already holds it
        case R::kExactly32:
            if (length != 32)
                throwInvalidProtocolData();
            break;
        case R::kNotEmpty:
        case R::kJson:
            if (length == 0)
                throwInvalidProtocolData();
            break;
    }
    return out;
}

Bytes buildDataFrame(DataType type, const GuidBytes& id, uint64_t sequence, ByteView payload) {
    // Reserves the whole frame at once: 4 magic + 1 version + 1 type + 2 reserved + 16 ID + 8
    // sequence + 4 length = 36 header bytes, plus the payload.
    ByteWriter writer(kDataHeaderSize + payload.size());
    writer.ascii("QBD3")
        .u8(1)
        .u8(static_cast<uint8_t>(type))
        .u16(0)
        .bytes(id)
        .u64(sequence)
        .u32(static_cast<uint32_t>(payload.size()))
        .bytes(payload);
    return writer.take();
}

}  // namespace qb::data

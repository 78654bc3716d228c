/*
 * Seals and opens managed envelopes and derives the version-1 relay key. EnvelopeState holds both
 * directions' AES-GCM keys, the version flag, the label, the last sent sequence and one scratch
 * buffer for the additional data on each half. sealEnvelope checks the size and the sequence,
 * writes the header and nonce, then encrypts into the same buffer with additional data built from
 * that header. openEnvelope runs every structural and nonce check before it decrypts.
 * deriveRelayV1Key hashes the two public keys in sorted order, so both sides reach the same key.
 */
#include "channel/envelope.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace qb {
namespace {

constexpr std::string_view kMagic = "QBE1";
constexpr std::string_view kNoncePrefix = "QBE2";
constexpr std::string_view kAadPrefix = "Quillbeam.ManagedEnvelope.v2\n";

// The nonce is 4 ASCII bytes followed by the 8-byte big-endian sequence, 12 bytes in all, and
// expectEnd confirms the span is filled exactly. For sequence 1 the last eight bytes are seven
// zeros and then 1.
void writeV2Nonce(std::span<uint8_t> nonce, uint64_t sequence) {
    SpanWriter(nonce).ascii(kNoncePrefix).u64(sequence).expectEnd();
}

}  // namespace

EnvelopeState::EnvelopeState(ByteView sendKey, ByteView receiveKey, bool version1,
                             std::string label)
    : send_(sendKey), receive_(receiveKey), version1_(version1), label_(std::move(label)) {}

ByteView EnvelopeState::additionalData(std::vector<uint8_t>& aad, ByteView header, uint8_t channel,
                                       uint64_t sequence) const {
    // The scratch buffer keeps its size from one envelope to the next, so resizing costs nothing
    // after the first.
    if (version1_) {
        // Version 1 is the label, one channel byte and an 8-byte sequence. A 6-byte label such as
        // "sess-1" gives 15 bytes.
        aad.resize(label_.size() + 1 + 8);
        SpanWriter(aad).ascii(label_).u8(channel).u64(sequence).expectEnd();
    } else {
        // Version 2 is the fixed prefix, then the label, then the whole 28-byte header. The header
        // already carries the version, channel, sequence, length and nonce, so all of them are
        // authenticated.
        aad.resize(kAadPrefix.size() + label_.size() + header.size());
        SpanWriter(aad).ascii(kAadPrefix).ascii(label_).bytes(header).expectEnd();
    }
    return aad;
}

Bytes sealEnvelope(EnvelopeState& state, uint8_t channel, ByteView segment) {
    Bytes envelope;
    sealEnvelope(state, channel, segment, envelope);
    return envelope;
}

void sealEnvelope(EnvelopeState& state, uint8_t channel, ByteView segment, Bytes& envelope) {
    // The segment plus 44 bytes of overhead must stay within 1452 bytes. A 1408-byte segment fills
    // an envelope exactly, and a 1409-byte one is refused before anything is written.
    if (segment.size() + kEnvelopeOverhead > kEnvelopeMaxSize)
        throwInvalidProtocolData();
    // One more step would wrap the sequence to 0, which openEnvelope rejects.
    if (state.sendSequence_ == std::numeric_limits<uint64_t>::max())
        throwInvalidProtocolData();
    const uint64_t sequence = state.sendSequence_ + 1;
    // The check runs before any write and leaves sendSequence_ unchanged. The channel therefore
    // stays at its limit, and every later seal fails the same way.
    if (!state.version1_ && sequence > kEnvelopeV2SequenceLimit)
        throw ManagedAuthenticationError(kManagedAuthenticationFailed);

    envelope.resize(segment.size() + kEnvelopeOverhead);
    SpanWriter writer(envelope);
    writer.ascii(kMagic)
        .u8(state.version1_ ? 1 : 2)
        .u8(channel)
        .u64(sequence)
        .u16(static_cast<uint16_t>(segment.size()));
    const std::span<uint8_t> nonce = writer.span(kAesGcmNonceSize);
    if (state.version1_) {
        randomBytes(nonce);
    } else {
        writeV2Nonce(nonce, sequence);
    }
    // The position after the nonce is 28, so the header slice includes the nonce that version 2
    // binds through the additional data.
    const ByteView header = ByteView(envelope).first(writer.position());
    const std::span<uint8_t> ciphertext = writer.span(segment.size());
    const std::span<uint8_t> tag = writer.span(kAesGcmTagSize);
    writer.expectEnd();
    const ByteView aad = state.additionalData(state.sealAad_, header, channel, sequence);
    // Encrypts the segment straight into the envelope's ciphertext span and writes the tag after
    // it.
    state.send_.apply(true, nonce, segment, aad, tag, ciphertext);
    // The sequence advances only after apply returns, so a failed seal never uses up a sequence
    // number.
    state.sendSequence_ = sequence;
}

OpenedEnvelope openEnvelope(EnvelopeState& state, uint8_t expectedChannel, ByteView envelope) {
    OpenedEnvelope opened;
    opened.sequence = openEnvelope(state, expectedChannel, envelope, opened.segment);
    return opened;
}

uint64_t openEnvelope(EnvelopeState& state, uint8_t expectedChannel, ByteView envelope,
                      SecretBytes& segment) {
    // The segment is cleared first, so an early throw leaves no plaintext from an earlier open in
    // the reused buffer.
    segment.clear();
    if (envelope.size() < kEnvelopeMinSize || envelope.size() > kEnvelopeMaxSize)
        throwInvalidProtocolData();
    ByteReader reader(envelope);
    reader.expectMagic(kMagic);
    if (reader.u8() != (state.version1_ ? 1 : 2))
        throwInvalidProtocolData();
    if (reader.u8() != expectedChannel)
        throwInvalidProtocolData();
    const uint64_t sequence = reader.u64();
    const uint16_t length = reader.u16();
    // The length field must account for every byte. A 66-byte envelope must declare 22, and
    // sequence 0 is never produced by sealing because the first sealed sequence is 1.
    if (size_t{length} + kEnvelopeOverhead != envelope.size() || sequence == 0)
        throwInvalidProtocolData();
    const ByteView nonce = reader.bytes(kAesGcmNonceSize);
    const ByteView header = envelope.first(reader.position());
    // For version 2 the nonce must be exactly what the sender derives from the sequence. A
    // mismatch fails as an authentication error before any decryption is attempted.
    if (!state.version1_) {
        uint8_t expected[kAesGcmNonceSize];
        writeV2Nonce(expected, sequence);
        if (sequence > kEnvelopeV2SequenceLimit ||
            !std::equal(nonce.begin(), nonce.end(), expected)) {
            throw ManagedAuthenticationError(kManagedAuthenticationFailed);
        }
    }
    const ByteView ciphertext = reader.bytes(length);
    const ByteView tagView = reader.bytes(kAesGcmTagSize);
    reader.expectEnd();

    uint8_t tag[kAesGcmTagSize];
    std::copy(tagView.begin(), tagView.end(), tag);
    segment.resize(length);
    const ByteView aad = state.additionalData(state.openAad_, header, expectedChannel, sequence);
    // Decrypts into `segment` and checks the tag; a bad tag or wrong additional data makes apply
    // throw.
    state.receive_.apply(false, nonce, ciphertext, aad, tag, segment);
    return sequence;
}

SecretBytes deriveRelayV1Key(const Exchange& local, ByteView peerSpki, std::string_view label,
                             uint8_t channel) {
    const SecretBytes shared = ecdhAgree(local.privateKey.get(), peerSpki);
    const ByteView own = local.publicKeySpki;
    // Both sides compute the same ordering of the two SPKIs. The concatenation hashed into the
    // salt is therefore identical whichever side calls.
    const bool ownFirst =
        std::lexicographical_compare(own.begin(), own.end(), peerSpki.begin(), peerSpki.end());
    ByteWriter ordered(own.size() + peerSpki.size());
    ordered.bytes(ownFirst ? own : peerSpki).bytes(ownFirst ? peerSpki : own);
    Bytes salt = sha256(ordered.data());
    const SecretBytes prk = hkdfExtract(salt, shared);
    // The salt is wiped once the extract step no longer needs it.
    wipeVector(salt);
    // The info string is the prefix, the label, a newline and the channel in decimal. Channel 2
    // with label "sess-1" ends in "sess-1\n2", so each label and channel gets its own key.
    std::string info = "Quillbeam.ManagedRelay.v1\n";
    info += label;
    info += '\n';
    info += std::to_string(channel);
    return hkdfExpand32(prk, asBytes(info));
}

}  // namespace qb

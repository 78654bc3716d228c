// The managed envelope ("QBE1"): every unit of session traffic on every carrier is one segment
// sealed with AES-256-GCM under its channel's key, bound to the channel, its sequence and the
// session label. Layout, big-endian:
//
//   0 magic "QBE1"   4 version (2, or 1 for the version-1 key)   5 channel   6 sequence (8)
//   14 ciphertext length n (2)   16 nonce (12)   28 ciphertext (n)   28+n tag (16)
//
// Version 2 nonces are "QBE2" followed by the sequence, and a channel stops sending at sequence
// 0xFFFFFFFF; version 1 nonces are random. Also here: the version-1 key agreement
// ("Quillbeam.ManagedRelay.v1"), which gives one key for both directions.
//
// Threading: an EnvelopeState is used by two threads at once, each on its own half: sealing under
// the transport's send lock, opening on the carrier's single receiving thread. The halves share
// only immutable data (the version flag and the label).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/managed_handshake.h"
#include "core/bytes.h"
#include "core/secret.h"
#include "crypto/crypto.h"

namespace qb {

inline constexpr size_t kEnvelopeHeaderSize = 28;
inline constexpr size_t kEnvelopeOverhead = kEnvelopeHeaderSize + kAesGcmTagSize;  // 44
inline constexpr size_t kEnvelopeMinSize = 66;  // the smallest segment (22 bytes) sealed
inline constexpr size_t kEnvelopeMaxSize = 1452;
inline constexpr uint64_t kEnvelopeV2SequenceLimit = 0xFFFFFFFF;

struct OpenedEnvelope {
    SecretBytes segment;
    uint64_t sequence = 0;
};

class EnvelopeState {
public:
    // Keys of 32 bytes each ("Invalid protocol data" otherwise); `label` is the session id text.
    EnvelopeState(ByteView sendKey, ByteView receiveKey, bool version1, std::string label);
    EnvelopeState(const EnvelopeState&) = delete;
    EnvelopeState& operator=(const EnvelopeState&) = delete;

    bool version1() const { return version1_; }
    // The sequence of the last sealed envelope; 0 before the first.
    uint64_t sendSequence() const { return sendSequence_; }
    // Test hook: continue sealing after `sequence` (to reach the sequence limits).
    void skipSendSequenceForTest(uint64_t sequence) { sendSequence_ = sequence; }

private:
    friend void sealEnvelope(EnvelopeState&, uint8_t, ByteView, Bytes&);
    friend uint64_t openEnvelope(EnvelopeState&, uint8_t, ByteView, SecretBytes&);

    // Fills `aad` (the half's scratch buffer) for an envelope with this header, channel and
    // sequence: version 1 binds the label, channel and sequence, version 2 the label and the
    // whole header.
    ByteView additionalData(std::vector<uint8_t>& aad, ByteView header, uint8_t channel,
                            uint64_t sequence) const;

    AesGcmKey send_;
    AesGcmKey receive_;
    const bool version1_;
    const std::string label_;
    uint64_t sendSequence_ = 0;     // sealing half
    std::vector<uint8_t> sealAad_;  // sealing half
    std::vector<uint8_t> openAad_;  // opening half
};

// Seals one segment as the channel's next envelope. The segment must fit an envelope of at most
// 1452 bytes. A previous sequence of 2^64 - 1 is "Invalid protocol data"; under version 2 a
// sequence beyond 0xFFFFFFFF is kManagedAuthenticationFailed (ManagedAuthenticationError) and the
// channel stays at its limit.
Bytes sealEnvelope(EnvelopeState& state, uint8_t channel, ByteView segment);
// The same into `envelope` (resized; its room is reused, so a sender keeps one).
void sealEnvelope(EnvelopeState& state, uint8_t channel, ByteView segment, Bytes& envelope);

// Opens one received envelope, checking in this order: size 66..1452, magic, version, channel,
// length, sequence not 0 ("Invalid protocol data"); under version 2 the sequence limit and the
// nonce rule (ManagedAuthenticationError kManagedAuthenticationFailed, before any decryption); then
// the tag ("Windows cryptography failed"). Replay decisions are the caller's.
OpenedEnvelope openEnvelope(EnvelopeState& state, uint8_t expectedChannel, ByteView envelope);
// The same, opening into `segment` (resized to the plaintext; its room is reused, so a receiver
// keeps one and wipes it after use): the envelope's sequence. On a failure `segment` holds no
// plaintext.
uint64_t openEnvelope(EnvelopeState& state, uint8_t expectedChannel, ByteView envelope,
                      SecretBytes& segment);

// The version-1 key of `channel` between the local exchange and the peer's 91-byte SPKI: the same
// key on both sides, used for both directions.
SecretBytes deriveRelayV1Key(const Exchange& local, ByteView peerSpki, std::string_view label,
                             uint8_t channel);

}  // namespace qb

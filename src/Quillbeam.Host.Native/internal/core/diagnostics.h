// Structured diagnostic events. Each host instance owns one DiagnosticQueue: a fixed ring of 256
// events that any thread may post to and that the embedder drains one JSON line at a time.
//
// Threading: every operation takes the queue's mutex, held only for the copy of one slot; posting
// never allocates and never waits for the embedder. Event and field names (and text field values)
// must be constant texts with static storage: a queued event keeps the pointers, not copies.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace qb {

// One named value of a measurement event. A text field when `text` is set, else a boolean field
// when `isBoolean` is set (true when `number` is non-zero), else a number field.
struct DiagnosticField {
    const char* name = nullptr;
    double number = 0.0;
    const char* text = nullptr;
    bool isBoolean = false;

    static DiagnosticField num(const char* name, double value) {
        return {name, value, nullptr, false};
    }
    static DiagnosticField str(const char* name, const char* value) {
        return {name, 0.0, value, false};
    }
    static DiagnosticField flag(const char* name, bool value) {
        return {name, value ? 1.0 : 0.0, nullptr, true};
    }
};

class DiagnosticQueue {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr size_t kMaxFields = 16;

    DiagnosticQueue() = default;
    DiagnosticQueue(const DiagnosticQueue&) = delete;
    DiagnosticQueue& operator=(const DiagnosticQueue&) = delete;

    // A plain event. With a full ring the oldest event is discarded and counted as dropped.
    void post(const char* name, uint32_t state, uint32_t error) noexcept;
    // A measurement event. More than 16 fields: ignored and not counted. Full ring: refused and
    // counted as dropped, the queued events kept, whatever its fields. Otherwise a bad field (no
    // name, a non-finite number, or a name that would repeat one of the line's fixed members)
    // abandons the event (not queued, not counted). State and error are 0 unless a number field
    // named "state" or "error" sets them; such a field is merged into the line's pair, not listed.
    void postFields(const char* name, std::span<const DiagnosticField> fields) noexcept;
    void postFields(const char* name, std::initializer_list<DiagnosticField> fields) noexcept {
        postFields(name, std::span<const DiagnosticField>(fields.begin(), fields.size()));
    }

    // Formats the oldest event (or "null" when the queue is empty) and sets requiredSize to its
    // length plus one. When capacity >= requiredSize the line and a NUL are copied into buffer, the
    // event is removed, and true is returned; otherwise nothing is copied and the event stays.
    bool nextLine(char* buffer, uint32_t capacity, uint32_t* requiredSize);

    uint64_t dropped() const;
    size_t size() const;

private:
    struct Event {
        const char* name = nullptr;
        uint32_t state = 0;
        uint32_t error = 0;
        int64_t observedUnixMs = 0;
        std::array<DiagnosticField, kMaxFields> fields{};
        uint64_t fieldCount = 0;
        uint64_t sequence = 0;  // identifies the post, so a drain removes only what it formatted
    };

    static std::string formatLine(const Event& event, uint64_t dropped);

    mutable std::mutex mutex_;
    std::array<Event, kCapacity> ring_{};
    size_t oldest_ = 0;     // guarded by mutex_
    size_t count_ = 0;      // guarded by mutex_
    uint64_t dropped_ = 0;  // guarded by mutex_
    uint64_t posted_ = 0;   // guarded by mutex_
};

}  // namespace qb

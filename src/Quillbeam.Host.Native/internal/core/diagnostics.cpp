#include "core/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace qb {

void DiagnosticQueue::post(const char* name, uint32_t state, uint32_t error) noexcept {
    const int64_t now = unixMillisNow();
    std::lock_guard lock(mutex_);
    if (count_ == kCapacity) {
        oldest_ = (oldest_ + 1) % kCapacity;
        --count_;
        ++dropped_;
    }
    Event& slot = ring_[(oldest_ + count_) % kCapacity];
    slot.name = name;
    slot.state = state;
    slot.error = error;
    slot.observedUnixMs = now;
    slot.fieldCount = 0;
    slot.sequence = ++posted_;
    ++count_;
}

namespace {

// Every line starts with the members "state", "error", "observed_unix_ms" and "dropped". A number
// field named "state" or "error" is merged into that member (clamped to 0..2^32-1, fraction cut
// off; a later field of the same name wins) instead of being listed again; this is how a
// measurement event carries the pair that plain events take as arguments. Any other field named
// like one of the four members could only repeat a member name, so it counts as a bad field.
bool setsPairMember(const DiagnosticField& field) {
    const std::string_view name = field.name;
    return field.text == nullptr && !field.isBoolean && (name == "state" || name == "error");
}

bool validField(const DiagnosticField& field) {
    if (field.name == nullptr || !std::isfinite(field.number))
        return false;
    if (setsPairMember(field))
        return true;
    const std::string_view name = field.name;
    return name != "state" && name != "error" && name != "observed_unix_ms" && name != "dropped";
}

}  // namespace

void DiagnosticQueue::postFields(const char* name,
                                 std::span<const DiagnosticField> fields) noexcept {
    if (fields.size() > kMaxFields)
        return;
    const bool valid = std::all_of(fields.begin(), fields.end(), validField);
    const int64_t now = unixMillisNow();
    std::lock_guard lock(mutex_);
    // A full ring refuses the event before its fields matter: every refused event is a drop.
    if (count_ == kCapacity) {
        ++dropped_;
        return;
    }
    if (!valid)
        return;
    Event& slot = ring_[(oldest_ + count_) % kCapacity];
    slot.name = name;
    slot.state = 0;
    slot.error = 0;
    slot.observedUnixMs = now;
    slot.fieldCount = 0;
    for (const DiagnosticField& field : fields) {
        if (setsPairMember(field)) {
            const double value = std::clamp(field.number, 0.0, 4294967295.0);
            (std::string_view(field.name) == "state" ? slot.state : slot.error) =
                static_cast<uint32_t>(value);
        } else {
            slot.fields[slot.fieldCount++] = field;
        }
    }
    slot.sequence = ++posted_;
    ++count_;
}

std::string DiagnosticQueue::formatLine(const Event& event, uint64_t dropped) {
    JsonWriter fields;
    fields.num("state", event.state)
        .num("error", event.error)
        .num("observed_unix_ms", event.observedUnixMs)
        .num("dropped", static_cast<int64_t>(dropped));
    for (uint64_t i = 0; i < event.fieldCount; ++i) {
        const DiagnosticField& field = event.fields[i];
        if (field.text != nullptr) {
            fields.str(field.name, field.text);
        } else if (field.isBoolean) {
            fields.flag(field.name, field.number != 0.0);
        } else {
            fields.real(field.name, field.number);
        }
    }
    return JsonWriter()
        .str("level", event.error != 0 ? "error" : "info")
        .str("component", "host")
        .str("event", event.name)
        .object("fields", fields)
        .done();
}

bool DiagnosticQueue::nextLine(char* buffer, uint32_t capacity, uint32_t* requiredSize) {
    std::unique_lock lock(mutex_);
    std::string line = "null";
    uint64_t sequence = 0;
    if (count_ != 0) {
        // Copy the slot so that formatting (which allocates) runs outside the lock.
        const Event event = ring_[oldest_];
        const uint64_t dropped = dropped_;
        lock.unlock();
        line = formatLine(event, dropped);
        sequence = event.sequence;
        lock.lock();
    }
    const size_t required = line.size() + 1;
    *requiredSize = static_cast<uint32_t>(required);
    if (buffer == nullptr || capacity < required)
        return false;
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    // A post into a full ring may have discarded the formatted event meanwhile; then nothing is
    // removed here.
    if (sequence != 0 && count_ != 0 && ring_[oldest_].sequence == sequence) {
        oldest_ = (oldest_ + 1) % kCapacity;
        --count_;
    }
    return true;
}

uint64_t DiagnosticQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t DiagnosticQueue::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace qb

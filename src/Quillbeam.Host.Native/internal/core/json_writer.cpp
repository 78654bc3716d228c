/*
 * Implements the object and array writers on one shared buffer that is built so that no copy of
 * the written text is freed unwiped. JsonBuffer starts with the opening bracket and uses empty_ to
 * decide when to write a comma. It grows by copying into a larger string and wiping the old one,
 * and it wipes its text when moved from or destroyed. Object methods write a key and then a value,
 * while array methods write a separator and then a value. A nested writer is finished through
 * doneSecret and spliced in as raw JSON, and finish appends the closing bracket and moves the text
 * out.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"

namespace qb {
namespace detail {

namespace {
// Above the small-string capacity, so that the text always lives on the heap and a move hands the
// buffer over instead of copying it (a copied small-string buffer would stay behind unwiped).
constexpr size_t kInitialCapacity = 64;
// The longest escape of one input byte ("\u00xx").
constexpr size_t kMaxEscapeBytes = 6;
}  // namespace

JsonBuffer::JsonBuffer(char open) {
    // Reserving first puts the text on the heap before any byte is written.
    text_.reserve(kInitialCapacity);
    text_.push_back(open);
}

// The heap buffer moves over with its contents; wipeString then clears whatever the moved-from
// string still holds. empty_ is copied so that the comma state moves with the text.
JsonBuffer::JsonBuffer(JsonBuffer&& other) noexcept
    : text_(std::move(other.text_)), empty_(other.empty_) {
    wipeString(other.text_);
}

JsonBuffer::~JsonBuffer() {
    wipeString(text_);
}

// Growth is done by hand so that std::string's own reallocation never frees a buffer that still
// holds text. Capacity at least doubles: capacity 64, size 60 and extra 10 reserve max(128, 70) =
// 128. The old bytes are wiped and swapped into bigger, which frees them when it goes out of
// scope.
void JsonBuffer::reserveMore(size_t extra) {
    if (text_.capacity() - text_.size() >= extra)
        return;
    std::string bigger;
    bigger.reserve(std::max(text_.capacity() * 2, text_.size() + extra));
    bigger.append(text_);
    wipeString(text_);
    text_.swap(bigger);
}

void JsonBuffer::separate() {
    // Only the first value skips the comma; every call leaves empty_ false.
    if (!empty_) {
        reserveMore(1);
        text_.push_back(',');
    }
    empty_ = false;
}

void JsonBuffer::key(std::string_view name) {
    separate();
    // The name is quoted like any string, so a name with ill-formed UTF-8 throws before the ':' is
    // written.
    quoted(name);
    reserveMore(1);
    text_.push_back(':');
}

void JsonBuffer::quoted(std::string_view utf8) {
    // This reserves the worst case of six output bytes per input byte plus two quotes, so
    // appending never reallocates inside std::string: a 10-byte value reserves 62.
    reserveMore(utf8.size() * kMaxEscapeBytes + 2);
    appendQuotedJson(text_, utf8);
}

void JsonBuffer::integer(int64_t value) {
    // 24 bytes hold any int64_t, including the 20 characters of its minimum, so to_chars always
    // fits.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    literal(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void JsonBuffer::real(double value) {
    literal(formatJsonNumber(value));
}

void JsonBuffer::literal(std::string_view json) {
    reserveMore(json.size());
    // The text is appended as given, without any check that it is JSON.
    text_.append(json);
}

void JsonBuffer::strings(const std::vector<std::string>& values) {
    // The commas between elements are written here, and key() has already written any separator
    // before the array.
    literal("[");
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            literal(",");
        quoted(values[i]);
    }
    literal("]");
}

std::string JsonBuffer::finish(char close) {
    reserveMore(1);
    text_.push_back(close);
    // The buffer itself moves into the result, and clear() leaves text_ empty in a defined state.
    // The destructor then wipes an empty string, and the writer is spent.
    std::string out = std::move(text_);
    text_.clear();
    return out;
}

}  // namespace detail

JsonWriter& JsonWriter::str(std::string_view key, std::string_view value) {
    buffer_.key(key);
    buffer_.quoted(value);
    return *this;
}

JsonWriter& JsonWriter::num(std::string_view key, int64_t value) {
    buffer_.key(key);
    buffer_.integer(value);
    return *this;
}

JsonWriter& JsonWriter::real(std::string_view key, double value) {
    buffer_.key(key);
    buffer_.real(value);
    return *this;
}

JsonWriter& JsonWriter::flag(std::string_view key, bool value) {
    buffer_.key(key);
    buffer_.literal(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null(std::string_view key) {
    buffer_.key(key);
    buffer_.literal("null");
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view key, std::string_view json) {
    buffer_.key(key);
    buffer_.literal(json);
    return *this;
}

JsonWriter& JsonWriter::strings(std::string_view key, const std::vector<std::string>& values) {
    buffer_.key(key);
    buffer_.strings(values);
    return *this;
}

JsonWriter& JsonWriter::object(std::string_view key, JsonWriter& value) {
    // The nested text is held in a SecretString while raw copies it into this writer's buffer.
    SecretString text = value.doneSecret();
    return raw(key, text.get());
}

JsonWriter& JsonWriter::array(std::string_view key, JsonArrayWriter& value) {
    SecretString text = value.doneSecret();
    return raw(key, text.get());
}

JsonWriter& JsonWriter::optStr(std::string_view key, const std::optional<std::string>& value) {
    // When the value is absent nothing is written, not even a key or a comma.
    return value ? str(key, *value) : *this;
}

JsonWriter& JsonWriter::optNum(std::string_view key, const std::optional<int64_t>& value) {
    return value ? num(key, *value) : *this;
}

JsonWriter& JsonWriter::optFlag(std::string_view key, const std::optional<bool>& value) {
    return value ? flag(key, *value) : *this;
}

JsonWriter& JsonWriter::strOrNull(std::string_view key, const std::optional<std::string>& value) {
    // When the value is absent the key is written with null.
    return value ? str(key, *value) : null(key);
}

std::string JsonWriter::done() {
    return buffer_.finish('}');
}

JsonArrayWriter& JsonArrayWriter::str(std::string_view value) {
    // Array elements take a separator where object members take a key.
    buffer_.separate();
    buffer_.quoted(value);
    return *this;
}

JsonArrayWriter& JsonArrayWriter::num(int64_t value) {
    buffer_.separate();
    buffer_.integer(value);
    return *this;
}

JsonArrayWriter& JsonArrayWriter::raw(std::string_view json) {
    buffer_.separate();
    buffer_.literal(json);
    return *this;
}

JsonArrayWriter& JsonArrayWriter::object(JsonWriter& value) {
    SecretString text = value.doneSecret();
    return raw(text.get());
}

std::string JsonArrayWriter::done() {
    return buffer_.finish(']');
}

}  // namespace qb

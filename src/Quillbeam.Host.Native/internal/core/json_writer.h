// Compact JSON texts composed member by member in the order written, without whitespace: the one
// way host, broker and viewer build the JSON they send. Strings go through the core string writer
// (quoteJson's rules: ill-formed UTF-8 fails with "Invalid protocol data"), integers as decimal,
// reals through formatJsonNumber.
//
// Secrets: a writer's buffer never leaves an unwiped copy behind. It grows by copying into a larger
// buffer and wiping the old one, values are escaped straight into it, and it is wiped when the
// writer is destroyed. done() hands the buffer itself over (no copy); doneSecret() hands it over
// inside a SecretString for bodies that carry tokens, keys or password proofs.
//
// A writer is a single-threaded value; move-only so that a secret body is never copied by accident.
// A failure (ill-formed UTF-8, a non-finite real) leaves the writer unusable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace qb {

namespace detail {

// The growing buffer shared by the object and array writers.
class JsonBuffer {
public:
    explicit JsonBuffer(char open);
    JsonBuffer(JsonBuffer&& other) noexcept;
    JsonBuffer& operator=(JsonBuffer&&) = delete;
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;
    ~JsonBuffer();

    // Writes the separator before a value (',' unless it is the first).
    void separate();
    void key(std::string_view name);  // separate(), the quoted name and ':'
    void quoted(std::string_view utf8);
    void integer(int64_t value);
    void real(double value);
    void literal(std::string_view json);
    void strings(const std::vector<std::string>& values);
    std::string finish(char close);

private:
    void reserveMore(size_t extra);

    std::string text_;
    bool empty_ = true;
};

}  // namespace detail

class JsonArrayWriter;

// A JSON object: "{...}".
class JsonWriter {
public:
    JsonWriter() : buffer_('{') {}

    JsonWriter& str(std::string_view key, std::string_view value);
    JsonWriter& num(std::string_view key, int64_t value);
    JsonWriter& real(std::string_view key, double value);
    JsonWriter& flag(std::string_view key, bool value);
    JsonWriter& null(std::string_view key);
    // A member whose value is already JSON text (a pass-through object, "[]").
    JsonWriter& raw(std::string_view key, std::string_view json);
    JsonWriter& strings(std::string_view key, const std::vector<std::string>& values);
    // A nested object or array; the nested writer is consumed (spent afterwards), so that a
    // fluent chain can be passed as it stands.
    JsonWriter& object(std::string_view key, JsonWriter& value);
    JsonWriter& object(std::string_view key, JsonWriter&& value) { return object(key, value); }
    JsonWriter& array(std::string_view key, JsonArrayWriter& value);
    JsonWriter& array(std::string_view key, JsonArrayWriter&& value) { return array(key, value); }

    // Optional members: written when present, omitted when absent.
    JsonWriter& optStr(std::string_view key, const std::optional<std::string>& value);
    JsonWriter& optNum(std::string_view key, const std::optional<int64_t>& value);
    JsonWriter& optFlag(std::string_view key, const std::optional<bool>& value);
    // Written as the string when present, as null when absent.
    JsonWriter& strOrNull(std::string_view key, const std::optional<std::string>& value);

    // Closes the object and hands its text over; the writer is spent afterwards.
    std::string done();
    SecretString doneSecret() { return SecretString(done()); }

private:
    detail::JsonBuffer buffer_;
};

// A JSON array: "[...]".
class JsonArrayWriter {
public:
    JsonArrayWriter() : buffer_('[') {}

    JsonArrayWriter& str(std::string_view value);
    JsonArrayWriter& num(int64_t value);
    JsonArrayWriter& raw(std::string_view json);
    // Consumes `value` like JsonWriter::object.
    JsonArrayWriter& object(JsonWriter& value);
    JsonArrayWriter& object(JsonWriter&& value) { return object(value); }

    std::string done();
    SecretString doneSecret() { return SecretString(done()); }

private:
    detail::JsonBuffer buffer_;
};

}  // namespace qb

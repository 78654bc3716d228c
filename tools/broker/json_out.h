// Compact JSON objects composed member by member in the order written, without whitespace; strings
// go through the core JSON string writer. For the broker's replies, start line and log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qb::broker {

class JsonOut {
public:
    JsonOut& str(std::string_view key, std::string_view value) {
        name(key);
        text_ += quoteJson(value);
        return *this;
    }
    JsonOut& num(std::string_view key, int64_t value) {
        name(key);
        text_ += std::to_string(value);
        return *this;
    }
    JsonOut& flag(std::string_view key, bool value) {
        name(key);
        text_ += value ? "true" : "false";
        return *this;
    }
    JsonOut& null(std::string_view key) {
        name(key);
        text_ += "null";
        return *this;
    }
    // A member whose value is already JSON text.
    JsonOut& raw(std::string_view key, std::string_view json) {
        name(key);
        text_ += json;
        return *this;
    }
    JsonOut& strings(std::string_view key, const std::vector<std::string>& values) {
        name(key);
        text_ += arrayOf(values);
        return *this;
    }
    std::string done() const { return text_ + "}"; }

    static std::string arrayOf(const std::vector<std::string>& values) {
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i != 0)
                out += ',';
            out += quoteJson(values[i]);
        }
        return out + "]";
    }

private:
    void name(std::string_view key) {
        if (text_.size() > 1)
            text_ += ',';
        text_ += quoteJson(key);
        text_ += ':';
    }

    std::string text_ = "{";
};

}  // namespace qb::broker

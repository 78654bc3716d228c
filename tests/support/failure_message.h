// What a piece of test code throws, as text, so that tables of cases can name the expected failure.
#pragma once

#include <stdexcept>
#include <string>

namespace qb::testing {

// The message of the std::runtime_error that `action` throws; "" when it throws nothing.
template <class Action>
std::string failureOf(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "";
}

}  // namespace qb::testing

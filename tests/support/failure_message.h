// What a piece of test code throws, as text, so that tables of cases can name the expected failure.
#pragma once

#include <exception>
#include <string>

namespace qb::testing {

// The message of the exception that `action` throws; "" when it throws nothing.
template <class Action>
std::string failureOf(Action&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

}  // namespace qb::testing

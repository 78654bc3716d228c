/*
 * Checks the error types' observable behaviour: fixed messages, fields that survive copying, and
 * which base classes catch NetworkError, NativeChannelClosed and throwInvalidProtocolData.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Errors, FixedMessagesAndFieldsSurviveCopies) {
    HttpError original(409, 2);
    HttpError copy = original;
    EXPECT_EQ(copy.status, 409);
    EXPECT_EQ(copy.conflictKind, 2);
    EXPECT_STREQ(copy.what(), "Server request rejected");

    // Two unrelated codes give the same message, so the code passed in never shows in what().
    EXPECT_STREQ(BrokerResponseError(13).what(), BrokerResponseError(12152).what());
    EXPECT_STREQ(quillbeam::host_error(7).what(), "Quillbeam host operation failed");
}

TEST(Errors, NetworkErrorIsAConnectivityFailure) {
    try {
        // Catching it through the base class shows NetworkError derives from
        // NativeConnectivityFailure; otherwise it would escape and fail the test.
        throw NetworkError();
    } catch (const NativeConnectivityFailure& failure) {
        EXPECT_STREQ(failure.what(), "Server communication failed");
    }
    EXPECT_THROW(throw NativeChannelClosed(), std::runtime_error);
    try {
        throwInvalidProtocolData();
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Invalid protocol data");
    }
}

}  // namespace
}  // namespace qb

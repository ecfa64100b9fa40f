/*
 * Checks a `MultipartFormatException` through a reference to its base class, as a handler catching
 * `HttpStatusException` would see it: status 400, the given message and no cause.
 */
#include "korvo_http_data/multipart.hpp"

#include <gtest/gtest.h>

namespace {

using korvo_http_data::multipart::MultipartFormatException;
using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::HttpStatusException;

TEST(MultipartTest, FormatExceptionIsABadRequestWithItsMessage) {
    MultipartFormatException exception("Missing boundary.");
    const HttpStatusException& status = exception;
    EXPECT_EQ(status.status, HttpStatus::BAD_REQUEST);
    EXPECT_EQ(status.message(), "Missing boundary.");
    EXPECT_EQ(status.cause(), nullptr);
}

} // namespace

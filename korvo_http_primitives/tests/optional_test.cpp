/*
 * Checks that an Optional reports emptiness through isNull, and that the orElse and orElseThrow
 * fallbacks take effect just when no value is held, whether the exception is given as a message or
 * as a supplier.
 */
#include "korvo_http_primitives/optional.hpp"
#include "platform/exception.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using korvo_http_primitives::optional::Optional;

TEST(OptionalTest, EmptyByDefaultAndFullWhenMadeOfAValue) {
    Optional<std::string> none;
    EXPECT_TRUE(none.isNull);
    EXPECT_EQ(none.orElse("x"), "x");
    EXPECT_TRUE(Optional<std::string>::empty().isNull);

    Optional<std::string> some = Optional<std::string>::of("v");
    EXPECT_FALSE(some.isNull);
    EXPECT_EQ(some.orElse("x"), "v");
    EXPECT_EQ(some.orElseThrow("unused"), "v");
    bool supplierCalled = false;
    EXPECT_EQ(some.orElseThrow([&supplierCalled] {
        supplierCalled = true;
        return std::runtime_error("unused");
    }),
              "v");
    // A filled Optional must not run the supplier, so the exception object is built only when it
    // is going to be thrown.
    EXPECT_FALSE(supplierCalled);
}

TEST(OptionalTest, OrElseThrowOnEmpty) {
    Optional<int> none;
    try {
        (void)none.orElseThrow("Nothing here.");
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.message(), "Nothing here.");
    }
    EXPECT_THROW((void)none.orElseThrow([] { return std::out_of_range("supplied"); }),
                 std::out_of_range);
}

} // namespace

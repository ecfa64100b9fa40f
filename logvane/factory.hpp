#pragma once

#include "logvane/logger.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace logvane::factory {

// Hands out loggers by name. Called on every log call, from any thread.
class LoggerFactory {
public:
    virtual ~LoggerFactory() = default;
    virtual logger::Logger getLogger(std::string_view name) = 0;

    // For a cheap pre-test in the format functions, which would drop the call anyway: the
    // lowest level value that any logger this factory hands out passes, kept up to date with
    // every level change, so that a record below it can skip the lookup. A factory that
    // cannot tell returns null, and every call then takes the lookup.
    virtual const std::atomic<std::int32_t>* leastPassingLevelValue() const noexcept {
        return nullptr;
    }
};

} // namespace logvane::factory

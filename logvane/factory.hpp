#pragma once

#include "logvane/logger.hpp"

#include <string_view>

namespace logvane::factory {

// Hands out loggers by name. Called on every log call, from any thread.
class LoggerFactory {
public:
    virtual ~LoggerFactory() = default;
    virtual logger::Logger getLogger(std::string_view name) = 0;
};

} // namespace logvane::factory

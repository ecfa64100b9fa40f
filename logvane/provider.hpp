#pragma once

#include "logvane/factory.hpp"

#include <memory>

namespace logvane::provider {

// Hands out its one logger factory, the same object on every call, from any thread.
class LoggingProvider {
public:
    virtual ~LoggingProvider() = default;
    virtual const std::shared_ptr<factory::LoggerFactory>& getLoggerFactory() = 0;
};

} // namespace logvane::provider

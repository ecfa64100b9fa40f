#pragma once

// The logging facade: everything the package offers, also reachable as logvane::<name>.
//
// The process-wide provider is made by the first call that needs it (a DefaultProvider at
// INFO), exactly once even when several threads make their first log call together, and
// read without a lock afterwards. It lives until the process ends, so threads may log while
// the program exits.

#include "logvane/default_provider/factory.hpp"
#include "logvane/default_provider/provider.hpp"
#include "logvane/default_provider/serializers.hpp"
#include "logvane/default_provider/writers.hpp"
#include "logvane/factory.hpp"
#include "logvane/handler.hpp"
#include "logvane/level.hpp"
#include "logvane/log_functions.hpp"
#include "logvane/logger.hpp"
#include "logvane/provider.hpp"
#include "logvane/writer.hpp"

#include <memory>
#include <string_view>

namespace logvane {

using namespace logvane::level;
using namespace logvane::logger;
using namespace logvane::handler;
using namespace logvane::writer;
using namespace logvane::factory;
using namespace logvane::provider;
using namespace logvane::log_functions;
using namespace logvane::default_provider::factory;
using namespace logvane::default_provider::provider;
using namespace logvane::default_provider::serializers;
using namespace logvane::default_provider::writers;

const std::shared_ptr<provider::LoggingProvider>& getLoggingProvider();
const std::shared_ptr<factory::LoggerFactory>& getLoggerFactory();
// A new Logger from the current factory.
logger::Logger getLogger(std::string_view name);

} // namespace logvane

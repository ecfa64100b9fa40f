/*
 * Picks each logger's level from a root level and a list of name patterns, and keeps the lowest of
 * those levels in an atomic that can be read without the lock. Both setModuleLevel and
 * setRootLevel refresh that minimum before they release the exclusive lock, so it matches the
 * settings once they return. The prefix setter only builds a pattern and leaves compiling and
 * locking to setModuleLevel.
 */
#include "logvane/default_provider/factory.hpp"

#include "platform/exception.hpp"

#include <algorithm>
#include <mutex>
#include <re2/re2.h>
#include <shared_mutex>
#include <string>

namespace logvane::default_provider::factory {

// leastLevelValue_ reads the member, not the moved-from parameter, which relies on
// rootLoggingLevel_ being declared before it.
DefaultLoggerFactory::DefaultLoggerFactory(std::shared_ptr<handler::LogHandler> handler,
                                           level::Level rootLoggingLevel)
    : handler_(std::move(handler))
    , rootLoggingLevel_(std::move(rootLoggingLevel))
    , leastLevelValue_(rootLoggingLevel_.value) {}

void DefaultLoggerFactory::updateLeastLevelValue() {
    // A mapping overridden by a later one still counts, so the result may be lower than necessary
    // but not too high: root 30 with mappings 40 and 10 gives 10.
    std::int32_t least = rootLoggingLevel_.value;
    for (const ModuleLoggingLevelMapping& mapping : moduleMappings_) {
        least = std::min(least, mapping.level.value);
    }
    leastLevelValue_.store(least, std::memory_order_release);
}

void DefaultLoggerFactory::setRootLevel(const level::Level& level) {
    std::unique_lock lock(mutex_);
    rootLoggingLevel_ = level;
    updateLeastLevelValue();
}

void DefaultLoggerFactory::setModuleLevel(std::string_view modulePattern,
                                          const level::Level& level) {
    std::unique_lock lock(mutex_);
    RE2::Options options;
    // The failure is reported by the exception below, not on standard error.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(
        re2::StringPiece(modulePattern.data(), modulePattern.size()), options);
    // Checked before the push_back, so a throw leaves the list untouched.
    if (!compiled->ok()) {
        throw platform::Exception("Invalid module pattern \"" + std::string(modulePattern) +
                                  "\": " + compiled->error());
    }
    moduleMappings_.push_back({std::move(compiled), level});
    updateLeastLevelValue();
}

void DefaultLoggerFactory::setModuleLevelPrefix(std::string_view modulePrefix,
                                                const level::Level& level) {
    std::string pattern = "^";
    for (char character : modulePrefix) {
        // The prefix "a.b" becomes the pattern "^a\.b.*".
        if (character == '.') {
            pattern += '\\';
        }
        pattern += character;
    }
    pattern += ".*";
    setModuleLevel(pattern, level);
}

logger::Logger DefaultLoggerFactory::getLogger(std::string_view name) {
    std::shared_lock lock(mutex_);
    const level::Level* level = &rootLoggingLevel_;
    re2::StringPiece text(name.data(), name.size());
    for (const ModuleLoggingLevelMapping& mapping : moduleMappings_) {
        if (RE2::PartialMatch(text, *mapping.modulePattern)) {
            // No early exit: a later match replaces an earlier one.
            level = &mapping.level;
        }
    }
    return logger::Logger(handler_, *level, name);
}

} // namespace logvane::default_provider::factory

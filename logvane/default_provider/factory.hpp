#pragma once

// The default logger factory: every logger gets the factory's one handler, and a level chosen
// by the logger's name: the root level, or the level of the last module mapping whose pattern
// is found anywhere in the name (an RE2 search). Nothing is cached; every getLogger call runs
// every pattern.
//
// Thread safety: every operation may be called from any thread. The root level and mappings
// are guarded by a writer-preferring reader-writer lock: getLogger holds it shared, the
// setters exclusively, so a setting waiting to be made is not starved by a stream of log calls.

#include "logvane/factory.hpp"
#include "logvane/handler.hpp"
#include "platform/rwlock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace logvane::default_provider::factory {

struct ModuleLoggingLevelMapping {
    std::shared_ptr<const re2::RE2> modulePattern;
    level::Level level;
};

class DefaultLoggerFactory : public logvane::factory::LoggerFactory {
public:
    DefaultLoggerFactory(std::shared_ptr<handler::LogHandler> handler,
                         level::Level rootLoggingLevel);

    virtual void setRootLevel(const level::Level& level);
    // Appends a mapping. An invalid pattern throws platform::Exception with the reason and
    // leaves the mappings as they were.
    virtual void setModuleLevel(std::string_view modulePattern, const level::Level& level);
    // Appends a mapping for every name that begins with `modulePrefix`; only its dots are
    // escaped, so other pattern characters in it keep their meaning.
    virtual void setModuleLevelPrefix(std::string_view modulePrefix, const level::Level& level);
    logger::Logger getLogger(std::string_view name) override;
    const std::atomic<std::int32_t>* leastPassingLevelValue() const noexcept override {
        return &leastLevelValue_;
    }

private:
    // Recomputes leastLevelValue_; called with mutex_ held exclusively.
    void updateLeastLevelValue();

    std::shared_ptr<handler::LogHandler> handler_;
    level::Level rootLoggingLevel_;                         // guarded by mutex_
    std::vector<ModuleLoggingLevelMapping> moduleMappings_; // guarded by mutex_
    platform::RwLock mutex_;
    // The lowest level value among the root level and every mapping: a record below it
    // passes no logger. Written under mutex_, read without it, so that the format calls that
    // the level suppresses (a TRACE line for every buffered read) cost one load.
    std::atomic<std::int32_t> leastLevelValue_;
};

} // namespace logvane::default_provider::factory

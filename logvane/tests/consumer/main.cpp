// Logs through a template of the streams library, instantiated here, with module-level
// settings chosen by the library's module names.
#include "logvane/logvane.hpp"
#include "streams/types/buffered.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

struct Text {
    std::string_view rest;

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        std::size_t count = std::min(buffer.size(), rest.size());
        std::memcpy(buffer.data(), rest.data(), count);
        rest.remove_prefix(count);
        return static_cast<std::uint32_t>(count);
    }
};

} // namespace

int main() {
    auto factory =
        std::dynamic_pointer_cast<logvane::DefaultLoggerFactory>(logvane::getLoggerFactory());
    if (!factory) {
        return 2;
    }
    // Only the buffered stream's TRACE lines pass, and only if it logs under its module name.
    factory->setModuleLevelPrefix("streams.types.buffered", logvane::Level::TRACE);
    logvane::log_functions::trace("The consumer's own line stays at the root level.");

    streams::types::buffered::BufferedInputStream<Text, 4> buffered(Text{"hello"});
    std::array<std::uint8_t, 8> buffer{};
    auto read = buffered.readFromStream(buffer);
    return read.hasError() || read.count() != 5 ? 3 : 0;
}

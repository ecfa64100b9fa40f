// Texts and party files nested to a chosen depth, for the tests of the readers' bound.
#pragma once

#include "source/app/json_writer.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace app::test_support {

// `inner` inside `levels` pairs of `open` and `close`.
inline std::string nested(std::size_t levels, std::string_view open, std::string_view inner,
                          std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += inner;
    for (std::size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

// The writer's pretty text of a file whose "entries" nests arrays down to `depth` levels, the
// root object counting as the first: the service's own form, however deep.
inline std::string prettyNestedFile(std::size_t depth) {
    json_writer::JsonWriter writer(json_writer::JsonLayout::PRETTY);
    writer.beginObject();
    writer.name("entries");
    for (std::size_t level = 2; level <= depth; ++level) {
        writer.beginArray();
    }
    writer.literal("1");
    for (std::size_t level = 2; level <= depth; ++level) {
        writer.endArray();
    }
    writer.endObject();
    return std::string(writer.text());
}

} // namespace app::test_support

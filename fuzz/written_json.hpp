#pragma once

// JSON text written by the service's own writer, for the targets that check what a reader
// makes of the writer's output.

#include "source/app/json_writer.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

/// One object of string members, written in `layout` (which sorts the members by name).
inline std::string
writtenObject(app::json_writer::JsonLayout layout,
              std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    app::json_writer::JsonWriter writer(layout);
    writer.beginObject();
    for (const auto& [name, value] : members) {
        writer.name(name);
        writer.string(value);
    }
    writer.endObject();
    return writer.takeText();
}

} // namespace fuzz

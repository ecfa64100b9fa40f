/*
 * Parses a JSON text into a DOM and copies its string members into the caller's fields, throwing
 * at the first problem. One pass follows the object's members in document order, then a second
 * looks for targets that were not met, so a duplicate or wrongly typed member is reported ahead of
 * a missing one. Fields are written as members are met, so a failure can leave some already
 * changed; readJsonRecord drops its local record in that case.
 */
#include "korvo_http_data/json.hpp"

#include <simdjson.h>
#include <vector>

namespace korvo_http_data::json::detail {
namespace {

std::string_view kindName(simdjson::dom::element_type type) {
    switch (type) {
    case simdjson::dom::element_type::ARRAY:
        return "an array";
    case simdjson::dom::element_type::OBJECT:
        return "an object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
        return "a number";
    case simdjson::dom::element_type::STRING:
        return "a string";
    case simdjson::dom::element_type::BOOL:
        return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE:
        return "null";
    }
    return "an unknown value";
}

[[noreturn]] void refuse(std::string message) {
    throw JsonDeserializationException(std::move(message));
}

} // namespace

void fillMembers(std::string_view json, std::span<const MemberTarget> targets) {
    // The whole document is parsed and validated, skipped members included, so a malformed
    // value cannot hide behind a member of an unknown name.
    simdjson::dom::parser parser;
    // simdjson may read past the end of the text, so it needs trailing padding that a plain view
    // does not promise; this copy provides it.
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (simdjson::error_code error = parser.parse(padded).get(root); error) {
        refuse(std::string("Malformed JSON document: ") + simdjson::error_message(error));
    }
    simdjson::dom::object object;
    if (root.get_object().get(object)) {
        refuse("Expected a JSON object, found " + std::string(kindName(root.type())) + ".");
    }

    // A field's content cannot show whether its member was met, since null and "" both leave it
    // empty.
    std::vector<bool> seen(targets.size(), false);
    for (simdjson::dom::key_value_pair field : object) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (field.key != targets[i].name) {
                continue;
            }
            const std::string name(targets[i].name);
            if (seen[i]) {
                refuse("Member \"" + name + "\" appears more than once.");
            }
            seen[i] = true;
            simdjson::dom::element_type type = field.value.type();
            if (type == simdjson::dom::element_type::NULL_VALUE) {
                targets[i].field->clear();
            } else if (type == simdjson::dom::element_type::STRING) {
                targets[i].field->assign(std::string_view(field.value));
            } else {
                refuse("Member \"" + name + "\" must be a string or null, found " +
                       std::string(kindName(type)) + ".");
            }
            // A member fills one target: if two targets shared a name, the second would stay
            // unseen and be refused below as missing.
            break;
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!seen[i]) {
            refuse("Missing member \"" + std::string(targets[i].name) + "\".");
        }
    }
}

} // namespace korvo_http_data::json::detail

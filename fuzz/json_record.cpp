// The JSON record reader, filling the service's entry record, directly and as the body of a
// request.
//
// Input: the JSON text of a POST body.
//
// Besides the sanitizers: a text is either accepted or refused with the reader's own failure,
// and the body reader agrees with the direct reader (refusing with 400 "Bad Request" where it
// refuses); an accepted record, written back as JSON by the service's writer in either layout,
// reads back as the same record.

#include "fuzz/harness.hpp"
#include "fuzz/written_json.hpp"
#include "korvo_http_data/json.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"
#include "source/app.hpp"
#include "streams/interfaces.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using app::Entry;
using app::json_writer::JsonLayout;
using korvo_http_data::json::JsonDeserializationException;
using korvo_http_data::json::readJsonBodyAs;
using korvo_http_data::json::readJsonRecord;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::HttpStatusException;

bool sameEntry(const Entry& a, const Entry& b) {
    return a.partyName == b.partyName && a.name == b.name && a.comment == b.comment;
}

std::optional<Entry> readOrRefuse(std::string_view json) {
    try {
        return readJsonRecord<Entry>(json);
    } catch (const JsonDeserializationException&) {
        return std::nullopt;
    }
}

std::optional<Entry> readAsBody(std::string_view json) {
    ServerHttpRequest request{
        .method = "POST",
        .headers = {{"Content-Length", {std::to_string(json.size())}}},
        .inputStream =
            streams::interfaces::inputStreamObjectFor(fuzz::connectionOver(json, json.size())),
    };
    try {
        return readJsonBodyAs<Entry>(request);
    } catch (const HttpStatusException& e) {
        fuzz::expect(e.status == HttpStatus::BAD_REQUEST, "a refused body is a 400");
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json = fuzz::inputText(data, size);
    std::optional<Entry> entry = readOrRefuse(json);
    std::optional<Entry> body = readAsBody(json);
    fuzz::expect(entry.has_value() == body.has_value() && (!entry || sameEntry(*entry, *body)),
                 "the body reader reads what the record reader reads");
    if (entry) {
        for (JsonLayout layout : {JsonLayout::COMPACT, JsonLayout::PRETTY}) {
            std::optional<Entry> again =
                readOrRefuse(fuzz::writtenObject(layout, {{"partyName", entry->partyName},
                                                          {"name", entry->name},
                                                          {"comment", entry->comment}}));
            fuzz::expect(again && sameEntry(*entry, *again),
                         "an accepted record written back reads the same");
        }
    }
    return 0;
}

// The guest-list service: a guest list per named party, kept in data/<party>.json under the
// working directory, served over HTTP/1.1 on 127.0.0.1:8080.
//
//     GET  /?party=summer                    -> 200, the party's entries as a JSON array
//     POST / {"partyName": "summer", "name": "Ada", "comment": "Hello"}   -> 200, no body
//     any other method                       -> 200, no body
//
// Every response carries permissive cross-origin headers, so that a page from another origin
// can call the service. Every failure (a refused body, a party name that is not a plain file
// name, a missing or broken party file) ends the connection without a response; the server
// logs it.
#pragma once

#include "korvo_http_data/json.hpp"
#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace app {

using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::ServerHttpResponse;

// The most bytes a POST body may declare. Every byte taken is rewritten on each later POST for
// the party, so an unbounded body would make the store ever slower and bigger.
inline constexpr std::int64_t MAX_ENTRY_BODY_BYTES = 64 * 1024;

// One guest entry as posted; `partyName` picks the file and is not stored in the entry.
struct Entry {
    std::string partyName;
    std::string name;
    std::string comment;

    static constexpr auto jsonMembers() {
        using korvo_http_data::json::member;
        return std::array{member("partyName", &Entry::partyName), member("name", &Entry::name),
                          member("comment", &Entry::comment)};
    }
};

// The service's one request handler. It holds no state; the store it uses is guarded by a lock
// of its own, so one instance serves all worker threads at once.
class AppHandler : public korvo_http_primitives::handler::HttpRequestHandler {
public:
    void handle(ServerHttpRequest& request, ServerHttpResponse& response) override;
};

// Writes the "entries" of the party's file as the compact JSON body; writes nothing when there
// is no "data" directory yet.
void getEntries(std::string_view partyName, ServerHttpResponse& response);

// Appends one entry to the party's file, creating "data" and the file when they are missing.
void addEntry(const Entry& payload);

// Serves on 127.0.0.1:8080 until the server stops, then returns 0. A failure to start (the port
// is taken, say) passes out.
int main();

} // namespace app

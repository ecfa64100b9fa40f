#pragma once

// The response a handler fills in, its statuses, and the exception that carries a status.
//
//     response.status = HttpStatus::BAD_REQUEST;
//     response.writeBodyString("Not a WebSocket handshake.", "text/plain");

#include "korvo_http_primitives/multivalue_map.hpp"
#include "platform/exception.hpp"
#include "streams/interfaces.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvo_http_primitives::response {

/// An HTTP status: code and reason phrase. Equal when both are equal, the text compared exactly.
struct StatusInfo {
    std::uint16_t code = 0;
    std::string text;

    friend bool operator==(const StatusInfo&, const StatusInfo&) = default;
};

/// The statuses the system uses by name.
struct HttpStatus {
    static inline const StatusInfo CONTINUE{100, "Continue"};
    static inline const StatusInfo SWITCHING_PROTOCOLS{101, "Switching Protocols"};
    static inline const StatusInfo OK{200, "OK"};
    static inline const StatusInfo BAD_REQUEST{400, "Bad Request"};
    static inline const StatusInfo METHOD_NOT_ALLOWED{405, "Method Not Allowed"};
};

/// Content types. Handlers pass plain texts; this names them for code that wants an enumeration.
enum class ContentTypes : std::uint8_t {
    APPLICATION_JSON,
    TEXT_PLAIN,
};

/// The content type's text ("application/json").
std::string_view contentTypeText(ContentTypes contentType);

/// An exception that carries a status with its message. The server logs it like any other
/// exception from a handler; its status never reaches the client by itself.
///
/// Every instance records the same source location, that of this class's constructor, not the
/// place where it was thrown.
class HttpStatusException : public platform::Exception {
public:
    HttpStatusException(StatusInfo status, std::string message, std::exception_ptr next);
    HttpStatusException(StatusInfo status, std::string message);
    /// With the message "An error occurred while processing the request.".
    explicit HttpStatusException(StatusInfo status);

    StatusInfo status;
};

/// The response being built for one request. The server creates it with status 200 "OK", no
/// headers and the connection's `outputStream`, and hands it to the handler by reference.
///
/// The status line and headers go out with the first write to `outputStream` (or after the
/// handler returns), so status and headers changed after the first body byte never reach the
/// client. A handler must not keep the response beyond `handle`, except that after an upgrade
/// to WebSockets the `outputStream` lives on with the connection. One thread at a time.
struct ServerHttpResponse {
    StatusInfo status = HttpStatus::OK;
    multivalue_map::MultiValueMap headers;
    std::shared_ptr<streams::interfaces::OutputStream> outputStream;

    /// Adds "Content-Type" with `contentType` and "Content-Length" with the size of `bytes`,
    /// then writes `bytes` in one write, which on a fresh response also sends the head.
    /// Values already in the map are kept, so a header added earlier ends up with two values.
    ///
    /// Throws `platform::Exception` "Failed to write bytes to the response's output stream: "
    /// and the error's message when the write fails. A short count is not an error here.
    void writeBodyBytes(std::span<const std::uint8_t> bytes, std::string_view contentType);

    /// `writeBodyBytes` with the bytes of `content`.
    void writeBodyString(std::string_view content, std::string_view contentType);
};

/// The failure `writeBodyBytes` throws for a write that failed with `error`. A server that
/// learns of the failure only after the write has returned reports it with this, as the
/// writer's caller would have seen it.
platform::Exception bodyWriteFailure(const streams::primitives::StreamError& error);

} // namespace korvo_http_primitives::response

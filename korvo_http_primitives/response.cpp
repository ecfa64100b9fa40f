#include "korvo_http_primitives/response.hpp"

#include <source_location>
#include <utility>

namespace korvo_http_primitives::response {

std::string_view contentTypeText(ContentTypes contentType) {
    switch (contentType) {
    case ContentTypes::APPLICATION_JSON:
        return "application/json";
    case ContentTypes::TEXT_PLAIN:
        return "text/plain";
    }
    return {};
}

// The location is fixed here on purpose: a status exception names this constructor, whoever
// throws it.
HttpStatusException::HttpStatusException(StatusInfo status, std::string message,
                                         std::exception_ptr next)
    : platform::Exception(std::move(message), std::move(next), std::source_location::current())
    , status(std::move(status)) {}

HttpStatusException::HttpStatusException(StatusInfo status, std::string message)
    : HttpStatusException(std::move(status), std::move(message), nullptr) {}

HttpStatusException::HttpStatusException(StatusInfo status)
    : HttpStatusException(std::move(status), "An error occurred while processing the request.",
                          nullptr) {}

void ServerHttpResponse::writeBodyBytes(std::span<const std::uint8_t> bytes,
                                        std::string_view contentType) {
    headers.add("Content-Type", std::string(contentType));
    headers.add("Content-Length", std::to_string(bytes.size()));
    streams::utils::CountResult written = outputStream->writeToStream(bytes);
    if (written.hasError()) {
        throw bodyWriteFailure(written.error());
    }
}

void ServerHttpResponse::writeBodyString(std::string_view content, std::string_view contentType) {
    // The length is counted in bytes, not characters: "é" in UTF-8 gives a "Content-Length" of 2.
    writeBodyBytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                   contentType);
}

platform::Exception bodyWriteFailure(const streams::primitives::StreamError& error) {
    return platform::Exception("Failed to write bytes to the response's output stream: " +
                               error.message);
}

} // namespace korvo_http_primitives::response

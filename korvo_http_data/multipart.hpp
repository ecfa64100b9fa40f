#pragma once

// The failure of a multipart body.

#include "korvo_http_primitives/response.hpp"

#include <string>
#include <utility>

namespace korvo_http_data::multipart {

/// A multipart body that cannot be read; its status is always 400 "Bad Request".
class MultipartFormatException : public korvo_http_primitives::response::HttpStatusException {
public:
    explicit MultipartFormatException(std::string message)
        : HttpStatusException(korvo_http_primitives::response::HttpStatus::BAD_REQUEST,
                              std::move(message)) {}
};

} // namespace korvo_http_data::multipart

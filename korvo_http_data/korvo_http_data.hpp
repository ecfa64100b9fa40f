#pragma once

// Body formats of the HTTP model: the JSON record reader and the multipart failure, under
// `korvo_http_data`.

#include "korvo_http_data/json.hpp"
#include "korvo_http_data/multipart.hpp"

namespace korvo_http_data {

using json::JsonDeserializationException;
using json::JsonMember;
using json::JsonRecord;
using json::member;
using json::readJsonBodyAs;
using json::readJsonRecord;
using multipart::MultipartFormatException;

} // namespace korvo_http_data

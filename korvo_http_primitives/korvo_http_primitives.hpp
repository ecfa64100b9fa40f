#pragma once

// The HTTP model: request and response records, statuses, the header multi-map, client
// addresses and the handler interface, all under `korvo_http_primitives`.

#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_primitives/multivalue_map.hpp"
#include "korvo_http_primitives/optional.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"

namespace korvo_http_primitives {

using address::ClientAddress;
using address::ClientAddressType;
using address::IPv4InternetAddress;
using address::IPv6InternetAddress;
using address::UnixSocketAddress;
using handler::HttpRequestHandler;
using multivalue_map::MultiValueMap;
using optional::Optional;
using request::HttpMethod;
using request::HttpVersion;
using request::parseQueryParameters;
using request::QueryParameter;
using request::ServerHttpRequest;
using response::ContentTypes;
using response::HttpStatus;
using response::HttpStatusException;
using response::ServerHttpResponse;
using response::StatusInfo;

} // namespace korvo_http_primitives

#pragma once

// The whole HTTP library in one header: the request and response model with the handler
// interface, the body readers, and the HTTP/1.1 server.
//
//     #include "korvo_http_starter/korvo_http_starter.hpp"
//     using namespace korvo_http_starter;
//
//     auto config = defaultConfig();
//     TaskPoolHttp1Transport transport(HttpRequestHandler::of(handle), config);
//     transport.start();

#include "korvo_http_data/json.hpp"
#include "korvo_http_data/multipart.hpp"
#include "korvo_http_primitives/address.hpp"
#include "korvo_http_primitives/handler.hpp"
#include "korvo_http_primitives/multivalue_map.hpp"
#include "korvo_http_primitives/optional.hpp"
#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"
#include "korvo_http_transport/helpers.hpp"
#include "korvo_http_transport/http1/task_pool.hpp"
#include "korvo_http_transport/http1/transport.hpp"
#include "korvo_http_transport/interfaces.hpp"
#include "korvo_http_transport/response_output_stream.hpp"

namespace korvo_http_starter {

using namespace korvo_http_primitives::address;
using namespace korvo_http_primitives::handler;
using namespace korvo_http_primitives::multivalue_map;
using namespace korvo_http_primitives::optional;
using namespace korvo_http_primitives::request;
using namespace korvo_http_primitives::response;
using namespace korvo_http_data::json;
using namespace korvo_http_data::multipart;
using namespace korvo_http_transport::interfaces;
using namespace korvo_http_transport::http1::transport;
using namespace korvo_http_transport::http1::task_pool;
using namespace korvo_http_transport::response_output_stream;

} // namespace korvo_http_starter

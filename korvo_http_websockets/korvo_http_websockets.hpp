#pragma once

// The WebSocket layer: the upgrade handshake as a request handler, frames, connections and
// the application's callbacks, all under `korvo_http_websockets`.

#include "korvo_http_websockets/components.hpp"
#include "korvo_http_websockets/connection.hpp"
#include "korvo_http_websockets/frame.hpp"
#include "korvo_http_websockets/handler.hpp"

namespace korvo_http_websockets {

using components::WebSocketBinaryMessage;
using components::WebSocketCloseMessage;
using components::WebSocketException;
using components::WebSocketMessageHandler;
using components::WebSocketTextMessage;
using connection::Uuid;
using connection::WebSocketConnection;
using frame::WebSocketCloseStatusCode;
using frame::WebSocketFrame;
using frame::WebSocketFrameOpcode;
using frame::WebSocketFrameView;
using handler::RequestVerificationResponse;
using handler::WebSocketRequestHandler;

} // namespace korvo_http_websockets

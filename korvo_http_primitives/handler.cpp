/*
 * Stores a plain function pointer in a `CallableHandler`, so functions and other callables are
 * invoked through the same `handle`.
 */
#include "korvo_http_primitives/handler.hpp"

namespace korvo_http_primitives::handler {

std::shared_ptr<HttpRequestHandler> HttpRequestHandler::of(void (*fn)(ServerHttpRequest&,
                                                                      ServerHttpResponse&)) {
    return std::make_shared<detail::CallableHandler<decltype(fn)>>(fn);
}

} // namespace korvo_http_primitives::handler

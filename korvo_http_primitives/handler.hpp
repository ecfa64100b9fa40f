#pragma once

// The one interface between the server and application code.
//
//     void hello(ServerHttpRequest&, ServerHttpResponse& response) {
//         response.writeBodyString("hello", "text/plain");
//     }
//     std::shared_ptr<HttpRequestHandler> handler = HttpRequestHandler::of(hello);

#include "korvo_http_primitives/request.hpp"
#include "korvo_http_primitives/response.hpp"

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvo_http_primitives::handler {

using request::ServerHttpRequest;
using response::ServerHttpResponse;

/// Answers requests: what `handle` leaves in the response (status, headers, what it wrote) is
/// the answer. An exception that escapes `handle` is logged by the server, and nothing more is
/// sent.
///
/// Thread safety: the server holds one handler for its whole life and calls `handle` from all
/// its worker threads at once, without a lock; an implementation guards whatever state it
/// shares. The request and response of one call belong to that call's thread.
class HttpRequestHandler {
public:
    virtual ~HttpRequestHandler() = default;

    virtual void handle(ServerHttpRequest& request, ServerHttpResponse& response) = 0;

    /// A new handler whose `handle` calls `fn` with the request and the response.
    static std::shared_ptr<HttpRequestHandler> of(void (*fn)(ServerHttpRequest&,
                                                             ServerHttpResponse&));

    /// A new handler that keeps a copy of `dg` and calls it with the request and the response.
    /// It is called from several threads at once, like any handler.
    template <typename Callable>
    requires std::invocable < std::decay_t<Callable>
    &, ServerHttpRequest&,
        ServerHttpResponse& > static std::shared_ptr<HttpRequestHandler> of(Callable&& dg);
};

namespace detail {

template <typename Callable>
class CallableHandler final : public HttpRequestHandler {
public:
    explicit CallableHandler(Callable callable)
        : callable(std::move(callable)) {}

    void handle(ServerHttpRequest& request, ServerHttpResponse& response) override {
        callable(request, response);
    }

private:
    Callable callable;
};

} // namespace detail

template <typename Callable>
requires std::invocable < std::decay_t<Callable>
&, ServerHttpRequest&,
    ServerHttpResponse& >
        std::shared_ptr<HttpRequestHandler> HttpRequestHandler::of(Callable&& dg) {
    return std::make_shared<detail::CallableHandler<std::decay_t<Callable>>>(
        std::forward<Callable>(dg));
}

} // namespace korvo_http_primitives::handler

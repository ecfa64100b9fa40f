/*
 * Checks that functions and lambdas alike can be wrapped as shared handlers which work on the
 * caller's own request and response. The tests call `handle` directly on objects built by hand,
 * without a server.
 */
#include "korvo_http_primitives/handler.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using korvo_http_primitives::handler::HttpRequestHandler;
using korvo_http_primitives::request::ServerHttpRequest;
using korvo_http_primitives::response::HttpStatus;
using korvo_http_primitives::response::ServerHttpResponse;

void answerBadRequest(ServerHttpRequest& request, ServerHttpResponse& response) {
    response.status = HttpStatus::BAD_REQUEST;
    response.headers.add("X-Method", request.method);
}

TEST(HandlerTest, OfWrapsAPlainFunction) {
    std::shared_ptr<HttpRequestHandler> first = HttpRequestHandler::of(answerBadRequest);
    // The name and its address give the same function pointer, yet each call must create a handler
    // of its own.
    std::shared_ptr<HttpRequestHandler> second = HttpRequestHandler::of(&answerBadRequest);
    EXPECT_NE(first, second);
    for (const auto& handler : {first, second}) {
        ServerHttpRequest request{.method = "POST"};
        // No output stream is set, which is enough here because the handler touches only status
        // and headers.
        ServerHttpResponse response;
        handler->handle(request, response);
        EXPECT_EQ(response.status, HttpStatus::BAD_REQUEST);
        EXPECT_EQ(response.headers["X-Method"], "POST");
    }
}

TEST(HandlerTest, OfWrapsACallableWithContext) {
    int calls = 0;
    std::string seenUrl;
    // The captures are references, so both locals must outlive the handler, and calls through the
    // wrapper show up in them.
    auto handler = HttpRequestHandler::of([&](ServerHttpRequest& request, ServerHttpResponse&) {
        ++calls;
        seenUrl = request.url;
    });
    auto captureless = HttpRequestHandler::of([](ServerHttpRequest&, ServerHttpResponse& response) {
        response.status = HttpStatus::CONTINUE;
    });

    ServerHttpRequest request{.url = "/x?y"};
    ServerHttpResponse response;
    handler->handle(request, response);
    handler->handle(request, response);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seenUrl, "/x?y");
    // The first handler left the response alone, so the default status must still stand before the
    // next one changes it.
    EXPECT_EQ(response.status, HttpStatus::OK);

    captureless->handle(request, response);
    EXPECT_EQ(response.status, HttpStatus::CONTINUE);
}

} // namespace

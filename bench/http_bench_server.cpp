// The server side of the load benchmark: the HTTP/1.1 transport with its default five
// workers, answering every request with 200 and the bytes of one file as a text/plain body.
//
//   http_bench_server PORT BODY_FILE
//
// Runs until it is killed.

#include "korvo_http_starter/korvo_http_starter.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    using namespace korvo_http_starter;
    std::uint16_t port = 0;
    std::string_view portText = argc == 3 ? argv[1] : "";
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (argc != 3 || error != std::errc() || end != portText.data() + portText.size()) {
        std::fprintf(stderr, "usage: http_bench_server PORT BODY_FILE\n");
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "http_bench_server: cannot read %s\n", argv[2]);
        return 2;
    }
    auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(file),
                                                    std::istreambuf_iterator<char>());

    auto handler = HttpRequestHandler::of([body](ServerHttpRequest&, ServerHttpResponse& response) {
        response.writeBodyString(*body, "text/plain");
    });
    auto config = defaultConfig();
    config.port = port;
    TaskPoolHttp1Transport transport(handler, config);
    transport.start();
}

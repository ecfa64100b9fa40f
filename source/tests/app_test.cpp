#include "source/app.hpp"

#include "korvo_http_transport/tests/test_server.hpp"
#include "source/tests/nested_file.hpp"
#include "source/tests/temporary_directory.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace app {
namespace {

namespace fs = std::filesystem;
using korvo_http_transport::testing::Client;
using korvo_http_transport::testing::LogCapture;
using korvo_http_transport::testing::TestServer;

// The service's handler behind a real server, on a worker thread of the server's own pool,
// in a fresh working directory that holds "data".
class AppTest : public test_support::InTemporaryDirectory {
protected:
    void SetUp() override {
        InTemporaryDirectory::SetUp();
        fs::create_directory("data");
    }

    static std::string get(std::uint16_t port, const std::string& party) {
        return Client::exchange(port, "GET /?party=" + party + " HTTP/1.1\r\n\r\n");
    }
    static std::string post(std::uint16_t port, const std::string& party) {
        std::string body = R"({"partyName": ")" + party + R"(", "name": "n", "comment": "c"})";
        return Client::exchange(port, "POST / HTTP/1.1\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    AppHandler handler;
};

// A hand-edited file nested 100,000 levels deep, which once overflowed a worker's stack and
// ended the process, costs its own request like any other broken file: no response, the
// failure logged, the file as it was; the server goes on serving.
TEST_F(AppTest, DeeplyNestedFilesAreRefusedLikeBrokenOnes) {
    constexpr std::size_t DEEP = 100000;
    const std::string arrays = test_support::nested(DEEP, "[", "", "]");
    const std::string objects = test_support::nested(DEEP, R"({"a": )", "1", "}");
    const std::string files[] = {
        R"({"entries": [)" + arrays + "]}",
        R"({"entries": [)" + objects + "]}",
        R"({"entries": [], "other": )" + arrays + "}",
        R"({"other": )" + objects + R"(, "entries": []})",
    };
    LogCapture logs;
    TestServer server([this](ServerHttpRequest& request, ServerHttpResponse& response) {
        handler.handle(request, response);
    });
    writeFile("data/fine.json", R"({"entries": []})");
    for (const auto& file : files) {
        SCOPED_TRACE(file.substr(0, 40));
        writeFile("data/deep.json", file);
        logs.clear();
        EXPECT_EQ(get(server.port(), "deep"), "");
        EXPECT_EQ(post(server.port(), "deep"), "");
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "ERROR Exception thrown while handling request.",
                                    "INFO Adding entry",
                                    "ERROR Exception thrown while handling request.",
                                }));
        EXPECT_EQ(contentOf("data/deep.json"), file);
        EXPECT_EQ(get(server.port(), "fine"),
                  "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
                  "Access-Control-Allow-Methods: *\r\nAccess-Control-Allow-Origin: *\r\n"
                  "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n[]");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("data")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deep.json", "fine.json"}));
}

} // namespace
} // namespace app

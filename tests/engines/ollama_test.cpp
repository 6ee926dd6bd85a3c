// Reaching the local Ollama server: any reply counts, a closed port does not.
#include "engines/ollama.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace qir::ollama {
namespace {

TEST(Ollama, AnyHttpReplyCountsAsRunningAndAClosedPortDoesNot) {
    httplib::Server server;
    server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
    EXPECT_TRUE(answers(url, std::chrono::seconds(2)));
    server.stop();
    serving.join();
    EXPECT_FALSE(answers(url, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace qir::ollama

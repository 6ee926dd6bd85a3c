// The local gateway's rules as plain functions: reading a request head, the checks made
// before any body byte, the reply's bytes, and the JSON-RPC methods on a message body.
#include "engines/cli/mcp_host.hpp"

#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_catalog.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"
#include "tools/gateway_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::mcp_host {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string TOKEN(64, 'a');

TEST(GatewayHead, ContentLengthByTheGatewaysOwnRule) {
    struct Case {
        std::string value;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"12", 12}, {"+12", 12}, {"0", 0}, {"", 0}, {"+", 0}, {"-1", 0}, {"abc", 0}, {"12a", 0}, {" 12", 0}, {"++1", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"8388609", 8388609},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << "'" << c.value << "'";
}

TEST(GatewayHead, BearerHostAndPeerRules) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer  abc  "), "abc");
    EXPECT_EQ(bearer_token("BEARER abc"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer"), std::nullopt) << "not longer than 6 characters";
    EXPECT_EQ(bearer_token("Bearer  "), "") << "an empty token, which matches none";
    EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
    for (std::string_view ok : {"localhost:1234", "127.0.0.1", "[::1]:8080", "localhost"}) EXPECT_TRUE(host_allowed(ok)) << ok;
    // The port is cut at the last ":", so a bare [::1] keeps too little of itself.
    for (std::string_view bad : {"LOCALHOST:1", "example.com", "::1", "[::1]", "127.0.0.2", "localhost.evil.com:80", ""}) EXPECT_FALSE(host_allowed(bad)) << bad;
    for (std::string_view ok : {"127.0.0.1", "127.0.0.2", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopback_peer(ok)) << ok;
    for (std::string_view bad : {"10.0.0.1", "192.168.1.127", "::2", "fe80::1"}) EXPECT_FALSE(loopback_peer(bad)) << bad;
    for (std::uint16_t port : {8000, 8500, 8999}) EXPECT_TRUE(is_refused_port(port));
    for (std::uint16_t port : {7999, 9000, 443}) EXPECT_FALSE(is_refused_port(port));
}

TEST(GatewayHead, HeadersAreReadLineByLineAndTheLastRepeatWins) {
    GatewayRequest request = parse_gateway_head(
        "POST  /mcp/x?y=1   HTTP/1.1\r\nHost: localhost:9\r\n Content-Length : +7\r\nAuthorization: Bearer one\r\n"
        "no colon here\r\nAUTHORIZATION: bearer two\r\nMcp-Session-Id: s\r\n\r\n");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mcp/x?y=1");
    EXPECT_EQ(request.content_length, 7u);
    EXPECT_EQ(request.bearer, "two");
    EXPECT_EQ(request.host, "localhost:9");
    GatewayRequest empty = parse_gateway_head("\r\n\r\n");
    EXPECT_EQ(empty.method, "");
    EXPECT_EQ(empty.path, "");
    EXPECT_EQ(empty.host, std::nullopt);
    EXPECT_EQ(parse_gateway_head("GET / HTTP/1.1\r\nAuthorization: Bearer x\r\nAuthorization: Token y\r\n\r\n").bearer, std::nullopt)
        << "a later header replaces the earlier one";
}

TEST(GatewayChecks, HostTokenPathMethodInThatOrder) {
    auto request = [](std::string method, std::string path, std::optional<std::string> bearer, std::optional<std::string> host = std::nullopt) {
        GatewayRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.bearer = std::move(bearer);
        r.host = std::move(host);
        return r;
    };
    struct Case {
        std::string name;
        GatewayRequest request;
        std::optional<std::string> status;  // none: served
    };
    const std::string path_token = "/mcp/" + TOKEN;
    const Case cases[] = {
        {"bearer to /mcp", request("POST", "/mcp", TOKEN), std::nullopt},
        {"path token and a query", request("POST", path_token + "?a=b", std::nullopt), std::nullopt},
        {"path token and a further segment", request("POST", path_token + "/x", std::nullopt), "401 Unauthorized"},
        {"bearer and a further segment", request("POST", "/mcp/anything", TOKEN), std::nullopt},
        {"no token at all", request("POST", "/mcp", std::nullopt), "401 Unauthorized"},
        {"a shorter token", request("POST", "/mcp", TOKEN.substr(1)), "401 Unauthorized"},
        {"a token one byte off", request("POST", "/mcp", std::string(63, 'a') + "b"), "401 Unauthorized"},
        {"an empty path token", request("POST", "/mcp/", std::nullopt), "401 Unauthorized"},
        {"another path with the token", request("POST", "/other", TOKEN), "404 Not Found"},
        {"another path without", request("POST", "/other", std::nullopt), "401 Unauthorized"},
        {"/mcpx", request("POST", "/mcpx", TOKEN), "404 Not Found"},
        {"GET", request("GET", path_token, std::nullopt), "405 Method Not Allowed"},
        {"OPTIONS", request("OPTIONS", "/mcp", TOKEN), "405 Method Not Allowed"},
        {"DELETE", request("DELETE", path_token, std::nullopt), "200 OK"},
        {"a bad host before the token", request("POST", "/mcp", std::nullopt, "example.com"), "403 Forbidden"},
        {"a good host", request("POST", "/mcp", TOKEN, "[::1]:5"), std::nullopt},
    };
    for (const Case& c : cases) {
        auto reply = check_gateway_request(c.request, TOKEN);
        if (!c.status) {
            EXPECT_EQ(reply, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, *c.status) << c.name;
        EXPECT_EQ(reply->session_id, std::nullopt) << c.name;
    }
    EXPECT_EQ(check_gateway_request(request("GET", "/mcp", TOKEN), TOKEN)->body, R"({"error":"POST only"})");
    EXPECT_EQ(check_gateway_request(request("DELETE", "/mcp", TOKEN), TOKEN)->body, "{}");
}

TEST(GatewayReplyText, ByteForByte) {
    EXPECT_EQ(http_reply_text({"401 Unauthorized", R"({"error":"unauthorized"})", std::nullopt}),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
              R"({"error":"unauthorized"})");
    EXPECT_EQ(http_reply_text({"200 OK", "{}", "s-1"}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nMcp-Session-Id: s-1\r\nConnection: close\r\n\r\n{}");
}

class GatewayMethods : public ::testing::Test {
protected:
    void SetUp() override { app.state().manage(std::make_shared<mcp::McpState>()); }
    json call(const json& message) {
        GatewayReply reply = serve_gateway_message(app, message.dump());
        EXPECT_EQ(reply.status, "200 OK") << message;
        return json::parse(reply.body);
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(GatewayMethods, NotificationsBatchesAndParseErrors) {
    for (std::string_view body : {"[1,2]", "5", R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})"}) {
        GatewayReply reply = serve_gateway_message(app, body);
        EXPECT_EQ(reply.status, "202 Accepted") << body;
        EXPECT_EQ(reply.body, "{}") << body;
    }
    GatewayReply empty = serve_gateway_message(app, "");
    EXPECT_EQ(empty.status, "200 OK");
    json parsed = json::parse(empty.body);
    EXPECT_EQ(parsed["id"], nullptr);
    EXPECT_EQ(parsed["error"]["code"], -32700);
    EXPECT_THAT(parsed["error"]["message"].get<std::string>(), ::testing::StartsWith("parse error: "));
    EXPECT_EQ(json::parse(serve_gateway_message(app, std::string(600, '[')).body)["error"]["code"], -32700) << "too deep";

    EXPECT_EQ(call({{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "ping"}}), (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", json::object()}}));
    EXPECT_EQ(call({{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "resources/list"}}),
              (json{{"jsonrpc", "2.0"}, {"id", "x"}, {"error", {{"code", -32601}, {"message", "method not found: resources/list"}}}}));
}

TEST_F(GatewayMethods, InitializeAnswersAFreshSessionIdEachTime) {
    json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2099-01-01"}}}};
    GatewayReply first = serve_gateway_message(app, message.dump());
    GatewayReply second = serve_gateway_message(app, message.dump());
    ASSERT_TRUE(first.session_id && second.session_id);
    EXPECT_NE(*first.session_id, *second.session_id);
    EXPECT_THAT(*first.session_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(json::parse(first.body)["result"],
              (json{{"protocolVersion", "2024-11-05"}, {"capabilities", {{"tools", json::object()}}}, {"serverInfo", {{"name", "qir-gateway"}, {"version", "1.1.46"}}}}));
    EXPECT_EQ(serve_gateway_message(app, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").session_id, std::nullopt);
}

TEST_F(GatewayMethods, ToolsListTheTableTheCatalogedCoreIntegrationAndTheMetaTools) {
    mcp_catalog::record_server_tools(app, "web-search", {ToolDefinition{"search_web", "Searches", std::make_shared<const json>(json{{"type", "object"}})}});
    mcp_catalog::record_server_tools(app, "other", {ToolDefinition{"hidden_tool", "", std::make_shared<const json>(json::object())}});
    test::LogCapture log;
    json tools = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["result"]["tools"];
    std::vector<std::string> names;
    for (const json& tool : tools) names.push_back(tool["name"]);
    std::vector<std::string> want;
    for (const ToolDefinition& tool : gateway_table_tools(false)) want.push_back(tool.name);
    want.insert(want.end(), {"search_web", "qir_find_tools", "qir_run_tool", "qir_read_tool"});
    EXPECT_EQ(names, want);
    EXPECT_EQ(names.front(), "torvan_read");
    for (const std::string& name : names) EXPECT_FALSE(name.starts_with("kestrum_")) << "no pipeline tools while they are not offered";
    EXPECT_EQ(tools[0]["annotations"], (json{{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", true}}));
    const std::string warning = "[mcp-host] core integration 'system-automation' has no catalog entry";
    EXPECT_THAT(log.text(), HasSubstr(warning));
    EXPECT_EQ(log.text().find(warning), log.text().rfind(warning)) << "once per request";

    std::vector<std::string> with_pipeline;
    for (const ToolDefinition& tool : gateway_table_tools(true)) with_pipeline.push_back(tool.name);
    EXPECT_EQ(with_pipeline.size(), gateway_tools::table().size());
}

TEST_F(GatewayMethods, CallsThatEndBeforeAnyToolRuns) {
    auto result = [&](json params) {
        json message = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}};
        if (!params.is_null()) message["params"] = std::move(params);
        return call(message)["result"];
    };
    EXPECT_EQ(result(nullptr), (json{{"content", {{{"type", "text"}, {"text", "Tool '' is not available to this engine. Call qir_find_tools to see what is."}}}},
                                     {"isError", true}}));
    EXPECT_EQ(result({{"name", "no_such_tool"}})["content"][0]["text"],
              "Tool 'no_such_tool' is not available to this engine. Call qir_find_tools to see what is.");
    json refused = result({{"name", "qir_run_tool"}, {"arguments", {{"arguments", 5}}}});
    EXPECT_TRUE(refused["isError"]);
    json found = result({{"name", "qir_find_tools"}, {"arguments", {{"query", "anything"}}}});
    EXPECT_FALSE(found["isError"]);
    EXPECT_THAT(found["content"][0]["text"].get<std::string>(), HasSubstr("QIR's tool catalog is still empty"));
}

}  // namespace
}  // namespace qir::mcp_host

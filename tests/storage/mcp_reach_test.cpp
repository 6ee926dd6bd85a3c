#include "storage/mcp_reach.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::mcp_reach {
namespace {

using nlohmann::json;

TEST(McpReach, DescribesWhatTheServerReaches) {
    struct Case {
        const char* name;
        json server;
        std::string sentence;
    };
    const Case cases[] = {
        {"local server, bare command",
         {{"id", "fs"}, {"transport", "stdio"}, {"command", "npx"}},
         "start the MCP server 'fs': npx"},
        {"local server with arguments needing quotes",
         {{"id", "fs"}, {"transport", "stdio"}, {"command", "npx"}, {"args", {"-y", "my server", "", R"(a"b\c)"}}},
         R"(start the MCP server 'fs': npx -y "my server" "" "a\"b\\c")"},
        {"remote server: the url is shown unquoted, its credentials masked",
         {{"id", "remote"}, {"transport", "http"}, {"url", "https://user:pw@example.com/mcp?q=a b"}},
         "connect the MCP server 'remote' to https://***@example.com/mcp?q=a b"},
        {"remote server without credentials: the url as it is",
         {{"id", "remote"}, {"transport", "http"}, {"url", "https://example.com/mcp"}},
         "connect the MCP server 'remote' to https://example.com/mcp"},
        {"environment in byte order, secrets hidden, values quoted",
         {{"id", "db"}, {"transport", "stdio"}, {"command", "db-mcp"},
          {"envVars", {{"Db_Password", "x"}, {"MODE", "read only"}, {"API_KEY", "k"}, {"EMPTY", ""}, {"my_token", "t"}}}},
         R"(start the MCP server 'db': db-mcp with API_KEY=(hidden), Db_Password=(hidden), EMPTY="", MODE="read only", my_token=(hidden))"},
        {"names that only contain a secret word are shown",
         {{"id", "x"}, {"transport", "stdio"}, {"command", "c"},
          {"envVars", {{"TOKENS", "1"}, {"PASSWORDLESS", "2"}, {"APIKEY", "3"}, {"KEYS", "4"}, {"TOKEN", "5"}, {"_KEY", "6"}}}},
         "start the MCP server 'x': c with APIKEY=3, KEYS=4, PASSWORDLESS=2, TOKEN=(hidden), TOKENS=1, _KEY=(hidden)"},
        {"saved secrets sorted and listed once",
         {{"id", "gh"}, {"transport", "sse"}, {"url", "https://api.example.com"}, {"secureKeys", {"Z_TOKEN", "A_KEY", "Z_TOKEN"}}},
         "connect the MCP server 'gh' to https://api.example.com, and give it your saved A_KEY, Z_TOKEN"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_mcp_reach(c.server), c.sentence) << c.name;
}

TEST(McpReach, MasksCredentialsInsideEnvironmentUrls) {
    struct Case {
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"postgres://admin:s3cr%40t@db.local:5432/app", "postgres://***@db.local:5432/app"},
        {"https://user:@host/x", "https://***@host/x"},            // user and an empty password
        {"https://user@host", "https://***@host"},                 // user only
        {"https://:pw@host", "https://:pw@host"},                  // empty user name: not masked
        {"https://us er:pw@host", "\"https://us er:pw@host\""},   // a space: not masked, and quoted
        {"https://a:b@c@host", "https://a:b@c@host"},            // a second at sign: not masked
        {"https://host/path@x", "https://host/path@x"},           // an at sign in the path is not userinfo
        {"a://u:p@h b://v:q@i/x", "\"a://***@h b://***@i/x\""},    // every scheme is scanned
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        json server{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"envVars", {{"URL", c.value}}}};
        EXPECT_EQ(describe_mcp_reach(server), std::string("start the MCP server 's': c with URL=") + c.shown) << c.value;
    }
}

// The sentence may go to the phone: a key a hosted service put in the path or the query of its
// address is masked, and the rest of the address stays readable.
TEST(McpReach, MasksKeysInTheAddressPathAndQuery) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://mcp.example.com/sse?api_key=sk1234secret", "https://mcp.example.com/sse?api_key=***"},
        {"https://mcp.example.com/mcp?token=abc&region=eu", "https://mcp.example.com/mcp?token=***&region=eu"},
        {"https://h/x?Access-Token=t1&X-Amz-Signature=f00d&sig=s&auth=a&code=c",
         "https://h/x?Access-Token=***&X-Amz-Signature=***&sig=***&auth=***&code=***"},
        {"https://h/x?q=7f3c9a1b2e8d4f60a9b1c3d5e7f90123", "https://h/x?q=***"},  // a key-like value, whatever its name
        {"https://mcp.zapier.example/api/mcp/s/N2Y3YzlhMWItMmU4ZC00ZjYwLWE5YjE/mcp", "https://mcp.zapier.example/api/mcp/s/***/mcp"},
        {"https://u:p@h/k/0123456789abcdefghijKLMNOP?key=1#part", "https://***@h/k/***?key=***#part"},
        {"https://h/v1/2024-01-15/sse?region=eu&page=2", "https://h/v1/2024-01-15/sse?region=eu&page=2"},  // nothing key-like
        {"https://h/a-rather-long-path-segment-of-words", "https://h/a-rather-long-path-segment-of-words"},  // letters alone
        {"https://h/mcp?flag", "https://h/mcp?flag"},
    };
    for (const Case& c : cases) {
        json server{{"id", "remote"}, {"transport", "http"}, {"url", c.url}};
        EXPECT_EQ(describe_mcp_reach(server), std::string("connect the MCP server 'remote' to ") + c.shown) << c.url;
    }
    json env_server{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"envVars", {{"URL", "https://h/x?apikey=k9"}}}};
    EXPECT_EQ(describe_mcp_reach(env_server), "start the MCP server 's': c with URL=https://h/x?apikey=***") << "addresses in the environment too";
}

TEST(McpReach, NothingForAnEntryThatIsNotAnObject) {
    EXPECT_EQ(describe_mcp_reach(json::array()), std::nullopt);
    EXPECT_EQ(describe_mcp_reach(json("fs")), std::nullopt);
}

}  // namespace
}  // namespace qir::mcp_reach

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

TEST(McpReach, NothingForAnEntryThatIsNotAnObject) {
    EXPECT_EQ(describe_mcp_reach(json::array()), std::nullopt);
    EXPECT_EQ(describe_mcp_reach(json("fs")), std::nullopt);
}

}  // namespace
}  // namespace qir::mcp_reach

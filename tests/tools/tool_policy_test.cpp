// Which tool names count as the application's own.
#include "tools/tool_policy.hpp"

#include <gtest/gtest.h>

namespace qir::tool_policy {
namespace {

TEST(ToolPolicy, BuiltInToolsAreTheQirPrefixAndTheGatewayTableRows) {
    struct Case {
        const char* name;
        bool builtin;
    };
    const Case cases[] = {
        {"qir_read_file", true},   {"qir_", true},          {"qir", false},          {"QIR_read_file", false},
        {"torvan_read", true},     {"Torvan_read", false},  {"torvan_read ", false}, {"kestrum_done", true},
        {"kestrum_status", true},  {"kestrum_statu", false}, {"ableton_install_producer_pal", true},
        {"ui_query", false},       {"open_url", false},     {"get_clipboard", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_builtin_tool(c.name), c.builtin) << '"' << c.name << '"';
}

}  // namespace
}  // namespace qir::tool_policy

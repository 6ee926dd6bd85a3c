// The consent manifest and the check at run time as pure functions: how each action is
// described, the argument reader, shortening, the owner prompt and every reason the check
// can give.
#include "workflows/automation_consent.hpp"

#include "workflows/automations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::automation_consent {
namespace {

using nlohmann::json;

// A live server offering a changing tool and a read, fixed launch.
ServerSnapshot memory_servers() {
    return {{"memory", ConsentServer{"Memory", "fp-1", {"create_entities", "read_graph"}, {"create_entities"}, std::nullopt}},
            {"npx-memory", ConsentServer{"", "fp-2", {"create_entities"}, {"create_entities"}, "it is started through npx, so ..."}}};
}

automations::AutomationAction mcp(json config) { return {"mcp_tool", std::move(config)}; }

TEST(ConsentManifest, EachActionIsDescribedWithItsRunMode) {
    const auto servers = memory_servers();
    struct Case {
        automations::AutomationAction action;
        RunMode mode;
        std::string summary;
        std::vector<std::string> details;  // empty: not compared
    } cases[] = {
        {mcp({{"server_id", "memory"}, {"tool", "create_entities"}, {"args", {{"b", 2.0}, {"a", "é"}}}}), RunMode::Consented,
         "Changes something with create_entities on Memory (memory). Runs without asking, exactly as listed here. Any other tool, "
         "argument or server, or a change to this server, asks you first.",
         {"Server: Memory (memory)", "Tool: create_entities", "Sends a = \"é\"", "Sends b = 2.0"}},
        {mcp({{"server_id", "memory"}, {"tool", "read_graph"}, {"args", "  "}}), RunMode::RunsAsConfigured,
         "Reads with read_graph on Memory (memory). Changes nothing, so it runs without asking.",
         {"Server: Memory (memory)", "Tool: read_graph", "Sends no arguments"}},
        {mcp({{"server_id", "npx-memory"}, {"tool", "create_entities"}}), RunMode::AsksEveryRun,
         "Changes something with create_entities on npx-memory. Asks you every run: it is started through npx, so ....", {}},
        {mcp({{"server_id", "gone"}, {"tool", "qir_write_file"}}), RunMode::AsksEveryRun,
         "Changes something with qir_write_file on gone. gone is not connected, so it can't be approved in advance: it asks you "
         "every run until you approve it again while the server is connected.", {}},
        {mcp({{"server_id", "gone"}, {"tool", "read_graph"}}), RunMode::RunsAsConfigured,
         "Reads with read_graph on gone. Changes nothing, so it runs without asking.", {}},
        {mcp({{"server_id", "memory"}, {"tool", "kestrum_ship"}}), RunMode::AsksEveryRun,
         "Changes something with kestrum_ship on Memory (memory). Asks you every run: it is a kestrum action that always asks.",
         {"Server: Memory (memory)", "Tool: kestrum_ship", "Sends no arguments",
          "Memory (memory) does not offer kestrum_ship right now, so this action will fail."}},
        {mcp({{"server_id", "memory"}, {"tool", "qir_screenshot"}}), RunMode::AsksEveryRun,
         "Reads your screen with qir_screenshot on Memory (memory). Asks you every run: it always shows a card.", {}},
        {mcp({{"server_id", "memory"}, {"tool", "has space"}}), RunMode::Invalid,
         "The MCP server id or tool name may only use letters, digits, '.', '_' and '-'.", {"This action will fail until it is fixed."}},
        {mcp({{"server_id", std::string(97, 'a')}, {"tool", "t"}}), RunMode::Invalid,
         "The MCP server id or tool name may only use letters, digits, '.', '_' and '-'.", {}},
        {mcp({{"server_id", "memory"}, {"tool", std::string(129, 't')}}), RunMode::Invalid,
         "The MCP server id or tool name may only use letters, digits, '.', '_' and '-'.", {}},
        {mcp({{"server_id", "memory"}, {"tool", "t"}, {"args", "[1]"}}), RunMode::Invalid,
         "t on memory: The MCP tool arguments must be a JSON object, like {\"channel\": \"#general\"}.", {}},
        {mcp({{"tool", "t"}}), RunMode::Invalid, "MCP tool action without a server or a tool name", {}},
        {{"webhook", {{"url", "http://h/x"}, {"method", "get"}}}, RunMode::RunsAsConfigured, "Calls the webhook http://h/x",
         {"get http://h/x", "Body: {}"}},
        {{"webhook", {{"url", "http://h/x"}, {"method", "GET"}}}, RunMode::RunsAsConfigured, "Calls the webhook http://h/x",
         {"GET http://h/x"}},
        {{"webhook", json::object()}, RunMode::Invalid, "Calls a webhook, but no URL is set", {}},
        {{"email", {{"to", "a@b.c"}}}, RunMode::RunsAsConfigured, "Sends an email to a@b.c", {"Subject: ", "Template: custom"}},
        {{"email", json::array()}, RunMode::Invalid, "Sends an email, but no recipient is set", {}},
        {{"report", nullptr}, RunMode::RunsAsConfigured, "Generates the weekly_summary report (dashboard)", {}},
        {{"notification", {{"title", "a\nb"}}}, RunMode::RunsAsConfigured, "Shows a notification on this computer: \"a b\"", {}},
        {{"Webhook", nullptr}, RunMode::Invalid, "Unknown action type \"Webhook\": it will fail", {}},
        {{"ai_task", {{"prompt", std::string(401, 'p')}}}, RunMode::AsksEveryRun,
         "Runs an AI task. The AI chooses its tools while it runs, so every tool that changes something asks you first; "
         "unanswered, it is not done and the run stops after 5 minutes.",
         {"Prompt: " + std::string(400, 'p') + "…", "May call on memory: create_entities", "May call on npx-memory: create_entities",
          "May call QIR's built-in tools that change things (write files, run commands, start background tasks)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.type + " " + c.action.config.dump());
        auto entry = describe_action(3, c.action, servers);
        EXPECT_EQ(entry.index, 3u);
        EXPECT_EQ(entry.action_type, c.action.type);
        EXPECT_EQ(run_mode_name(entry.run_mode), run_mode_name(c.mode));
        EXPECT_EQ(entry.summary, c.summary);
        if (!c.details.empty()) { EXPECT_EQ(entry.details, c.details); }
        EXPECT_EQ(entry.mcp.has_value(), c.action.type == "mcp_tool" && c.mode != RunMode::Invalid);
    }
    auto consented = describe_action(0, cases[0].action, servers);
    ASSERT_TRUE(consented.mcp);
    EXPECT_EQ(consented.mcp->server_fingerprint, "fp-1");
    EXPECT_TRUE(consented.mcp->mutating);
    EXPECT_EQ(describe_action(0, cases[2].action, servers).mcp->server_fingerprint, std::nullopt);
}

TEST(ConsentManifest, TheStoredFormReadsBackToTheSameHash) {
    automations::Automation a;
    a.id = "id-7";
    a.name = "Nightly";
    a.actions = {mcp({{"server_id", "memory"}, {"tool", "create_entities"}}), {"webhook", json::object()}};
    auto manifest = build_manifest(a, memory_servers());
    auto text = manifest_json(manifest);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"automation_id":"id-7","automation_name":"Nightly","definition_hash":")")) << text;
    EXPECT_EQ(text.find(R"("mcp":null)"), std::string::npos) << "an entry without a target leaves the key out";
    EXPECT_EQ(canonical_sha256(json::parse(text)), manifest_hash(manifest));
    auto read = manifest_from_value(json::parse(text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(manifest_json(*read), text);
    EXPECT_TRUE(build_manifest(automations::Automation{}, {}).entries.empty());
}

TEST(ConsentManifest, ArgumentsShorteningAndAlwaysAsking) {
    struct Args {
        json config;
        std::string outcome;  // the object's text, or the error
    } args[] = {
        {json::array(), "{}"},
        {{{"args", nullptr}}, "{}"},
        {{{"args", {{"k", 1}}}}, R"({"k":1})"},
        {{{"args", "\u3000 "}}, "{}"},
        {{{"args", R"({"k":"v"})"}}, R"({"k":"v"})"},
        {{{"args", 5}}, "The MCP tool arguments must be a JSON object, like {\"channel\": \"#general\"}."},
        {{{"args", json::array()}}, "The MCP tool arguments must be a JSON object, like {\"channel\": \"#general\"}."},
        {{{"args", "[1]"}}, "The MCP tool arguments must be a JSON object, like {\"channel\": \"#general\"}."},
    };
    for (const auto& c : args) {
        auto read = mcp_arguments(c.config);
        EXPECT_EQ(read ? read->dump() : read.error(), c.outcome) << c.config.dump();
    }
    auto broken = mcp_arguments({{"args", "{nope"}});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("The MCP tool arguments are not valid JSON (")) << broken.error();

    EXPECT_EQ(shorten("a\nb", 10), "a b");
    EXPECT_EQ(shorten("a\r\nb", 3), "a  …");
    EXPECT_EQ(shorten("ééé", 3), "ééé");
    EXPECT_EQ(shorten("éééé", 3), "ééé…");

    EXPECT_EQ(always_asks_reason("kestrum_ship"), "it is a kestrum action that always asks");
    EXPECT_EQ(always_asks_reason("qir_background_task"), "it starts AI work, which always asks in an automation");
    EXPECT_EQ(always_asks_reason("submit_sitemap"), "it needs your password each time it runs");
    EXPECT_EQ(always_asks_reason("get_clipboard").has_value(), true);
    EXPECT_EQ(always_asks_reason("create_entities"), std::nullopt);
}

TEST(ConsentManifest, TheOwnerPromptSpellsOutWhatRunsUnasked) {
    ManifestEntry consented{0, "mcp_tool", RunMode::Consented, "", {}, McpTarget{"memory", "create_entities", {{"b", 1}, {"a", "x"}}, true, "fp"}};
    ManifestEntry asks{1, "mcp_tool", RunMode::AsksEveryRun, "", {}, McpTarget{"memory", "delete_entities", json::object(), true, {}}};
    auto prompt = owner_prompt_text("Nightly notes", {consented, asks, consented});
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(*prompt, R"(let the automation "Nightly notes" run on its own, without asking: create_entities on memory with {"a":"x","b":1}; )"
                       R"(create_entities on memory with {"a":"x","b":1})");

    const std::string bad_name = "Not saved: give the automation a short plain name (up to 80 characters, no quotation marks) so the "
                                 "password prompt can show it.";
    EXPECT_TRUE(owner_prompt_text(std::string(80, 'n'), {consented}));
    for (std::string name : {std::string(81, 'n'), std::string("say \u201Chi\u201D"), std::string("a\"b"), std::string("  "),
                             std::string("bell\a")})
        EXPECT_EQ(owner_prompt_text(name, {consented}).error(), bad_name) << name;
    ManifestEntry long_args = consented;
    long_args.mcp->arguments = {{"text", std::string(700, 'x')}};
    EXPECT_EQ(owner_prompt_text("n", {long_args}).error(),
              "Not saved: what this automation would run on its own is too long to show in full in the password prompt. Shorten its "
              "arguments or split it into separate automations.");
    ManifestEntry hidden = consented;
    hidden.mcp->arguments = {{"text", "a\u200Bb"}};
    EXPECT_EQ(owner_prompt_text("n", {hidden}).error(),
              "Not saved: a tool, server or argument can't be shown plainly in the password prompt.");
}

// ---- the check at run time ----

constexpr const char* DEFINITION = "def-hash";

Manifest approved_manifest() {
    Manifest m;
    m.automation_id = "a-1";
    m.automation_name = "n";
    m.definition_hash = DEFINITION;
    m.entries.push_back({0, "mcp_tool", RunMode::Consented, "s", {}, McpTarget{"memory", "create_entities", {{"n", 2}}, true, "fp-1"}});
    m.entries.push_back({1, "webhook", RunMode::RunsAsConfigured, "s", {}, std::nullopt});
    return m;
}

ConsentRow row_of(const Manifest& m) { return {manifest_json(m), manifest_hash(m), "2026-01-01T00:00:00+00:00", std::nullopt}; }

// The same manifest text with the hash made to match, so a later step is reached.
ConsentRow row_of_value(const json& value) { return {value.dump(), canonical_sha256(value), "t", std::nullopt}; }

TEST(ConsentCheck, EveryReasonInItsOrder) {
    const json arguments = {{"n", 2}};
    auto changed = [](auto&& edit) {
        auto m = approved_manifest();
        edit(m);
        return std::optional(row_of(m));
    };
    auto value_row = [](auto&& edit) {
        auto value = json::parse(manifest_json(approved_manifest()));
        edit(value);
        return std::optional(row_of_value(value));
    };
    struct Case {
        const char* what;
        std::optional<ConsentRow> row;
        std::size_t index = 0;
        std::string server = "memory";
        std::string tool = "create_entities";
        json args;
        std::optional<std::string> fingerprint = "fp-1";
        std::optional<std::string> reason;
    };
    auto revoked = row_of(approved_manifest());
    revoked.revoked_at = "2026-02-01T00:00:00+00:00";
    auto edited = row_of(approved_manifest());
    edited.manifest_json.insert(1, " ");  // still the same value, but the text's hash is checked on the value
    auto tampered = row_of(approved_manifest());
    tampered.manifest_json = manifest_json([] {
        auto m = approved_manifest();
        m.entries[0].mcp->arguments = {{"n", 3}};
        return m;
    }());
    Case cases[] = {
        {"no approval", std::nullopt, 0, "memory", "create_entities", arguments, "fp-1",
         "you have not approved this automation to run it without asking"},
        {"withdrawn", revoked, 0, "memory", "create_entities", arguments, "fp-1", "the automation was edited after you approved it"},
        {"not JSON", ConsentRow{"{", "h", "t", {}}, 0, "memory", "create_entities", arguments, "fp-1", "the stored approval is unreadable"},
        {"edited by hand", tampered, 0, "memory", "create_entities", arguments, "fp-1", "the stored approval does not match its hash"},
        {"not a manifest", value_row([](json& v) { v.erase("entries"); }), 0, "memory", "create_entities", arguments, "fp-1",
         "the stored approval is unreadable"},
        {"unknown run mode", value_row([](json& v) { v["entries"][0]["run_mode"] = "always"; }), 0, "memory", "create_entities",
         arguments, "fp-1", "the stored approval is unreadable"},
        {"version 2", changed([](Manifest& m) { m.version = 2; }), 0, "memory", "create_entities", arguments, "fp-1",
         "the stored approval is from another version of QIR"},
        {"definition changed", changed([](Manifest& m) { m.definition_hash = "other"; }), 0, "memory", "create_entities", arguments,
         "fp-1", "the automation changed after you approved it"},
        {"no such index", row_of(approved_manifest()), 5, "memory", "create_entities", arguments, "fp-1",
         "this action is not in what you approved"},
        {"not an MCP call", row_of(approved_manifest()), 1, "memory", "create_entities", arguments, "fp-1",
         "this action is not an approved MCP tool call"},
        {"other server", row_of(approved_manifest()), 0, "other", "create_entities", arguments, "fp-1",
         "it uses the server other, not memory as approved"},
        {"other tool", row_of(approved_manifest()), 0, "memory", "delete_entities", arguments, "fp-1",
         "it calls delete_entities, not create_entities as approved"},
        {"2.0 is not 2", row_of(approved_manifest()), 0, "memory", "create_entities", json{{"n", 2.0}}, "fp-1",
         "its arguments differ from what you approved"},
        {"not consented", changed([](Manifest& m) { m.entries[0].run_mode = RunMode::AsksEveryRun; }), 0, "memory", "create_entities",
         arguments, "fp-1", "this action was not approved to run without asking"},
        {"always asks", changed([](Manifest& m) { m.entries[0].mcp->tool = "submit_sitemap"; }), 0, "memory", "submit_sitemap",
         arguments, "fp-1", "this tool always asks"},
        {"stopped", row_of(approved_manifest()), 0, "memory", "create_entities", arguments, std::nullopt,
         "the server memory is not running"},
        {"other program", row_of(approved_manifest()), 0, "memory", "create_entities", arguments, "fp-2",
         "the server memory changed after you approved it (its command, address, settings or program)"},
        {"no stored fingerprint", changed([](Manifest& m) { m.entries[0].mcp->server_fingerprint.reset(); }), 0, "memory",
         "create_entities", arguments, "fp-1",
         "the server memory changed after you approved it (its command, address, settings or program)"},
        {"covered", row_of(approved_manifest()), 0, "memory", "create_entities", arguments, "fp-1", std::nullopt},
        {"covered, spaced text", edited, 0, "memory", "create_entities", arguments, "fp-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_at_run(c.row, DEFINITION, c.index, c.server, c.tool, c.args, c.fingerprint), c.reason);
    }
    // Key order inside the arguments does not matter.
    auto ordered = approved_manifest();
    ordered.entries[0].mcp->arguments = {{"a", 1}, {"b", 2}};
    EXPECT_EQ(check_at_run(row_of(ordered), DEFINITION, 0, "memory", "create_entities", json::parse(R"({"b":2,"a":1})"), "fp-1"),
              std::nullopt);
}

}  // namespace
}  // namespace qir::automation_consent

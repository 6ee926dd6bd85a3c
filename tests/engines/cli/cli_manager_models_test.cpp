// The model picker and account usage of the coding-agent tools, against stand-in programs: a
// Codex app server (Python) that answers, errs or stays silent, a Copilot whose help names
// models, a Claude Code with an old version, and Gemini, for which nothing runs.
#include "engines/cli/cli_manager_models.hpp"

#include "engines/cli/cli_manager.hpp"
#include "engines/hosted/claude_models.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A Codex app server: answers the initialize request (after a note, a line that is not JSON
// and a repeated answer), records request 2 and answers it with the text of `answer_file`
// (nothing when the file is empty).
std::string codex_app_server_stand_in(const fs::path& records, const fs::path& answer_file) {
    return "echo $$ > '" + (records / "codex.pid").string() + "'\nexec /usr/bin/python3 -u -c '\n"
           "import sys, json\n"
           "answer = open(sys.argv[2]).read().strip()\n"
           "for line in sys.stdin:\n"
           "    request = json.loads(line)\n"
           "    with open(sys.argv[1], \"a\") as out: out.write(line)\n"
           "    if request[\"id\"] == 1:\n"
           "        print(\"starting up\")\n"
           "        print(json.dumps({\"method\": \"remoteControl/status/changed\", \"params\": {}}))\n"
           "        print(json.dumps({\"id\": 1, \"result\": {}}))\n"
           "        print(json.dumps({\"id\": 1, \"result\": {}}), flush=True)\n"
           "        print(\"noise\", file=sys.stderr, flush=True)\n"
           "    elif answer:\n"
           "        print(answer, flush=True)\n"
           "' '" + (records / "requests").string() + "' '" + answer_file.string() + "'\n";
}

class CliModels : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(records);
    }
    Result<ordered_json> call(Result<ordered_json> (*command)(shell::App&, const shell::Args&), const std::string& id) {
        shell::Payload payload = json{{"id", id}};
        return command(app, shell::Args("cli", payload));
    }
    // A Codex whose answer to request 2 is `answer` (empty: none).
    fs::path codex_answering(const std::string& answer) {
        test::write_file(records / "answer", answer);
        test::write_script(bin / "codex", codex_app_server_stand_in(records, records / "answer"));
        return bin / "codex";
    }
    std::vector<json> requests() const {
        std::vector<json> sent;
        std::string text = test::read_file(records / "requests");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            sent.push_back(json::parse(text.substr(start, end - start)));
        return sent;
    }
    int codex_pid() const { return std::stoi(test::read_file(records / "codex.pid")); }

    test::TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path records = dir.path() / "records";
    test::EnvOverride path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    test::EnvOverride home_env{"HOME", (dir.path() / "home").string()};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

void expect_automatic_choice_first(const ordered_json& list) {
    ASSERT_FALSE(list["models"].empty());
    EXPECT_EQ(list["models"][0].dump(),
              R"({"id":"auto","label":"Automatic — CLI-managed","description":"Uses the installed CLI's current recommended model and routing.",)"
              R"("isDefault":true,"supportedEfforts":[],"defaultEffort":null,"availability":"runtime","advanced":false,"minCliVersion":null,"updateHint":null})");
}

std::vector<std::string> model_ids_of(const ordered_json& list) {
    std::vector<std::string> ids;
    for (const auto& model : list["models"]) ids.push_back(model["id"]);
    return ids;
}

TEST_F(CliModels, GeminiListsItsThreeAliasesWithoutRunningAnything) {
    test::write_script(bin / "gemini", "touch '" + (records / "ran").string() + "'\n");
    auto listed = call(cli_models, "gemini");
    ASSERT_TRUE(listed) << listed.error();
    expect_automatic_choice_first(*listed);
    EXPECT_EQ(model_ids_of(*listed), (std::vector<std::string>{"auto", "pro", "flash", "flash-lite"}));
    EXPECT_EQ((*listed)["models"][2]["label"], "Gemini Flash - CLI alias");
    EXPECT_EQ((*listed)["models"][2]["availability"], "official");
    EXPECT_EQ((*listed)["source"], "cli-compatible aliases");
    EXPECT_TRUE((*listed)["cliVersion"].is_null());
    EXPECT_FALSE(fs::exists(records / "ran"));
}

TEST_F(CliModels, TheCommandRefusesUnknownAndMissingTools) {
    EXPECT_EQ(call(cli_models, "Gemini").error(), "unknown CLI: Gemini");
    EXPECT_EQ(call(cli_models, "copilot").error(), "GitHub Copilot CLI is not installed.");
    EXPECT_EQ(call(cli_usage, "cursor").error(), "unknown CLI: cursor");
    // Missing is missing, even for a tool answered without starting it.
    EXPECT_EQ(call(cli_usage, "gemini").error(), "Gemini CLI is not installed.");
    EXPECT_EQ(discover_models("cursor", "/bin/true").error(), "unknown CLI: cursor");
}

TEST_F(CliModels, ClaudeCodeChoicesCarryUpdateHintsForAnOldVersion) {
    test::write_script(bin / "claude", "echo '2.1.100 (Claude Code)'\n");
    auto listed = call(cli_models, "claude");
    ASSERT_TRUE(listed) << listed.error();
    expect_automatic_choice_first(*listed);
    EXPECT_EQ((*listed)["cliVersion"], "2.1.100 (Claude Code)");
    EXPECT_EQ((*listed)["source"], "cli-compatible aliases");
    const auto choices = claude_models::cli_choices();
    ASSERT_EQ((*listed)["models"].size(), choices.size() + 1);
    int hinted = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const ordered_json& model = (*listed)["models"][i + 1];
        const claude_models::CatalogEntry& entry = *choices[i].entry;
        SCOPED_TRACE(entry.id);
        EXPECT_EQ(model["id"], entry.id);
        EXPECT_EQ(model["advanced"], choices[i].advanced);
        if (choices[i].advanced)
            EXPECT_EQ(model["description"], "Pinned Anthropic model ID. It never changes to a newer model; access is checked when the request runs.");
        else
            EXPECT_EQ(model["description"], entry.description);
        EXPECT_EQ(model["supportedEfforts"].size(), claude_models::effort_levels(entry).size());
        if (entry.min_cli_version == "2.1.170") {
            ++hinted;
            EXPECT_EQ(model["updateHint"], "Needs Claude Code 2.1.170 or newer; this computer has 2.1.100. Run `claude update`.");
        } else if (!entry.min_cli_version) {
            EXPECT_TRUE(model["updateHint"].is_null());
        }
    }
    EXPECT_GT(hinted, 0);

    // Without a version, no choice can be judged: no hints, the choices all the same.
    test::write_script(bin / "claude", "exit 0\n");
    auto silent = call(cli_models, "claude");
    ASSERT_TRUE(silent);
    EXPECT_TRUE((*silent)["cliVersion"].is_null());
    EXPECT_EQ((*silent)["models"].size(), choices.size() + 1);
    for (const auto& model : (*silent)["models"]) EXPECT_TRUE(model["updateHint"].is_null()) << model["id"];
}

TEST(CodexModelOption, ElementsBecomeChoicesOrAreSkipped) {
    struct Case {
        const char* name;
        json element;
        std::optional<std::string> expected;  // the choice's JSON; none: skipped
    };
    const Case cases[] = {
        {"numeric display name", json{{"id", "gpt-x"}, {"displayName", 7}},
         R"({"id":"gpt-x","label":"gpt-x","description":"Available to the signed-in Codex CLI account.","isDefault":false,"supportedEfforts":[],)"
         R"("defaultEffort":null,"availability":"account","advanced":false,"minCliVersion":null,"updateHint":null})"},
        {"model wins over id, efforts in order",
         json{{"model", "gpt-6"}, {"id", "other"}, {"displayName", "GPT-6"}, {"description", "d"}, {"isDefault", true},
              {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "low"}}, "high", {{"reasoningEffort", 3}}, {{"reasoningEffort", "max"}}})},
              {"defaultReasoningEffort", "low"}},
         R"({"id":"gpt-6","label":"GPT-6","description":"d","isDefault":true,"supportedEfforts":["low","max"],"defaultEffort":"low",)"
         R"("availability":"account","advanced":false,"minCliVersion":null,"updateHint":null})"},
        {"a numeric model is not replaced by the id", json{{"model", 5}, {"id", "gpt-y"}}, std::nullopt},
        {"no name", json{{"displayName", "x"}}, std::nullopt},
        {"not an object", json("gpt-z"), std::nullopt},
        {"a text isDefault is false", json{{"id", "m"}, {"isDefault", "yes"}, {"defaultReasoningEffort", 1}},
         R"({"id":"m","label":"m","description":"Available to the signed-in Codex CLI account.","isDefault":false,"supportedEfforts":[],)"
         R"("defaultEffort":null,"availability":"account","advanced":false,"minCliVersion":null,"updateHint":null})"},
    };
    for (const Case& c : cases) {
        auto option = codex_model_option(c.element);
        if (!c.expected) {
            EXPECT_FALSE(option) << c.name;
            continue;
        }
        ASSERT_TRUE(option) << c.name;
        EXPECT_EQ(option->dump(), *c.expected) << c.name;
    }
}

TEST_F(CliModels, CodexAnswersItsLiveListOverTheAppServer) {
    const std::string list = json{{"id", 2},
                                  {"result",
                                   {{"data", json::array({{{"model", "gpt-a"}, {"displayName", "GPT A"}, {"isDefault", true}},
                                                          {{"model", 9}},
                                                          {{"id", "gpt-b"}}})}}}}
                                 .dump();
    codex_answering(list);
    auto listed = call(cli_models, "codex");
    ASSERT_TRUE(listed) << listed.error();
    expect_automatic_choice_first(*listed);
    EXPECT_EQ(model_ids_of(*listed), (std::vector<std::string>{"auto", "gpt-a", "gpt-b"}));
    EXPECT_EQ((*listed)["models"][1]["isDefault"], true) << "the account may name a second default";
    EXPECT_EQ((*listed)["source"], "signed-in Codex CLI");
    EXPECT_EQ((*listed)["message"], "Live models available to this Codex account.");
    EXPECT_TRUE((*listed)["cliVersion"].is_null());

    // Two compact requests, the second only after the first was answered, no "jsonrpc".
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dump(), R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"qir-desktop","version":"1"}}})");
    EXPECT_EQ(sent[1].dump(), R"({"id":2,"method":"model/list","params":{"includeHidden":false,"limit":100}})");
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(codex_pid()); }));
}

TEST_F(CliModels, CodexFailuresLeaveTheAutomaticChoiceAlone) {
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    };
    const Case cases[] = {
        {"no data array", R"({"id":2,"result":{"models":[]}})", "Codex returned an invalid model catalog"},
        {"an error answer", R"({"id":2,"error":{"code":-32600,"message":"no"}})", "Codex returned an invalid model catalog"},
        {"nothing usable", R"({"id":2,"result":{"data":[{"model":1},"x"]}})", "Codex returned an empty model catalog"},
    };
    for (const Case& c : cases) {
        codex_answering(c.answer);
        auto listed = call(cli_models, "codex");
        ASSERT_TRUE(listed) << c.name;
        EXPECT_EQ(model_ids_of(*listed), std::vector<std::string>{"auto"}) << c.name;
        EXPECT_EQ((*listed)["source"], "cli-compatible aliases") << c.name;
        EXPECT_EQ((*listed)["message"], "Live discovery unavailable: " + c.failure + ". Automatic routing remains available.") << c.name;
    }
    // A program that cannot start.
    test::write_file(bin / "codex", "not a program");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    auto listed = discover_models("codex", bin / "codex");
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)["message"].get<std::string>().starts_with("Live discovery unavailable: couldn't start Codex model discovery: ")) << *listed;
}

class PickerManualClock {
public:
    PickerManualClock() { rt::set_clock(clock); }
    ~PickerManualClock() { rt::set_clock(nullptr); }
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

TEST_F(CliModels, ASilentAppServerIsGivenEightSecondsOnTheProcessClock) {
    for (const char* use : {"models", "usage"}) {
        SCOPED_TRACE(use);
        PickerManualClock manual;
        fs::remove(records / "requests");
        fs::remove(records / "codex.pid");
        const fs::path codex = codex_answering("");
        auto asked = std::async(std::launch::async, [&] {
            return use == std::string("models") ? discover_models("codex", codex) : codex_usage(codex);
        });
        // The model list is asked for once initialize is answered; then nothing comes.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(records / "requests") && requests().size() == 2; }));
        const int pid = codex_pid();
        manual.clock->advance(std::chrono::milliseconds(7900));
        EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        manual.clock->advance(std::chrono::milliseconds(100));
        auto result = asked.get();
        if (use == std::string("models")) {
            ASSERT_TRUE(result);
            EXPECT_EQ((*result)["message"], "Live discovery unavailable: Codex did not return its model catalog in time. Automatic routing remains available.");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Codex did not return account usage in time");
        }
        EXPECT_FALSE(test::process_alive(pid));
        EXPECT_TRUE(test::processes_in_group(pid).empty());
    }
}

// An app server that never ends its line is stopped at the line limit, long before its time
// limit (the process clock stands still here): the command fails with a sentence and the
// program is gone.
TEST_F(CliModels, AnAppServerLineWithoutEndIsStoppedAtItsLimit) {
    test::write_script(bin / "codex", "echo $$ > '" + (records / "codex.pid").string() + "'\nexec cat /dev/zero\n");
    for (const char* use : {"models", "usage"}) {
        SCOPED_TRACE(use);
        PickerManualClock manual;
        auto asked = std::async(std::launch::async, [&] {
            return use == std::string("models") ? discover_models("codex", bin / "codex") : codex_usage(bin / "codex");
        });
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto result = asked.get();
        if (use == std::string("models")) {
            ASSERT_TRUE(result);
            EXPECT_EQ((*result)["message"],
                      "Live discovery unavailable: Codex model discovery sent more than 16 MiB at once, so it was stopped. Automatic routing remains "
                      "available.");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Codex usage discovery sent more than 16 MiB at once, so it was stopped");
        }
        const int pid = codex_pid();
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid); }));
    }
}

TEST_F(CliModels, CopilotListsTheModelsItsHelpAdvertises) {
    test::write_script(bin / "copilot", "cat <<'EOF'\nUsage: copilot [options]\n  --model <model>  choose one\n"
                                        "Models:\n   o3-mini  a small one\n  claude-sonnet-5 (default)\n  gpt-6\n  o3-mini again\n"
                                        "  use gpt-7 later\n  omega\nEOF\necho '  gemini-3-pro' >&2\nexit 2\n");
    auto listed = call(cli_models, "copilot");
    ASSERT_TRUE(listed) << listed.error();
    expect_automatic_choice_first(*listed);
    EXPECT_EQ(model_ids_of(*listed), (std::vector<std::string>{"auto", "o3-mini", "claude-sonnet-5", "gpt-6", "gemini-3-pro"}));
    EXPECT_EQ((*listed)["models"][1]["availability"], "account");
    EXPECT_EQ((*listed)["models"][1]["description"], "Advertised by the installed GitHub Copilot CLI.");
    EXPECT_EQ((*listed)["source"], "installed Copilot CLI");
    EXPECT_EQ((*listed)["message"], "4 models advertised by the installed Copilot CLI.");

    test::write_script(bin / "copilot", "echo 'Usage: copilot'\n");
    auto plain = call(cli_models, "copilot");
    ASSERT_TRUE(plain);
    EXPECT_EQ(model_ids_of(*plain), std::vector<std::string>{"auto"});
    EXPECT_EQ((*plain)["source"], "CLI-managed routing");
    EXPECT_EQ((*plain)["message"], "The installed Copilot CLI did not advertise explicit models; Automatic remains available.");
}

TEST_F(CliModels, UsageOfTheToolsWithoutStructuredFigures) {
    const std::pair<const char*, const char*> fixed[] = {
        {"claude", "Claude Code does not expose account quota through a stable structured headless API. Use /usage in Claude Code; QIR will not "
                   "guess or scrape it."},
        {"gemini", "Gemini reports token and quota details inside /stats model. Structured desktop access is not available yet."},
        {"copilot", "Copilot reports session credits and tokens inside /usage. Structured desktop access is not available yet."},
    };
    for (const auto& [id, message] : fixed) {
        test::write_script(bin / id, "touch '" + (records / "ran").string() + "'\n");
        auto usage = call(cli_usage, id);
        ASSERT_TRUE(usage) << id;
        const ordered_json expected{{"engine", id}, {"available", false}, {"source", "provider CLI"}, {"message", message}, {"windows", ordered_json::array()}};
        EXPECT_EQ(usage->dump(), expected.dump()) << id;
    }
    EXPECT_FALSE(fs::exists(records / "ran"));
}

TEST_F(CliModels, CodexUsageWindows) {
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;  // the reply; or the failure text when it starts with "!"
    };
    const std::string none = R"({"engine":"codex","available":false,"source":"signed-in Codex CLI","message":"The signed-in CLI did not report account rate limits.","windows":[]})";
    const Case cases[] = {
        {"primary only under rateLimits",
         R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1797580000}}}})",
         R"({"engine":"codex","available":true,"source":"signed-in Codex CLI","message":"Provider-reported account windows. Conversation context is separate.",)"
         R"("windows":[{"label":"Primary window","usedPercent":12.0,"windowDurationMins":300,"resetsAt":1797580000}]})"},
        {"both directly in result, odd fields",
         R"({"id":2,"result":{"primary":{"usedPercent":1.5,"windowDurationMins":60.5,"resetsAt":17.5},"secondary":{"usedPercent":99,"windowDurationMins":-1,"resetsAt":-5}}})",
         R"({"engine":"codex","available":true,"source":"signed-in Codex CLI","message":"Provider-reported account windows. Conversation context is separate.",)"
         R"("windows":[{"label":"Primary window","usedPercent":1.5,"windowDurationMins":null,"resetsAt":null},)"
         R"({"label":"Secondary window","usedPercent":99.0,"windowDurationMins":null,"resetsAt":-5}]})"},
        {"a text usedPercent is left out", R"({"id":2,"result":{"primary":{"usedPercent":"12"}}})", none},
        {"a null result", R"({"id":2,"result":null})", none},
        {"an error answer", R"({"id":2,"error":{"code":-32600,"message":"codex account authentication required to read rate limits"}})",
         "!Codex returned an invalid usage response"},
    };
    for (const Case& c : cases) {
        codex_answering(c.answer);
        auto usage = call(cli_usage, "codex");
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(usage) << c.name;
            EXPECT_EQ(usage.error(), c.expected.substr(1)) << c.name;
            continue;
        }
        ASSERT_TRUE(usage) << c.name << ": " << usage.error();
        EXPECT_EQ(usage->dump(), c.expected) << c.name;
    }
    EXPECT_EQ(requests().back().dump(), R"({"id":2,"method":"account/rateLimits/read","params":{}})");
}

}  // namespace
}  // namespace qir::cli_manager

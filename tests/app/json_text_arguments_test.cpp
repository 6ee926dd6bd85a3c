// Commands whose arguments carry a JSON document as text, called through the command table
// with texts that are not JSON: each refuses in its own words, never in the JSON library's
// ("[json.exception.parse_error.101] ...").
#include "app/router.hpp"
#include "packs/pack_world.hpp"

#include <gmock/gmock.h>

namespace qir::app {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class JsonTextArguments : public test::PackWorld {
protected:
    // The refusal of `command` for `payload`, or a note when it answered or has no body.
    std::string refusal(const std::string& command, const json& payload) {
        const CommandRow* row = find_command(command);
        if (!row || !row->body) return "no body for " + command;
        shell::Payload held = payload;
        shell::Args args(command, held);
        if (row->body.sorted) {
            auto answer = row->body.sorted(*app, args);
            return answer ? "answered " + answer->dump() : answer.error();
        }
        if (row->body.ordered) {
            auto answer = row->body.ordered(*app, args);
            return answer ? "answered " + answer->dump() : answer.error();
        }
        return "unexpected body kind for " + command;
    }
};

TEST_F(JsonTextArguments, TextsThatAreNotJsonAreRefusedInTheReadersOwnWords) {
    struct Case {
        const char* command;
        json payload;      // "BAD" marks the member that carries the broken text
        const char* start;  // the refusal's own opening, before the reader's sentence
    };
    const Case cases[] = {
        {"create_automation", {{"data", "BAD"}}, "parse error at line 1, column "},
        {"update_automation", {{"id", "a1"}, {"data", "BAD"}}, "parse error at line 1, column "},
        {"save_custom_automation", {{"definitionJson", "BAD"}}, "parse error at line 1, column "},
        {"preview_automation_consent", {{"data", "BAD"}}, ""},
        {"save_automation_with_consent", {{"data", "BAD"}, {"shownHash", "h"}}, ""},
        {"recorder_save_as_skill", {{"packName", "Recorded"}, {"procedureJson", "BAD"}}, "Invalid procedure JSON: parse error at line 1"},
        {"create_lead", {{"data", "BAD"}}, "parse error at line 1, column "},
        {"mcp_call_tool", {{"serverId", "files"}, {"toolName", "read"}, {"argumentsJson", "BAD"}}, ""},
        {"recorder_generate_procedure", {{"sessionJson", "BAD"}}, "Invalid session JSON: "},
        {"composer_generate", {{"sessionJson", "BAD"}}, "Invalid session: "},
        {"composer_save", {{"packJson", "BAD"}}, ""},
        {"save_learned_skill", {{"name", "N"}, {"trigger", "t"}, {"description", "d"}, {"procedureJson", "BAD"}}, ""},
        {"skill_add_procedure", {{"packId", "some-pack"}, {"procedureJson", "BAD"}}, "Invalid procedure JSON: "},
        {"delegation_start", {{"title", "T"}, {"durationHours", 1.0}, {"boundaryJson", "BAD"}}, ""},
    };
    for (const char* bad : {"{", "{\"a\":}", "[1,", "nul", "\"open"}) {
        for (const Case& c : cases) {
            json payload = c.payload;
            for (auto& [key, value] : payload.items())
                if (value == "BAD") value = bad;
            SCOPED_TRACE(std::string(c.command) + " with " + bad);
            std::string text = refusal(c.command, payload);
            EXPECT_THAT(text, Not(HasSubstr("json.exception")));
            EXPECT_THAT(text, Not(::testing::StartsWith("answered ")));
            EXPECT_THAT(text, ::testing::StartsWith(c.start));
        }
    }
}

}  // namespace
}  // namespace qir::app

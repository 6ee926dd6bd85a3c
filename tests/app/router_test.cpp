#include "app/router.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stop_token>

namespace qir::app {
namespace {

struct Answer {
    bool resolved;
    std::string json;
};

struct Call {
    std::promise<Answer> promise;
    std::future<Answer> future = promise.get_future();
    std::shared_ptr<shell::Reply> reply =
        std::make_shared<shell::Reply>([this](bool resolved, std::string json) { promise.set_value({resolved, std::move(json)}); });
};

class Router : public ::testing::Test {
protected:
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};

    bool dispatch(Call& call, std::string command, nlohmann::json payload) {
        return dispatch_command(shell::CommandCall{std::move(command), std::move(payload), &app, call.reply});
    }
};

TEST_F(Router, InlineCommandsAnswerBeforeTheRouterReturns) {
    for (const char* name : {"speech_start_capture", "speech_stop_capture", "is_admin_build"}) {
        Call call;
        ASSERT_TRUE(dispatch(call, name, nlohmann::json::object()));
        ASSERT_EQ(call.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
        EXPECT_TRUE(call.future.get().resolved);
    }
}

TEST_F(Router, TaskCommandsAnswerFromTheRuntime) {
    Call call;
    ASSERT_TRUE(dispatch(call, "load_qir_settings", nlohmann::json::object()));
    ASSERT_EQ(call.future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = call.future.get();
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json, R"("{}")");
}

// A task command's run answers through its App: one dispatched once the App has begun to end
// is refused rather than run over an App that is going.
TEST(RouterEnding, ATaskCommandDispatchedAsItsAppEndsIsRefused) {
    test::TempDir dir;
    auto app = std::make_unique<shell::App>(shell::Paths{dir.path(), dir.path() / "logs"});
    shell::App* ending = app.get();
    Call call;
    {
        // Runs inside the end, after it refused new holds and before the App goes.
        std::stop_callback late(app->life()->ending(), [&] {
            EXPECT_TRUE(dispatch_command(shell::CommandCall{"load_qir_settings", nlohmann::json::object(), ending, call.reply}));
        });
        app.reset();
    }
    ASSERT_EQ(call.future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = call.future.get();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, nlohmann::json(std::string(shell::APP_CLOSING)).dump());
}

TEST_F(Router, UnknownNameIsReleasedUnanswered) {
    Call call;
    EXPECT_FALSE(dispatch(call, "chat_cloud ", nlohmann::json::object()));
    EXPECT_FALSE(call.reply->answered());
}

TEST(IpcArgs, ReadsArgumentsWithTheBridgeTexts) {
    const std::string command = "demo_command";
    struct Case {
        const char* payload;
        const char* expected;  // value or rejection
    };
    const Case required_text[] = {
        {R"({"name":"x"})", "x"},
        {R"({"name":""})", ""},
        {R"({"other":1})", "invalid args `name` for command `demo_command`: command demo_command missing required key name"},
        {R"([1])", "invalid args `name` for command `demo_command`: command demo_command missing required key name"},
        {R"("text")", "invalid args `name` for command `demo_command`: command demo_command missing required key name"},
    };
    for (auto& c : required_text) {
        shell::Payload payload = nlohmann::json::parse(c.payload);
        shell::Args args(command, payload);
        auto value = args.text("name");
        EXPECT_EQ(value ? *value : value.error(), c.expected) << c.payload;
    }
    shell::Payload bytes = shell::BytesPayload{"raw"};
    EXPECT_EQ(shell::Args(command, bytes).text("name").error(),
              "invalid args `name` for command `demo_command`: command demo_command expected a value for key name but the IPC call used a bytes payload");
}

TEST(IpcArgs, OptionalNullIsAbsentAndMismatchIsRejected) {
    const std::string command = "demo_command";
    for (const char* text : {R"({})", R"({"limit":null})", R"([])"}) {
        shell::Payload payload = nlohmann::json::parse(text);
        auto value = shell::Args(command, payload).opt<int>("limit");
        ASSERT_TRUE(value) << text;
        EXPECT_FALSE(value->has_value()) << text;
    }
    shell::Payload present = nlohmann::json::parse(R"({"limit":7})");
    EXPECT_EQ(shell::Args(command, present).opt<int>("limit").value(), 7);
    shell::Payload wrong = nlohmann::json::parse(R"({"limit":"seven"})");
    auto rejected = shell::Args(command, wrong).opt<int>("limit");
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().starts_with("invalid args `limit` for command `demo_command`: ")) << rejected.error();
}

// Each reason in the readers' own words: the library's messages ("[json.exception...]") name
// its internals and never reach the interface.
TEST(IpcArgs, MismatchReasonsAreTheReadersOwn) {
    const std::string command = "demo_command";
    struct Case {
        const char* payload;
        std::function<Result<std::string>(const shell::Args&)> read;
        const char* reason;  // after "invalid args `v` for command `demo_command`: "; empty: accepted
    };
    auto as_text = [](auto result) -> Result<std::string> {
        if (!result) return fail(result.error());
        return nlohmann::json(*result).dump();
    };
    const Case cases[] = {
        {R"({"v":5})", [&](auto& a) { return as_text(a.template get<std::string>("v")); }, "invalid type: integer `5`, expected a string"},
        {R"({"v":"x"})", [&](auto& a) { return as_text(a.template get<bool>("v")); }, "invalid type: string \"x\", expected a boolean"},
        {R"({"v":1.5})", [&](auto& a) { return as_text(a.template get<int>("v")); }, "invalid type: floating point `1.5`, expected i32"},
        {R"({"v":3000000000})", [&](auto& a) { return as_text(a.template get<int>("v")); }, "invalid value: integer `3000000000`, expected i32"},
        {R"({"v":-1})", [&](auto& a) { return as_text(a.template get<std::uint64_t>("v")); }, "invalid value: integer `-1`, expected u64"},
        {R"({"v":256})", [&](auto& a) { return as_text(a.template get<std::uint8_t>("v")); }, "invalid value: integer `256`, expected u8"},
        {R"({"v":-9223372036854775808})", [&](auto& a) { return as_text(a.template get<std::int64_t>("v")); }, ""},
        {R"({"v":18446744073709551615})", [&](auto& a) { return as_text(a.template get<std::uint64_t>("v")); }, ""},
        {R"({"v":2})", [&](auto& a) { return as_text(a.template get<double>("v")); }, ""},
        {R"({"v":{"a":1}})", [&](auto& a) { return as_text(a.template get<std::vector<std::string>>("v")); }, "invalid type: map, expected a sequence"},
        {R"({"v":["a",null]})", [&](auto& a) { return as_text(a.template get<std::vector<std::string>>("v")); },
         "invalid type: unit value, expected a string"},
        {R"({"v":"a very long text that goes on and on and on and on past the quoted part"})",
         [&](auto& a) { return as_text(a.template get<int>("v")); },
         "invalid type: string \"a very long text that goes on and on and on and on past the …\", expected i32"},
        {R"({"v":[1,{"deep":[true]}]})", [&](auto& a) -> Result<std::string> {
             auto value = a.value("v");
             if (!value) return fail(value.error());
             return (*value)->dump();
         }, ""},
    };
    for (const auto& c : cases) {
        shell::Payload payload = nlohmann::json::parse(c.payload);
        shell::Args args(command, payload);
        auto result = c.read(args);
        if (std::string_view(c.reason).empty()) {
            EXPECT_TRUE(result) << c.payload << ": " << (result ? "" : result.error());
            continue;
        }
        ASSERT_FALSE(result) << c.payload;
        EXPECT_EQ(result.error(), std::string("invalid args `v` for command `demo_command`: ") + c.reason);
    }
}

TEST(IpcReply, AnswersOnceAndRejectsUnwritableValues) {
    std::vector<std::pair<bool, std::string>> seen;
    shell::Reply reply([&](bool resolved, std::string json) { seen.emplace_back(resolved, json); });
    reply.resolve(nlohmann::json(std::string("\xff\xfe invalid utf-8")));
    reply.resolve(nlohmann::json(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].first) << "a value that cannot be written as JSON rejects";
    EXPECT_EQ(nlohmann::json::parse(seen[0].second), "The answer could not be written as JSON: it holds text that is not valid UTF-8.");
}

}  // namespace
}  // namespace qir::app

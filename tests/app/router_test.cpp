#include "app/router.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>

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

TEST_F(Router, UnknownNameIsReleasedUnanswered) {
    Call call;
    EXPECT_FALSE(dispatch(call, "chat_cloud ", nlohmann::json::object()));
    EXPECT_FALSE(call.reply->answered());
}

TEST_F(Router, PendingCommandRejectsBeforeReadingArguments) {
    Call call;
    ASSERT_TRUE(dispatch(call, "chat_cloud", nlohmann::json::object()));
    auto answer = call.future.get();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"("chat_cloud is not available yet.")");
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

TEST(IpcReply, AnswersOnceAndRejectsUnwritableValues) {
    std::vector<std::pair<bool, std::string>> seen;
    shell::Reply reply([&](bool resolved, std::string json) { seen.emplace_back(resolved, json); });
    reply.resolve(nlohmann::json(std::string("\xff\xfe invalid utf-8")));
    reply.resolve(nlohmann::json(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].first) << "a value that cannot be written as JSON rejects";
    EXPECT_TRUE(nlohmann::json::parse(seen[0].second).is_string());
}

}  // namespace
}  // namespace qir::app

// The rules of the accessibility and window operations that need no desktop: element paths,
// the reading of one element tree (through a small stand-in tree), the record forms, the
// numbers in the window answers, the permission messages and the cap on a wait.
#include "desktop/macos_operator.hpp"
#include "desktop/macos_operator_windows.hpp"

#include "rt/runtime.hpp"
#include "support/env_override.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>

namespace qir {
namespace {

using nlohmann::json;
using shell::x11::A11yCode;
using shell::x11::A11yFailure;
using shell::x11::A11yResult;
namespace mo = macos_operator;

TEST(MacosOperatorPaths, ParsedFromNonNegativeIntegersOnly) {
    struct Case {
        const char* value;
        std::optional<mo::ElementPath> path;
    };
    const Case cases[] = {
        {"[]", mo::ElementPath{}},
        {"[0, 3, 1]", mo::ElementPath{0, 3, 1}},
        {"[4294967295]", mo::ElementPath{4294967295u}},
        {"[1, 2.0]", std::nullopt},
        {"[1.5]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[4294967296]", std::nullopt},
        {"[\"1\"]", std::nullopt},
        {"1", std::nullopt},
        {"\"[1]\"", std::nullopt},
        {"null", std::nullopt},
        {"{\"0\": 1}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mo::parse_element_path(json::parse(c.value)), c.path) << c.value;
    EXPECT_EQ(mo::format_path({}), "[]");
    EXPECT_EQ(mo::format_path({0, 3, 1}), "[0, 3, 1]");
    EXPECT_EQ(mo::describe_found(mo::ElementPath{2}), "Found element at path [2]");
    EXPECT_EQ(mo::describe_appeared(mo::ElementPath{}), "Element appeared at path []");
    EXPECT_EQ(mo::describe_found(fail("no matching UI element found")), "no matching UI element found");
}

// An element of a stand-in tree; a call on one marked `stalls` answers as a stopped
// application would.
struct FakeElement final : shell::x11::A11yElement {
    std::string role = "push button", title, label, contents, about;
    shell::x11::A11yStates flags{.sensitive = true};
    std::optional<std::array<int, 4>> extents;
    std::vector<std::string> actions;
    std::vector<std::shared_ptr<FakeElement>> children;  // null for a missing child
    bool stalls = false;
    int* reads = nullptr;  // counts child reads

    template <class T>
    A11yResult<T> answer(T value) {
        if (stalls) return std::unexpected(A11yFailure{A11yCode::NoReply, "timeout from dbind"});
        return value;
    }
    A11yResult<std::string> role_name() override { return answer(role); }
    A11yResult<std::string> name() override { return answer(title); }
    A11yResult<std::string> label_name() override { return answer(label); }
    A11yResult<std::string> text() override { return answer(contents); }
    A11yResult<std::string> description() override { return answer(about); }
    A11yResult<shell::x11::A11yStates> states() override { return answer(flags); }
    A11yResult<std::optional<std::array<int, 4>>> screen_extents() override { return answer(extents); }
    A11yResult<std::vector<std::string>> action_names() override { return answer(actions); }
    A11yResult<int> child_count() override { return answer(static_cast<int>(children.size())); }
    A11yResult<std::unique_ptr<shell::x11::A11yElement>> child(int index) override {
        if (reads) ++*reads;
        if (stalls) return std::unexpected(A11yFailure{A11yCode::NoReply, "timeout from dbind"});
        if (!children[index]) return std::unique_ptr<shell::x11::A11yElement>();
        return std::unique_ptr<shell::x11::A11yElement>(std::make_unique<FakeElement>(*children[index]));
    }
    A11yResult<void> do_action(int) override { return {}; }
    A11yResult<void> grab_focus() override { return {}; }
    A11yResult<void> set_text(const std::string&) override { return {}; }
};

std::shared_ptr<FakeElement> element(std::string role, std::string name = "") {
    auto e = std::make_shared<FakeElement>();
    e->role = std::move(role);
    e->title = std::move(name);
    return e;
}

TEST(MacosOperatorTree, ElementsAreReadToTheLimitAndManagedDescendantsAreNotWalked) {
    auto app = element("application", "demo");
    app->flags.sensitive = false;
    auto frame = element("frame", "Demo");
    frame->extents = std::array<int, 4>{10, 20, 300, 200};
    auto entry = element("text");
    entry->label = "Search";
    entry->contents = "typed";
    entry->flags.focused = true;
    entry->actions = {"activate"};
    auto check = element("check box", "Remember");
    check->about = "keeps you signed in";
    int cell_reads = 0;
    auto table = element("table");
    table->flags.manages_descendants = true;
    table->reads = &cell_reads;
    table->children = {element("table cell", "a1"), element("table cell", "a2")};
    frame->children = {entry, nullptr, check, table};
    app->children = {frame};

    auto tree = mo::read_element(*app, {}, 0, 6);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(mo::ui_element_json(*tree).dump(),
              R"({"role":"application","title":"demo","value":"","description":"","enabled":false,"focused":false,"bounds":null,)"
              R"("actions":[],"path":[],"children":[{"role":"frame","title":"Demo","value":"","description":"","enabled":true,)"
              R"("focused":false,"bounds":[10.0,20.0,300.0,200.0],"actions":[],"path":[0],"children":[{"role":"text","title":"Search",)"
              R"("value":"typed","description":"","enabled":true,"focused":true,"bounds":null,"actions":["activate"],"path":[0,0],)"
              R"("children":[]},{"role":"check box","title":"Remember","value":"","description":"keeps you signed in","enabled":true,)"
              R"("focused":false,"bounds":null,"actions":[],"path":[0,2],"children":[]},{"role":"table","title":"","value":"",)"
              R"("description":"","enabled":true,"focused":false,"bounds":null,"actions":[],"path":[0,3],"children":[]}]}]})")
        << "a missing child keeps its index free; the label names an untitled element";
    EXPECT_EQ(cell_reads, 0) << "the cells of a table that manages its descendants are not read";

    auto shallow = mo::read_element(*app, {}, 0, 1);
    ASSERT_TRUE(shallow);
    ASSERT_EQ(shallow->children.size(), 1u);
    EXPECT_TRUE(shallow->children[0].children.empty()) << "one level below the application";

    check->stalls = true;
    auto stalled = mo::read_element(*app, {}, 0, 6);
    EXPECT_EQ(stalled.error(), "the application did not answer within 2000 ms (error -2) — it may be busy or stopped");
    EXPECT_EQ(mo::ui_tree_to_json(stalled).error(), stalled.error());
}

TEST(MacosOperatorWindows, AnswersCarryTheShortestNumbersAndRecordsTheirKeysInOrder) {
    const std::pair<double, const char*> numbers[] = {
        {800, "800"}, {600.5, "600.5"}, {-12, "-12"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1.25e-7, "0.000000125"},
    };
    for (const auto& [number, text] : numbers) EXPECT_EQ(mo::shortest_number(number), text) << text;

    mo::WindowRecord window{.app = "XLogo", .title = "xlogo", .pid = 42, .window_number = 0x400007, .bounds = std::array<double, 4>{1, 2, 3, 4}, .minimized = false, .layer = 0};
    mo::WindowRecord dock{.app = "Panel", .title = "", .pid = -1, .window_number = 7, .bounds = std::nullopt, .minimized = false, .layer = mo::DOCK_LAYER};
    EXPECT_EQ(mo::window_list_to_json(std::vector{window, dock}).value(),
              R"([{"app":"XLogo","title":"xlogo","pid":42,"window_number":4194311,"bounds":[1.0,2.0,3.0,4.0],"minimized":false,"layer":0},)"
              R"({"app":"Panel","title":"","pid":-1,"window_number":7,"bounds":null,"minimized":false,"layer":20}])");
    EXPECT_EQ(mo::window_list_to_json(fail("no connection")).error(), "no connection");

    EXPECT_EQ(mo::run_osascript("tell application \"Finder\" to activate").error(), "osascript failed: not available on Linux");
    EXPECT_EQ(mo::run_shortcut("Morning", "x").error(), "`shortcuts` CLI unavailable: not available on Linux");
}

TEST(MacosOperatorPermissions, EachCombinationHasItsMessage) {
    EXPECT_EQ(mo::permission_message(true, true), "All operator permissions granted — full desktop control available.");
    std::set<std::string_view> messages;
    for (bool accessibility : {false, true})
        for (bool screen : {false, true}) messages.insert(mo::permission_message(accessibility, screen));
    EXPECT_EQ(messages.size(), 4u);
    EXPECT_TRUE(mo::permission_message(false, true).starts_with("Accessibility is OFF:"));
    EXPECT_TRUE(mo::permission_message(true, false).starts_with("Screen capture is OFF:"));
    EXPECT_TRUE(mo::permission_message(false, false).starts_with("Operator is in degraded mode:"));
    EXPECT_EQ(mo::permission_status_json({.accessibility = true, .screen_recording = false, .message = "m"}).dump(),
              R"({"accessibility":true,"screen_recording":false,"platform":"linux","message":"m"})");
}

// The mend for a limit of 10^15 ms, whose deadline overflowed so that the wait ended at once:
// however long the model asks for, the wait lasts the minute of the cap on the process clock.
TEST(MacosOperatorWait, AnyLimitIsCutToTheMinute) {
    // No desktop and no accessibility bus: nothing is ever found.
    test::EnvOverride no_display{"DISPLAY", std::nullopt};
    test::EnvOverride no_a11y_bus{"AT_SPI_BUS_ADDRESS", std::nullopt};
    test::EnvOverride no_session_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qir-test-bus"};
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    for (std::uint64_t limit : {std::uint64_t{1'000'000'000'000'000}, std::uint64_t{UINT64_MAX}}) {
        SCOPED_TRACE(limit);
        auto waiting = std::async(std::launch::async, [limit] { return mo::wait_for_element(std::nullopt, "dialog", "never", limit); });
        std::chrono::milliseconds moved{0};
        while (waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && moved < 2 * mo::WAIT_LIMIT) {
            clock->advance(mo::WAIT_POLL);
            moved += mo::WAIT_POLL;
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait outlived twice its cap";
        EXPECT_GE(moved, mo::WAIT_LIMIT) << "it did not time out at once";
        EXPECT_EQ(waiting.get().error(), "timed out after 60000ms waiting for matching UI element");
    }
    rt::set_clock(nullptr);
}

}  // namespace
}  // namespace qir

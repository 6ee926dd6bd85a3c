#include "desktop/operator_tools.hpp"

#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "desktop/operator_apps.hpp"
#include "desktop/operator_input.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace qir::operator_ {
namespace {

using nlohmann::json;
using cloud_llm::tool_done;
using cloud_llm::tool_failed;
using cloud_llm::ToolRun;

// An integer argument within 32 bits (the schema has already asked for an integer).
Result<std::int32_t> coordinate(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return fail(fmt::format("{} must be an integer", key));
    auto value = it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("{} is out of range", key));
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("{} is out of range", key));
    return static_cast<std::int32_t>(value);
}

ToolRun answer(const Result<void>& outcome, std::string text) { return outcome ? tool_done(std::move(text)) : tool_failed(outcome.error()); }

ToolRun screenshot(shell::App&, const json&, const std::string&) {
    auto url = screenshot_data_url();
    return url ? tool_done(std::move(*url)) : tool_failed(url.error());
}

ToolRun move(shell::App&, const json& args, const std::string&) {
    auto x = coordinate(args, "x");
    auto y = coordinate(args, "y");
    if (!x || !y) return tool_failed(!x ? x.error() : y.error());
    return answer(move_mouse(*x, *y), fmt::format("Moved the mouse to ({}, {})", *x, *y));
}

ToolRun click_tool(shell::App&, const json& args, const std::string&) {
    std::string button = json_member::text(args, "button").value_or("left");
    return answer(click(button), fmt::format("Clicked the {} button", button));
}

ToolRun double_click_tool(shell::App&, const json&, const std::string&) {
    auto outcome = double_click();
    return outcome ? tool_done(describe_double_click(outcome)) : tool_failed(outcome.error());
}

ToolRun scroll_tool(shell::App&, const json& args, const std::string&) {
    auto amount = coordinate(args, "amount");
    if (!amount) return tool_failed(amount.error());
    return answer(scroll(*amount), fmt::format("Scrolled {} lines {}", *amount < 0 ? -std::int64_t{*amount} : *amount, *amount < 0 ? "up" : "down"));
}

ToolRun type_tool(shell::App&, const json& args, const std::string&) {
    std::string text = json_member::text(args, "text").value_or("");
    auto outcome = type_text(text);
    return outcome ? tool_done(describe_typed(outcome, text)) : tool_failed(outcome.error());
}

ToolRun key_tool(shell::App&, const json& args, const std::string&) {
    std::string key = json_member::text(args, "key").value_or("");
    return answer(press_key(key), fmt::format("Pressed {}", key));
}

ToolRun launch_tool(shell::App& app, const json& args, const std::string&) {
    std::string name = json_member::text(args, "name").value_or("");
    return answer(launch_app(app, name), fmt::format("Launched '{}'.", unicode::trim_white_space(name)));
}

ToolRun open_tool(shell::App& app, const json& args, const std::string&) {
    std::string given = json_member::text(args, "url").value_or("");
    std::string address = web_app_url(given).value_or(given);
    // The check may wait on the name look-up.
    auto checked = rt::on_blocking_pool([&app, address] { return check_url_for_model(app, address); });
    if (!checked) return tool_failed(checked.error());
    if (!*checked) return tool_failed(checked->error());
    return answer(open_url(**checked), fmt::format("Opened {}", **checked));
}

ToolRun close_tool(shell::App&, const json& args, const std::string&) {
    auto closed = close_app(json_member::text(args, "name").value_or(""));
    return closed ? tool_done(std::move(*closed)) : tool_failed(closed.error());
}

ToolRun clipboard_get_tool(shell::App&, const json&, const std::string&) {
    auto text = clipboard_get();
    return text ? tool_done(describe_clipboard(text)) : tool_failed(text.error());
}

ToolRun clipboard_set_tool(shell::App&, const json& args, const std::string&) {
    std::string text = json_member::text(args, "text").value_or("");
    auto outcome = clipboard_set(text);
    return outcome ? tool_done(describe_copied(outcome, text)) : tool_failed(outcome.error());
}

ToolRun drag_tool(shell::App&, const json& args, const std::string&) {
    std::int32_t at[4];
    const char* keys[4] = {"x1", "y1", "x2", "y2"};
    for (int i = 0; i < 4; ++i) {
        auto value = coordinate(args, keys[i]);
        if (!value) return tool_failed(value.error());
        at[i] = *value;
    }
    auto outcome = drag(at[0], at[1], at[2], at[3]);
    return outcome ? tool_done(describe_drag(outcome, at[0], at[1], at[2], at[3])) : tool_failed(outcome.error());
}

}  // namespace

void install_tools() {
    cloud_llm::set_builtin_handler("qir_screenshot", screenshot);
    cloud_llm::set_builtin_handler("qir_move_mouse", move);
    cloud_llm::set_builtin_handler("qir_click", click_tool);
    cloud_llm::set_builtin_handler("qir_double_click", double_click_tool, cloud_llm::HearsStop::Yes);
    cloud_llm::set_builtin_handler("qir_scroll", scroll_tool, cloud_llm::HearsStop::Yes);
    cloud_llm::set_builtin_handler("qir_type_text", type_tool, cloud_llm::HearsStop::Yes);
    cloud_llm::set_builtin_handler("qir_press_key", key_tool);
    cloud_llm::set_builtin_handler("qir_launch_app", launch_tool);
    cloud_llm::set_builtin_handler("qir_open_url", open_tool);
    cloud_llm::set_builtin_handler("qir_close_app", close_tool);
    cloud_llm::set_builtin_handler("qir_clipboard_get", clipboard_get_tool);
    cloud_llm::set_builtin_handler("qir_clipboard_set", clipboard_set_tool);
    cloud_llm::set_builtin_handler("qir_drag", drag_tool, cloud_llm::HearsStop::Yes);
}

}  // namespace qir::operator_

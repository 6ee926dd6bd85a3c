#include "desktop/macos_operator_tools.hpp"

#include "core/json_member.hpp"
#include "desktop/macos_operator_windows.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace qir::macos_operator {
namespace {

using nlohmann::json;
using cloud_llm::tool_done;
using cloud_llm::tool_failed;
using cloud_llm::ToolRun;

constexpr const char* BAD_PATH = "path must be an array of non-negative integers (from ui_find or ui_query)";

ToolRun answer(const Result<std::string>& outcome) { return outcome ? tool_done(*outcome) : tool_failed(outcome.error()); }

std::optional<std::string> text(const json& args, const char* key) { return json_member::text(args, key); }

// A non-negative integer argument; `fallback` when it is absent or not one.
std::uint64_t count(const json& args, const char* key, std::uint64_t fallback) {
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

double number(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string app_of(const json& args) { return text(args, "app").value_or(""); }

ToolRun ui_query(shell::App&, const json& args, const std::string&) {
    auto depth = count(args, "max_depth", DEFAULT_QUERY_DEPTH);
    auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
    return answer(ui_tree_to_json(query_ui_tree(text(args, "app"), limit)));
}

ToolRun ui_find(shell::App&, const json& args, const std::string&) {
    auto found = find_element(text(args, "app"), text(args, "role"), text(args, "text"));
    return found ? tool_done(describe_found(found)) : tool_failed(found.error());
}

ToolRun ui_click(shell::App&, const json& args, const std::string&) {
    auto path = parse_element_path(args.value("path", json()));
    if (!path) return tool_failed(BAD_PATH);
    return answer(click_element(text(args, "app"), *path));
}

ToolRun ui_set_value(shell::App&, const json& args, const std::string&) {
    auto path = parse_element_path(args.value("path", json()));
    if (!path) return tool_failed(BAD_PATH);
    return answer(set_element_value(text(args, "app"), *path, text(args, "value").value_or("")));
}

ToolRun ui_wait_for(shell::App&, const json& args, const std::string&) {
    auto found = wait_for_element(text(args, "app"), text(args, "role"), text(args, "text"), count(args, "timeout_ms", DEFAULT_WAIT_MS));
    return found ? tool_done(describe_appeared(found)) : tool_failed(found.error());
}

ToolRun window_list(shell::App&, const json&, const std::string&) { return answer(window_list_to_json(list_windows())); }

ToolRun window_focus(shell::App&, const json& args, const std::string&) { return answer(focus_window(app_of(args), text(args, "title"))); }

ToolRun window_move(shell::App&, const json& args, const std::string&) {
    return answer(move_window(app_of(args), text(args, "title"), number(args, "x"), number(args, "y")));
}

ToolRun window_resize(shell::App&, const json& args, const std::string&) {
    return answer(resize_window(app_of(args), text(args, "title"), number(args, "width"), number(args, "height")));
}

ToolRun window_minimize(shell::App&, const json& args, const std::string&) {
    auto minimized = args.find("minimized");
    bool minimize = minimized == args.end() || !minimized->is_boolean() || minimized->get<bool>();
    return answer(minimize ? minimize_window(app_of(args), text(args, "title")) : restore_window(app_of(args), text(args, "title")));
}

ToolRun window_maximize(shell::App&, const json& args, const std::string&) { return answer(zoom_window(app_of(args), text(args, "title"))); }

ToolRun window_close(shell::App&, const json& args, const std::string&) { return answer(close_window(app_of(args), text(args, "title"))); }

ToolRun shortcut(shell::App&, const json& args, const std::string&) { return answer(run_shortcut(text(args, "name").value_or(""), text(args, "input"))); }

ToolRun applescript(shell::App&, const json& args, const std::string&) { return answer(run_osascript(text(args, "script").value_or(""))); }

}  // namespace

void install_tools() {
    cloud_llm::set_builtin_handler("ui_query", ui_query);
    cloud_llm::set_builtin_handler("ui_find", ui_find);
    cloud_llm::set_builtin_handler("ui_click", ui_click);
    cloud_llm::set_builtin_handler("ui_set_value", ui_set_value);
    cloud_llm::set_builtin_handler("ui_wait_for", ui_wait_for, cloud_llm::HearsStop::Yes);
    cloud_llm::set_builtin_handler("window_list", window_list);
    cloud_llm::set_builtin_handler("window_focus", window_focus);
    cloud_llm::set_builtin_handler("window_move", window_move);
    cloud_llm::set_builtin_handler("window_resize", window_resize);
    cloud_llm::set_builtin_handler("window_minimize", window_minimize);
    cloud_llm::set_builtin_handler("window_maximize", window_maximize);
    cloud_llm::set_builtin_handler("window_close", window_close);
    cloud_llm::set_builtin_handler("run_shortcut", shortcut);
    cloud_llm::set_builtin_handler("run_applescript", applescript);
}

}  // namespace qir::macos_operator

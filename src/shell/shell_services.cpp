#include "shell/shell_services.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/folder_listing.hpp"
#include "shell/ipc.hpp"
#include "shell/notifications.hpp"
#include "shell/opener.hpp"
#include "shell/os_info.hpp"
#include "shell/process_control.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>

namespace qir::shell {
namespace {

using json = nlohmann::json;

constexpr std::string_view LOG = "qir_desktop_lib::shell";

constexpr const char* NOT_ALLOWED = "Shell operation {} is not allowed.";
constexpr const char* NOT_FOUND = "Shell operation {} not found";
constexpr const char* NOT_OBJECT = "The arguments of shell operation {} must be a JSON object.";
constexpr const char* FILE_DIALOG_HEADLESS =
    "File dialogs are not available while QIR runs in a browser. Use the page's own path picker instead.";
constexpr const char* MESSAGE_HEADLESS =
    "Message boxes are not available while QIR runs in a browser. Show the message in the page instead.";
constexpr const char* BAD_CHOICE = "invalid args `{}` for shell operation {}: expected one of {}";
constexpr const char* EMPTY_ARG = "invalid args `{}` for shell operation {}: it must not be empty";

// The shell's own operations that the capability leaves out: the page reaches settings,
// shortcuts, logs and updates only through the application's own commands.
constexpr std::array<std::string_view, 17> NOT_GRANTED{
    "store.load", "store.get", "store.set", "store.delete", "store.save", "store.clear", "store.keys", "store.reset",
    "global_shortcut.register", "global_shortcut.unregister", "global_shortcut.unregister_all", "global_shortcut.is_registered",
    "log.log",
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
};

struct Call {
    App& app;
    std::string operation;
    std::shared_ptr<ShellDone> done;

    void answer(const json& value) const { (*done)(200, value.dump(-1, ' ', false, json::error_handler_t::replace)); }
    void refuse(std::string_view sentence) const {
        (*done)(400, json(std::string(sentence)).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        return Args(operation, payload).opt<T>(key);
    }
    template <class T>
    Result<T> get(std::string_view key) const {
        return Args(operation, payload).get<T>(key);
    }
    Payload payload;
};

Result<std::string> choice(const Call& call, std::string_view key, std::initializer_list<std::string_view> allowed, std::string fallback) {
    auto value = TRY(call.opt<std::string>(key));
    if (!value) return fallback;
    if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
        return fail(fmt::format(BAD_CHOICE, key, call.operation, text::join(std::span<const std::string_view>(allowed.begin(), allowed.size()), ", ")));
    }
    return *value;
}

Result<std::vector<FileFilter>> read_filters(const Call& call) {
    std::vector<FileFilter> filters;
    auto raw = TRY(Args(call.operation, call.payload).opt_value("filters"));
    if (!raw) return filters;
    auto invalid = [&](std::string_view why) { return fail(fmt::format("invalid args `filters` for shell operation {}: {}", call.operation, why)); };
    if (!raw->is_array()) return invalid("expected a list of {name, extensions}");
    for (const auto& item : *raw) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") || !item["extensions"].is_array())
            return invalid("each filter needs a name and a list of extensions");
        FileFilter filter{item["name"].get<std::string>(), {}};
        for (const auto& extension : item["extensions"]) {
            if (!extension.is_string()) return invalid("an extension must be text");
            std::string text = extension.get<std::string>();
            if (text.starts_with(".")) text.erase(0, 1);
            if (!text.empty()) filter.extensions.push_back(std::move(text));
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

void file_dialog(const Call& call, FileDialogOptions::Mode mode) {
    if (!call.app.ui().has_window()) return call.refuse(FILE_DIALOG_HEADLESS);
    FileDialogOptions options;
    options.mode = mode;
    auto read = [&]() -> Result<void> {
        if (mode == FileDialogOptions::Mode::Open) {
            options.multiple = TRY(call.opt<bool>("multiple")).value_or(false);
            options.directory = TRY(call.opt<bool>("directory")).value_or(false);
        }
        options.filters = TRY(read_filters(call));
        options.default_path = TRY(call.opt<std::string>("defaultPath")).value_or("");
        options.title = TRY(call.opt<std::string>("title")).value_or("");
        return {};
    }();
    if (!read) return call.refuse(read.error());
    auto done = call.done;
    App* app = &call.app;
    call.app.ui().post([app, options, done] {
        app->ui().choose_files(options, [options, done](std::optional<std::vector<std::string>> paths) {
            json value = nullptr;
            if (paths && !paths->empty()) {
                if (options.mode == FileDialogOptions::Mode::Open && options.multiple) value = *paths;
                else value = paths->front();
            }
            (*done)(200, value.dump(-1, ' ', false, json::error_handler_t::replace));
        });
    });
}

void message_dialog(const Call& call) {
    if (!call.app.ui().has_window()) return call.refuse(MESSAGE_HEADLESS);
    auto message = call.get<std::string>("message");
    if (!message) return call.refuse(message.error());
    auto title = call.opt<std::string>("title");
    if (!title) return call.refuse(title.error());
    auto kind = choice(call, "kind", {"info", "warning", "error"}, "info");
    if (!kind) return call.refuse(kind.error());
    auto buttons = choice(call, "buttons", {"ok", "ok_cancel", "yes_no"}, "ok");
    if (!buttons) return call.refuse(buttons.error());
    DialogKind dialog_kind = *kind == "error" ? DialogKind::Error : *kind == "warning" ? DialogKind::Warning : DialogKind::Info;
    DialogButtons dialog_buttons = *buttons == "yes_no" ? DialogButtons::YesNo : *buttons == "ok_cancel" ? DialogButtons::OkCancel : DialogButtons::Ok;
    auto done = call.done;
    App* app = &call.app;
    call.app.ui().post([app, dialog_kind, dialog_buttons, title = title->value_or(""), text = *message, done] {
        app->ui().ask(dialog_kind, title, text, dialog_buttons, [done](bool answer) { (*done)(200, json(answer).dump()); });
    });
}

void list_folder(const Call& call) {
    auto path = call.opt<std::string>("path");
    if (!path) return call.refuse(path.error());
    auto listing = folder_listing::list(util::home_dir().value_or(std::filesystem::path()), *path);
    if (!listing) return call.refuse(listing.error());
    json entries = json::array();
    for (const auto& entry : listing->entries)
        entries.push_back({{"name", entry.name}, {"kind", entry.is_dir ? "dir" : "file"}, {"size", entry.size}});
    call.answer({{"path", listing->path.string()},
                 {"parent", listing->parent ? json(listing->parent->string()) : json(nullptr)},
                 {"entries", std::move(entries)}});
}

void app_info(const Call& call) {
    auto identity = call.app.state().try_get<ShellIdentity>();
    ShellIdentity fallback;
    const ShellIdentity& id = identity ? *identity : fallback;
    call.answer({{"name", id.name}, {"version", id.version}, {"identifier", id.identifier},
                 {"mode", call.app.ui().has_window() ? "window" : "headless"}});
}

void system_info(const Call& call) {
    auto info = os_info::read();
    call.answer({{"name", info.name}, {"version", info.version}, {"arch", info.arch}, {"family", info.family},
                 {"locale", info.locale ? json(*info.locale) : json(nullptr)}, {"hostname", info.hostname},
                 {"exe_extension", info.exe_extension}});
}

void send_notification(const Call& call) {
    auto title = call.get<std::string>("title");
    if (!title) return call.refuse(title.error());
    if (title->empty()) return call.refuse(fmt::format(EMPTY_ARG, "title", call.operation));
    auto body = call.opt<std::string>("body");
    if (!body) return call.refuse(body.error());
    notify(call.app, *title, body->value_or(""));
    call.answer(nullptr);
}

void open_url(const Call& call) {
    auto url = call.get<std::string>("url");
    if (!url) return call.refuse(url.error());
    auto with = call.opt<std::string>("with");
    if (!with) return call.refuse(with.error());
    auto opened = opener::open_url(*url, *with);
    if (!opened) return call.refuse(opened.error());
    call.answer(nullptr);
}

void open_path(const Call& call) {
    auto path = call.get<std::string>("path");
    if (!path) return call.refuse(path.error());
    auto with = call.opt<std::string>("with");
    if (!with) return call.refuse(with.error());
    auto opened = opener::open_path(*path, *with, util::home_dir().value_or(std::filesystem::path()).string());
    if (!opened) return call.refuse(opened.error());
    call.answer(nullptr);
}

void exit_process(const Call& call) {
    auto code = call.opt<std::int32_t>("code");
    if (!code) return call.refuse(code.error());
    // Answered before the exit starts, so the page hears that it was taken.
    call.answer(nullptr);
    process_control::request_exit(call.app, code->value_or(0));
}

void restart_process(const Call& call) {
    call.answer(nullptr);
    process_control::request_restart(call.app);
}

using Handler = void (*)(const Call&);

struct Operation {
    std::string_view name;
    Handler run;
};

constexpr std::array<Operation, 11> GRANTED{{
    {"app.info", app_info},
    {"os.info", system_info},
    {"dialog.open", [](const Call& call) { file_dialog(call, FileDialogOptions::Mode::Open); }},
    {"dialog.save", [](const Call& call) { file_dialog(call, FileDialogOptions::Mode::Save); }},
    {"dialog.message", message_dialog},
    {"fs.list", list_folder},
    {"notification.send", send_notification},
    {"opener.open_url", open_url},
    {"opener.open_path", open_path},
    {"process.exit", exit_process},
    {"process.restart", restart_process},
}};

}  // namespace

void call_shell_operation(App& app, const std::string& operation, const json& args, ShellDone done) {
    auto shared = std::make_shared<ShellDone>(std::move(done));
    auto as_text = [](std::string_view sentence) { return json(std::string(sentence)).dump(-1, ' ', false, json::error_handler_t::replace); };
    if (std::find(NOT_GRANTED.begin(), NOT_GRANTED.end(), operation) != NOT_GRANTED.end()) {
        log::warn(LOG, "[shell] refused shell operation {}: the interface's capability does not grant it", operation);
        return (*shared)(403, as_text(fmt::format(NOT_ALLOWED, operation)));
    }
    auto found = std::find_if(GRANTED.begin(), GRANTED.end(), [&](const Operation& op) { return op.name == operation; });
    if (found == GRANTED.end()) return (*shared)(404, as_text(fmt::format(NOT_FOUND, operation)));
    if (!args.is_object() && !args.is_null()) return (*shared)(400, as_text(fmt::format(NOT_OBJECT, operation)));
    Call call{app, operation, shared, Payload{args.is_null() ? json::object() : args}};
    found->run(call);
}

}  // namespace qir::shell

#include "app/menu.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::app {
namespace {

using shell::MenuItem;
using shell::StandardItem;

MenuItem item(std::string label, std::string id, std::string accelerator = {}) {
    return MenuItem{MenuItem::Kind::Custom, std::move(label), std::move(id), std::move(accelerator), StandardItem::None};
}
MenuItem standard(StandardItem which) { return MenuItem{MenuItem::Kind::Standard, {}, {}, {}, which}; }
MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, {}, {}, {}, StandardItem::None}; }

struct NumberedRoute {
    const char* route;
    const char* label;
    char digit;
};
constexpr NumberedRoute NUMBERED_ROUTES[] = {
    {"/", "Chat", '1'},        {"/dashboard", "Dashboard", '2'}, {"/code", "Code", '3'},       {"/farm", "AI Farm", '4'},
    {"/jobs", "Jobs", '5'},    {"/automations", "Automations", '6'}, {"/reports", "Reports", '7'}, {"/connections", "Connections", '8'},
};

struct AcceleratedRoute {
    const char* route;
    const char* label;
    const char* accelerator;
};
constexpr AcceleratedRoute MORE_ROUTES[] = {
    {"/leads", "Leads", "CmdOrCtrl+9"},
    {"/clients", "Clients", "CmdOrCtrl+0"},
    {"/intelligence", "Intelligence", "CmdOrCtrl+Shift+I"},
};

}  // namespace

shell::MenuBar menu_bar() {
    shell::MenuBar bar;
    bar.about = {"QIR — Torvan Digital Intelligence", "Torvan Digital Intelligence", "© Torvan Digital", "https://torvan.ai"};

    bar.submenus.push_back({"QIR",
                            {standard(StandardItem::About), separator(), item("Settings…", "nav:/settings", "Cmd+,"), separator(),
                             standard(StandardItem::Services), separator(), standard(StandardItem::Hide),
                             standard(StandardItem::HideOthers), separator(), standard(StandardItem::Quit)}});
    bar.submenus.push_back({"File", {item("New Chat", "action:new-chat", "CmdOrCtrl+N"), separator(), standard(StandardItem::CloseWindow)}});
    bar.submenus.push_back({"Edit",
                            {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
                             standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}});

    shell::Submenu view{"View", {}};
    for (auto& r : NUMBERED_ROUTES) view.items.push_back(item(r.label, fmt::format("nav:{}", r.route), fmt::format("CmdOrCtrl+{}", r.digit)));
    view.items.push_back(separator());
    for (auto& r : MORE_ROUTES) view.items.push_back(item(r.label, fmt::format("nav:{}", r.route), r.accelerator));
    bar.submenus.push_back(std::move(view));

    bar.submenus.push_back({"Help", {item("Help for This Page", "action:help-context", "F1"), separator(), item("QIR Help", "nav:/help")}});
    return bar;
}

void on_menu_event(shell::App& app, const std::string& id) {
    std::string_view text = id;
    if (text.starts_with("nav:")) app.emit("menu-nav", std::string(text.substr(4)));
    else if (text.starts_with("action:")) app.emit("menu-action", std::string(text.substr(7)));
}

}  // namespace qir::app

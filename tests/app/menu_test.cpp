#include "app/app.hpp"

#include "app/menu.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::app {
namespace {

TEST(Menu, ItemIdsBecomeNavigationAndActionEvents) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    std::vector<std::string> seen;
    app.events().listen([&](const shell::Event& e) { seen.push_back(e.name + " " + e.payload_json); });
    struct Case {
        const char* id;
        const char* event;  // nullptr: nothing is sent
    };
    const Case cases[] = {
        {"nav:/settings", R"(menu-nav "/settings")"}, {"nav:/", R"(menu-nav "/")"},
        {"action:help-context", R"(menu-action "help-context")"}, {"nav:", R"(menu-nav "")"},
        {"action:", R"(menu-action "")"},         {"navigate", nullptr}, {"Nav:/x", nullptr}, {"act", nullptr}, {"", nullptr},
    };
    for (auto& c : cases) {
        seen.clear();
        on_menu_event(app, c.id);
        if (c.event) EXPECT_EQ(seen, std::vector<std::string>{c.event}) << c.id;
        else EXPECT_TRUE(seen.empty()) << c.id;
    }
}

TEST(Menu, BarHasTheFiveSubmenusAndTheViewRoutes) {
    auto bar = menu_bar();
    std::vector<std::string> labels;
    for (auto& submenu : bar.submenus) labels.push_back(submenu.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"QIR", "File", "Edit", "View", "Help"}));

    std::vector<std::string> view;
    for (auto& item : bar.submenus[3].items)
        view.push_back(item.kind == shell::MenuItem::Kind::Separator ? "—" : item.label + " " + item.id + " " + item.accelerator);
    EXPECT_EQ(view, (std::vector<std::string>{
                        "Chat nav:/ CmdOrCtrl+1", "Dashboard nav:/dashboard CmdOrCtrl+2", "Code nav:/code CmdOrCtrl+3",
                        "AI Farm nav:/farm CmdOrCtrl+4", "Jobs nav:/jobs CmdOrCtrl+5", "Automations nav:/automations CmdOrCtrl+6",
                        "Reports nav:/reports CmdOrCtrl+7", "Connections nav:/connections CmdOrCtrl+8", "—",
                        "Leads nav:/leads CmdOrCtrl+9", "Clients nav:/clients CmdOrCtrl+0",
                        "Intelligence nav:/intelligence CmdOrCtrl+Shift+I"}));
    auto& settings = bar.submenus[0].items[2];
    EXPECT_EQ(settings.label + " " + settings.id + " " + settings.accelerator, "Settings… nav:/settings Cmd+,");
    auto& help = bar.submenus[4].items;
    EXPECT_EQ(help.front().id, "action:help-context");
    EXPECT_EQ(help.front().accelerator, "F1");
    EXPECT_EQ(help.back().id, "nav:/help");
    EXPECT_EQ(help.back().accelerator, "");
}

}  // namespace
}  // namespace qir::app

#pragma once
// The menu bar of the application and the handler of its items.
#include "shell/ui.hpp"

#include <string>

namespace qir::shell {
class App;
}

namespace qir::app {

shell::MenuBar menu_bar();
void on_menu_event(shell::App& app, const std::string& id);

}  // namespace qir::app

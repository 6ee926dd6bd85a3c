#pragma once
// The owner of the main thread's loop without a window, for a headless run.
#include "shell/ui.hpp"

namespace qir::shell {

std::unique_ptr<Ui> make_headless_ui();

}  // namespace qir::shell

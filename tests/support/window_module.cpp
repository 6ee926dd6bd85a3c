// The test program is not installed beside the window and shortcut modules, so every
// window and global shortcut that a test opens in this process uses the modules as built.
#include "shell/window_module.hpp"
#include "support/build_paths.hpp"

namespace {
const bool MODULE_FOLDER_SET = (qir::shell::set_module_folder(qir::test::module_folder()), true);
}

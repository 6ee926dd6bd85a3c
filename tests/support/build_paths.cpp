#include "support/build_paths.hpp"

namespace qir::test {

std::filesystem::path desktop_binary() { return QIR_DESKTOP_BINARY; }
std::filesystem::path source_dir() { return QIR_SOURCE_DIR; }
std::filesystem::path sqlcipher_shell() { return QIR_SQLCIPHER_SHELL; }

}  // namespace qir::test

#include "support/build_paths.hpp"

namespace qir::test {

std::filesystem::path desktop_binary() { return QIR_DESKTOP_BINARY; }
std::filesystem::path source_dir() { return QIR_SOURCE_DIR; }
std::filesystem::path sqlcipher_shell() { return QIR_SQLCIPHER_SHELL; }
std::filesystem::path module_folder() { return QIR_MODULE_FOLDER; }
std::filesystem::path local_auth_shim() { return QIR_LOCAL_AUTH_SHIM; }
std::filesystem::path sherpa_stub() { return QIR_SHERPA_STUB; }
std::filesystem::path local_auth_testshim() { return QIR_LOCAL_AUTH_TESTSHIM; }
std::filesystem::path local_auth_probe() { return QIR_LOCAL_AUTH_PROBE; }
std::filesystem::path local_auth_stuck_pam() { return QIR_LOCAL_AUTH_STUCK_PAM; }

}  // namespace qir::test

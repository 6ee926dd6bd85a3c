#pragma once
// Where this build put the program and where its sources are. Only build_paths.cpp sees
// the absolute paths, so every other test unit compiles the same in any clone folder and
// the compiler cache can share its results between clones.
#include <filesystem>

namespace qir::test {

std::filesystem::path desktop_binary();  // the qir-desktop executable of this build
std::filesystem::path source_dir();      // the top of the source tree
std::filesystem::path sqlcipher_shell(); // the sqlcipher shell built with the library
// The owner-check shim of the product, the test shim that answers as told, and the probe
// program that loads a shim in a process of its own.
// The folder of the window and shortcut modules as built, for tests that open them in the test process.
std::filesystem::path module_folder();
std::filesystem::path local_auth_shim();
std::filesystem::path local_auth_testshim();
std::filesystem::path local_auth_probe();
// A pam_authenticate that never returns, preloaded to stand for a PAM stack that hangs.
std::filesystem::path local_auth_stuck_pam();
// The stand-in for the speech library (same exported names, records what it is given).
std::filesystem::path sherpa_stub();

}  // namespace qir::test

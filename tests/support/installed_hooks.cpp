// The test program runs with the hooks the start-up installs, so that a module below reaches
// the modules above it as it does in the application.
#include "app/hooks.hpp"

#include <gtest/gtest.h>

namespace {

class InstalledHooks : public ::testing::Environment {
public:
    void SetUp() override { qir::app::install_hooks(); }
};

[[maybe_unused]] ::testing::Environment* const INSTALLED = ::testing::AddGlobalTestEnvironment(new InstalledHooks);

}  // namespace

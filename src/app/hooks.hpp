#pragma once
// The calls up the layers: a lower module that must reach a higher one offers a hook, and
// the start-up installs them all here, before anything runs. The test program installs the
// same hooks, so that every test sees the application as it runs.

namespace qir::app {

void install_hooks();

}  // namespace qir::app

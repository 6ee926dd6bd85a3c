#include "app/hooks.hpp"

#include "conversation/context_tools.hpp"

namespace qir::app {

void install_hooks() {
    context_tools::install();
}

}  // namespace qir::app

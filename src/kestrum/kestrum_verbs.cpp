#include "kestrum/kestrum_verbs.hpp"

namespace qir::kestrum_verbs {

ChildGroupsGuard lock_child_groups() {
    // Function-local and never destroyed: the exit path may still lock it while static
    // destructors run on another thread.
    static auto* groups = new Locked<ChildProcessGroups>;
    return groups->lock();
}

}  // namespace qir::kestrum_verbs

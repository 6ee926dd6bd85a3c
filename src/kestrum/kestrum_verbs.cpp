#include "kestrum/kestrum_verbs.hpp"

namespace qir::kestrum_verbs {

ChildGroupsGuard lock_child_groups() {
    // Function-local and never destroyed: the exit path may still lock it while static
    // destructors run on another thread.
    static auto* lock = new std::mutex;  // guards groups
    static auto* groups = new ChildProcessGroups;
    return ChildGroupsGuard(std::unique_lock(*lock), groups);
}

}  // namespace qir::kestrum_verbs

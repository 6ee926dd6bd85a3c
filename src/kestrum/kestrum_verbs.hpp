#pragma once
// The pipeline bridge's process-wide bookkeeping that outlives any one request: the process
// groups of running pipeline jobs, test gates and project commands, which the exit request
// kills so that no build or test keeps running after the application is gone.
#include "core/locked.hpp"

#include <set>
#include <sys/types.h>

namespace qir::kestrum_verbs {

// The process-group ids of the children that are running now. A runner adds its child's
// group as soon as the child runs and removes it once the child and its group are gone.
using ChildProcessGroups = std::set<pid_t>;

// The locked set; the lock is released when the guard goes. Holders never block while they
// hold it (no waiting on children, prompts or the network), so the exit path may take it.
using ChildGroupsGuard = Locked<ChildProcessGroups>::Guard;

// Locks the process-wide set, created on first use. A std::mutex is never left poisoned by
// a holder that failed, so there is no poisoned state to report here.
ChildGroupsGuard lock_child_groups();

}  // namespace qir::kestrum_verbs

#pragma once
// Folder write grants given to command-line engines for one chat only ("this chat only").
#include "core/locked.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace qir::shell {
class App;
}

namespace qir::write_grants {

using WriteGrants = std::map<std::string, std::set<std::string>>;  // conversation id -> granted folders
// Registered empty by the run function, before the start-up step.
struct WriteGrantsState : Locked<WriteGrants> {};

// Absent before the run function registered it.
std::shared_ptr<WriteGrantsState> write_grants_state(shell::App& app);

}  // namespace qir::write_grants

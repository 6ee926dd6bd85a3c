#pragma once
// Folder write grants given to command-line engines for one chat only ("this chat only").
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qir::shell {
class App;
}

namespace qir::write_grants {

// Registered empty by the run function, before the start-up step.
struct WriteGrantsState {
    std::mutex lock;  // guards grants
    std::map<std::string, std::set<std::string>> grants;  // conversation id -> granted folders
};

// Absent before the run function registered it.
std::shared_ptr<WriteGrantsState> write_grants_state(shell::App& app);

}  // namespace qir::write_grants

#include "work/job_workspace.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::job_workspace {

void schedule_publish(shell::App&) {
    // Publishing needs the signed-in account, which is not available yet; say so once.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::job_workspace", "[workspace] publication is not available yet");
}

}  // namespace qir::job_workspace

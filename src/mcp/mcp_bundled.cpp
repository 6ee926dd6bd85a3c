#include "mcp/mcp_bundled.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::mcp {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::mcp";
constexpr const char* NOT_AVAILABLE = "[bundled-mcp] installing the application's own servers for packs is not available yet.";

std::atomic<bool> NOTED{false};

}  // namespace

void install_bundled_for_pack(shell::App&, std::vector<std::string>, std::vector<std::string>) {
    // Every pack install starts this; one line per run says enough.
    if (!NOTED.exchange(true)) log::info(LOG, "{}", NOT_AVAILABLE);
}

}  // namespace qir::mcp

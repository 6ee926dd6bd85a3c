#include "account/site_scope.hpp"

#include <mutex>

namespace qir::site_scope {
namespace {

std::mutex g_lock;  // guards g_site
std::optional<std::string> g_site;

}  // namespace

std::optional<std::string> active_site() {
    std::lock_guard guard(g_lock);
    return g_site;
}

void set_active_site(std::optional<std::string> domain) {
    std::lock_guard guard(g_lock);
    g_site = std::move(domain);
}

}  // namespace qir::site_scope

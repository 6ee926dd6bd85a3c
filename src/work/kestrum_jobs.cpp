#include "work/kestrum_jobs.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>

#include <atomic>

namespace qir::kestrum_jobs {
namespace {

bool holds_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto cp = unicode::next_code_point(text, at);
        if (cp && unicode::is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace

JobRegistryGuard lock_job_registry() {
    // Never destroyed, as the child groups: runners may still report while the process exits.
    static auto* jobs = new Locked<KestrumJobRegistry>;
    return jobs->lock();
}

std::uint64_t next_job_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string display_command_line(const std::vector<std::string>& args) {
    std::string text = "kestrum";
    for (const auto& arg : args) {
        text.push_back(' ');
        text += arg.empty() || holds_white_space(arg) ? qir::text::debug_quoted(arg) : arg;
    }
    return text;
}

}  // namespace qir::kestrum_jobs

#include "engines/cli_llm.hpp"

#include "core/unicode.hpp"
#include "engines/cloud_llm_pipeline.hpp"
#include "shell/private_temp.hpp"

#include <sys/stat.h>

namespace qir::cli_llm {

namespace fs = std::filesystem;

void remove_stale_attachments_in(const fs::path& folder, rt::WallTime now) {
    const rt::WallTime cutoff = now - ATTACHMENT_MAX_AGE;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::string name = it->path().filename().string();
        if (name.size() <= 10 || !name.starts_with(ATTACHMENT_PREFIX)) continue;
        // The entry itself, not what a link points to: a link is removed, never followed.
        struct stat info{};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        auto modified = rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (modified >= cutoff) continue;
        std::error_code ignored;
        if (S_ISDIR(info.st_mode))
            fs::remove_all(it->path(), ignored);
        else
            fs::remove(it->path(), ignored);
    }
}

void remove_stale_attachments(const fs::path& data_dir) {
    rt::spawn_thread([data_dir] {
        if (auto folder = shell::private_temp_dir(data_dir)) remove_stale_attachments_in(*folder, rt::clock().now());
    });
}

void store_denial(const std::string& conversation_key, const mcp_host::DeniedTool& denied) {
    auto store = mcp_host::lock_denial_store(mcp_host::DenialStoreKind::CommandLine);
    mcp_host::remember_denial(*store, conversation_key, denied);
}

std::string denial_reply_suffix(const mcp_host::DeniedTool& denied, std::string_view reply) {
    std::string message = cloud_llm::stopped_here_message(denied);
    if (unicode::trim_white_space(reply).empty()) return message;
    return "\n\n" + message;
}

}  // namespace qir::cli_llm

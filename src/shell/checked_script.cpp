#include "shell/checked_script.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/http_exchange.hpp"
#include "shell/private_temp.hpp"

namespace qir::shell::checked_script {
namespace {

bool digest_matches(std::string_view bytes, std::string_view pinned) {
    return text::ascii_lower(util::sha256_hex(bytes)) == text::ascii_lower(pinned);
}

}  // namespace

std::expected<limited_run::ProcessResult, Failure> download_and_run(const std::filesystem::path& data_dir, const Script& script,
                                                                    std::string_view interpreter, std::string_view file_prefix,
                                                                    std::optional<std::chrono::seconds> limit,
                                                                    const std::function<void()>& before_run) {
    using Kind = Failure::Kind;
    if (script.sha256.empty()) return std::unexpected(Failure{Kind::NotPinned, ""});
    http_exchange::Request request;
    request.url = script.url;
    auto reply = http_exchange::send(request);
    if (!reply) return std::unexpected(Failure{Kind::Unreachable, reply.error()});
    if (!reply->success()) return std::unexpected(Failure{Kind::Unreachable, http_exchange::status_text(reply->status)});
    if (!digest_matches(reply->body, script.sha256)) return std::unexpected(Failure{Kind::Changed, ""});

    // Kept where only this user can reach it, and checked again as it lies there before the
    // interpreter reads it, so what runs is what was checked.
    auto folder = private_temp_dir(data_dir);
    if (!folder) return std::unexpected(Failure{Kind::Local, folder.error()});
    const std::filesystem::path file = *folder / (std::string(file_prefix) + util::random_hex(8) + ".sh");
    if (auto written = fs_atomic::write_file(file, reply->body, 0600); !written) return std::unexpected(Failure{Kind::Local, written.error()});
    struct Remove {
        std::filesystem::path path;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } remove{file};
    auto saved = file_read::read_own(file);
    if (!saved || !digest_matches(*saved, script.sha256)) return std::unexpected(Failure{Kind::Changed, ""});

    if (before_run) before_run();
    auto ran = limited_run::run_with_limit({.program = std::string(interpreter), .args = {file.string()}}, limit);
    if (!ran) return std::unexpected(Failure{Kind::Local, ran.error()});
    return *ran;
}

}  // namespace qir::shell::checked_script

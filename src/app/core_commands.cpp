#include "app/core_commands.hpp"

#include "account/admin.hpp"
#include "core/log.hpp"
#include "diagnostics/debug_bundle.hpp"
#include "shell/notices.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::app::core_commands {

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
        else if (c1) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        else out.push_back(text[i]);
    }
    return out;
}

Result<nlohmann::json> take_notices(shell::App&, const shell::Args&) {
    auto reply = nlohmann::json::array();
    for (auto& notice : notices::take_all())
        reply.push_back(nlohmann::json{{"level", notice.level}, {"message", notice.message}});
    return reply;
}

Result<nlohmann::json> log_client_event(shell::App&, const shell::Args& args) {
    auto level = TRY(args.text("level"));
    // One record per call: the page's text cannot start a line of its own (a forged record
    // that debug bundles would then carry) or move the cursor of whoever reads the log. A key
    // or token the page passes along (a failed request's headers) never reaches the file.
    auto message = escape_controls(diagnostics::redact_patterns(TRY(args.text("message"))));
    // Exact, case-sensitive: anything but "warn" and "error" is an info line.
    if (level == "error") log::error(log::APP, "{}", message);
    else if (level == "warn") log::warn(log::APP, "{}", message);
    else log::info(log::APP, "{}", message);
    return nullptr;
}

Result<nlohmann::json> is_admin_build(shell::App&, const shell::Args&) { return admin::is_admin_build(); }


}  // namespace qir::app::core_commands

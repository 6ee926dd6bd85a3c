#pragma once
// User notices: failures that happen away from any command (the vault cannot be read, the
// database opened in a fallback way) are queued here and announced with "qir-notice"; the
// interface drains them with take_notices.
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::notices {

struct Notice {
    std::string level;  // always "warning" for notices the application raises
    std::string message;
};

inline constexpr std::size_t MAX_NOTICES = 20;
inline constexpr const char* NOTICE_EVENT = "qir-notice";

// Stores the application handle once; until then notices are queued without an event.
void set_app_handle(shell::App* app);
void push_notice(std::string message);
// Takes every queued notice, oldest first, leaving the queue empty.
std::vector<Notice> take_all();

}  // namespace qir::notices

#include "shell/notices.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace qir::notices {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::notices";

std::mutex NOTICE_LOCK;  // guards NOTICE_QUEUE; held only to append, trim or take
std::deque<Notice> NOTICE_QUEUE;
std::atomic<shell::App*> APP_HANDLE{nullptr};

}  // namespace

void set_app_handle(shell::App* app) { APP_HANDLE.store(app); }

void push_notice(std::string message) {
    log::warn(LOG, "[notice] {}", message);
    {
        std::lock_guard guard(NOTICE_LOCK);
        while (NOTICE_QUEUE.size() >= MAX_NOTICES) NOTICE_QUEUE.pop_front();
        NOTICE_QUEUE.push_back(Notice{"warning", std::move(message)});
    }
    if (auto* app = APP_HANDLE.load()) app->emit(NOTICE_EVENT, nullptr);
}

std::vector<Notice> take_all() {
    std::deque<Notice> taken;
    {
        std::lock_guard guard(NOTICE_LOCK);
        taken.swap(NOTICE_QUEUE);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace qir::notices

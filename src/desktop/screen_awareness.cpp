#include "desktop/screen_awareness.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app.hpp"
#include "shell/private_temp.hpp"
#include "storage/settings.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qir::screen_awareness {

std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app) {
    return app.state().try_get<ScreenAwarenessState>();
}

void apply_settings(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    if (settings::get_string(app, "screen_awareness_enabled") == "true") state->lock()->enabled = true;
    if (auto stored = settings::get_string(app, "screen_awareness_interval"))
        if (auto seconds = text::parse_unsigned(*stored))
            state->lock()->interval_secs = std::clamp(*seconds, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS);
}

void remove_capture_files(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    auto folder = shell::private_temp_dir(data_dir);
    if (!folder) return;
    int dir_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(*folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if ((name.size() > 10 && name.starts_with(CAPTURE_PREFIX)) || name == PERMISSION_TEST_FILE)
            names.push_back(std::move(name));
    }
    for (const auto& name : names) (void)::unlinkat(dir_fd, name.c_str(), 0);
    ::close(dir_fd);
}

void analyse_screen(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    if (!state->lock()->enabled) return;
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::screen_awareness", "[screen] screen analysis is not available yet");
}

rt::Timer spawn_awareness_loop(shell::App& app) { return spawn_awareness_loop(app, analyse_screen); }

rt::Timer spawn_awareness_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_loop(app, AWARENESS_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        pass(app);
        std::uint64_t interval = DEFAULT_INTERVAL_SECS;
        if (auto state = screen_awareness_state(app)) interval = state->lock()->interval_secs;
        return std::chrono::seconds(std::clamp(interval, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS));
    });
}

}  // namespace qir::screen_awareness

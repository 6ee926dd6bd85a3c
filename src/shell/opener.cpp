#include "shell/opener.hpp"

#include "core/log.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

extern char** environ;

namespace qir::shell::opener {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::opener";
// How often a started program is looked at until it has ended and is reaped.
constexpr auto REAP_PERIOD = std::chrono::seconds(1);

constexpr const char* REFUSED_URL = "This address is not one QIR opens: only mailto:, tel:, http:// and https:// addresses are.";
constexpr const char* REFUSED_URL_LOG = "[opener] refused to open an address ({}): it does not match the open pattern";
constexpr const char* CONTROL_URL = "This address holds control characters, so QIR does not open it.";
constexpr const char* CONTROL_URL_LOG = "[opener] refused to open an address ({}): it holds control characters";
constexpr const char* NO_OPENER = "No program to open it was found (xdg-open is not installed): {}";
constexpr const char* BAD_APP_ID = "\"{}\" is not a desktop-entry id.";
constexpr const char* NO_APP = "No application with the desktop-entry id \"{}\" is installed.";
constexpr const char* APP_FAILED = "\"{}\" could not be started: {}";
constexpr const char* PATH_NOT_ABSOLUTE = "The path to open must be absolute.";
constexpr const char* PATH_OUTSIDE_HOME = "Only files inside your home folder can be opened.";
constexpr const char* PATH_MISSING = "\"{}\" does not exist.";
constexpr const char* PATH_RUNS = "\"{}\" is a program or launcher; QIR does not run it by opening it.";
constexpr const char* PATH_NOT_FILE = "\"{}\" is neither a file nor a folder, so QIR does not open it.";
constexpr const char* REFUSED_PATH_LOG = "[opener] refused to open a path: {}";

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// What a log line may show of an address: its scheme only, since the rest may carry a token.
std::string scheme_of(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon > 32) return "no scheme";
    std::string scheme(address.substr(0, colon + 1));
    if (has_control(scheme)) return "no scheme";
    return scheme;
}

Result<void> spawn_default_opener(const std::string& target) {
    auto started = start_default_opener(target);
    if (!started) return fail(fmt::format(NO_OPENER, started.error()));
    return {};
}

}  // namespace

Result<void> start_default_opener(const std::string& target) { return start_detached("xdg-open", {target}); }

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program starts with no signal held back, whatever this thread holds (SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(std::strerror(rc));
    // Reaped by a timer, not by a thread that waits: the program (a settings window, a browser
    // started anew) may stay open for hours, and enough of them would hold every thread of a pool.
    rt::run_loop(REAP_PERIOD, [pid](std::stop_token) -> std::optional<rt::Duration> {
        const pid_t seen = ::waitpid(pid, nullptr, WNOHANG);
        if (seen == 0 || (seen < 0 && errno == EINTR)) return REAP_PERIOD;
        return std::nullopt;
    });
    return {};
}

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

Result<void> launch_info(GDesktopAppInfo* info, const std::string& id, const std::string& uri) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    if (!g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) {
        std::string why = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(fmt::format(APP_FAILED, id, why));
    }
    return {};
}

// Launches the application of desktop entry `id` with one URI.
Result<void> launch_with(const std::string& id, const std::string& uri) {
    std::string file = id.ends_with(".desktop") ? id : id + ".desktop";
    // An id names an installed entry; a path would name any file as a launcher.
    if (id.empty() || id.find('/') != std::string::npos || id.starts_with(".") || has_control(id)) return fail(fmt::format(BAD_APP_ID, id));
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new(file.c_str()));
    if (!info) return fail(fmt::format(NO_APP, id));
    return launch_info(info.get(), id, uri);
}

// Launches the application that the desktop-entry file at `entry` describes with one URI.
Result<void> launch_entry_file(const std::string& entry, const std::string& uri) {
    if (has_control(entry) || !entry.ends_with(".desktop")) return fail(fmt::format(BAD_APP_ID, entry));
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(entry.c_str()));
    if (!info) return fail(fmt::format(NO_APP, entry));
    return launch_info(info.get(), entry, uri);
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The real path of a file to open; inside `home` when one is given.
Result<fs::path> checked_path(const std::string& text, const std::optional<std::string>& home) {
    fs::path path(text);
    if (text.empty() || !path.is_absolute() || has_control(text)) return fail(PATH_NOT_ABSOLUTE);
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return fail(fmt::format(PATH_MISSING, text));
    if (home) {
        fs::path real_home = fs::canonical(*home, ec);
        if (ec || !inside(real, real_home)) return fail(PATH_OUTSIDE_HOME);
    }
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) return fail(fmt::format(PATH_MISSING, text));
    // The program that opens it would wait on a FIFO for good, or read a device without end.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(fmt::format(PATH_NOT_FILE, text));
    std::string name = real.filename().string();
    bool launcher = name.ends_with(".desktop");
    bool program = S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (launcher || program) return fail(fmt::format(PATH_RUNS, text));
    return real;
}

}  // namespace

namespace {

std::unique_ptr<GDesktopAppInfo, ObjectUnref> entry_by_id(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos || id.starts_with(".") || has_control(id)) return nullptr;
    std::string file = id.ends_with(".desktop") ? id : id + ".desktop";
    return std::unique_ptr<GDesktopAppInfo, ObjectUnref>(g_desktop_app_info_new(file.c_str()));
}

std::string folded(const char* text) {
    gchar* fold = g_utf8_casefold(text, -1);
    std::string out = fold ? fold : "";
    g_free(fold);
    return out;
}

std::unique_ptr<GDesktopAppInfo, ObjectUnref> entry_by_name(const std::string& name) {
    if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) return nullptr;
    std::string wanted = folded(name.c_str());
    GList* all = g_app_info_get_all();
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> found;
    for (GList* at = all; at && !found; at = at->next) {
        auto* info = static_cast<GAppInfo*>(at->data);
        const char* shown = g_app_info_get_name(info);
        if (G_IS_DESKTOP_APP_INFO(info) && shown && folded(shown) == wanted)
            found.reset(G_DESKTOP_APP_INFO(g_object_ref(info)));
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

}  // namespace

bool has_desktop_entry(const std::string& id) { return entry_by_id(id) != nullptr; }

Result<void> launch_application(const std::string& name) {
    auto info = entry_by_id(name);
    if (!info) info = entry_by_name(name);
    if (!info) return fail(fmt::format("Could not open '{}'.", name));
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; it closes every
    // descriptor but the three it is given.
    gboolean started = g_desktop_app_info_launch_uris_as_manager_with_fds(info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                                                          nullptr, nullptr, nullptr, null_fd, null_fd, null_fd, &error);
    if (null_fd >= 0) ::close(null_fd);
    if (!started) {
        std::string why = error && error->message ? error->message : "";
        if (error) g_error_free(error);
        return fail(why.empty() ? fmt::format("Could not open '{}'.", name) : why);
    }
    return {};
}

bool matches_open_pattern(std::string_view address) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!address.starts_with(prefix)) continue;
        std::string_view rest = address.substr(prefix.size());
        // One word character, then at least one more character that is not a line break.
        if (rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n') return true;
    }
    return false;
}

Result<void> open_url(const std::string& url, const std::optional<std::string>& with) {
    if (!matches_open_pattern(url)) {
        log::warn(LOG, REFUSED_URL_LOG, scheme_of(url));
        return fail(REFUSED_URL);
    }
    // What the pattern lets through after its first characters is handed to another
    // program: a line break or other control character there is never part of an address.
    if (has_control(url)) {
        log::warn(LOG, CONTROL_URL_LOG, scheme_of(url));
        return fail(CONTROL_URL);
    }
    if (with) return launch_with(*with, url);
    return spawn_default_opener(url);
}

Result<void> open_path(const std::string& path, const std::optional<std::string>& with, const std::string& home) {
    auto real = checked_path(path, home);
    if (!real) {
        log::warn(LOG, REFUSED_PATH_LOG, real.error());
        return fail(real.error());
    }
    if (with) {
        gchar* uri = g_filename_to_uri(real->c_str(), nullptr, nullptr);
        if (!uri) return fail(fmt::format(PATH_MISSING, path));
        std::string text = uri;
        g_free(uri);
        return launch_with(*with, text);
    }
    return spawn_default_opener(real->string());
}

Result<void> open_file(const std::string& path, const std::string& with) {
    auto real = checked_path(path, std::nullopt);
    if (!real) {
        log::warn(LOG, REFUSED_PATH_LOG, real.error());
        return fail(real.error());
    }
    if (with.empty()) return start_default_opener(real->string());
    gchar* uri = g_filename_to_uri(real->c_str(), nullptr, nullptr);
    if (!uri) return fail(fmt::format(PATH_MISSING, path));
    std::string text = uri;
    g_free(uri);
    return with.starts_with("/") ? launch_entry_file(with, text) : launch_with(with, text);
}

}  // namespace qir::shell::opener

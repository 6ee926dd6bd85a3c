#include "app/app.hpp"

#include "account/telemetry.hpp"
#include "app/context.hpp"
#include "app/options.hpp"
#include "app/packs.hpp"
#include "app/router.hpp"
#include "app/setup.hpp"
#include "conversation/write_grants.hpp"
#include "core/locked.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/notices.hpp"
#include "shell/private_temp.hpp"
#include "shell/process_control.hpp"
#include "shell/resources.hpp"
#include "shell/shell_services.hpp"
#include "shell/single_instance.hpp"
#include "shell/ui_headless.hpp"
#include "shell/window_module.hpp"
#include "storage/audit.hpp"
#include "storage/chat_store.hpp"
#include "storage/keystore.hpp"
#include "storage/keystore_secret_service.hpp"
#include "storage/settings.hpp"
#include "update/app_update.hpp"
#include "update/updater.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <thread>

namespace qir::app {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8388608;
constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 40000;

// The context is built on a thread of its own with a large stack, and waited for.
ApplicationContext build_context() {
    struct Job {
        ApplicationContext context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(arg)->context = ApplicationContext{};
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) log::stop_process("unable to create thread with 8MiB stack", log::Stop::Exit);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return job.context;
}

int QUIT_PIPE[2] = {-1, -1};

// SIGINT and SIGTERM become the exit request, so the chat history and stores are saved.
// Libraries start threads before main, so a handler that only writes a byte is used
// rather than a signal mask.
void watch_quit_signals(shell::App& app) {
    if (::pipe2(QUIT_PIPE, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = [](int) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(QUIT_PIPE[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread([&app] {
        char byte;
        while (::read(QUIT_PIPE[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Set-up may be waiting for the keyring's prompt: that wait ends now too.
        keystore::stop_keyring_waits();
        app.request_exit();
    }).detach();
}

bool has_display() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int run(int argc, char** argv) {
    auto options = parse_options(std::span(argv, static_cast<std::size_t>(argc)));
    if (!options) {
        std::fprintf(stderr, "qir-desktop: %s\n", options.error().c_str());
        return 2;
    }
    bool headless = options->headless || !has_display();
    shell::process_control::remember_launch(std::span(argv, static_cast<std::size_t>(argc)));
    auto context = build_context();
    auto paths = shell::resolve_paths(context.identifier);
    if (paths.data_dir.empty()) {
        std::fprintf(stderr, "qir-desktop: neither XDG_DATA_HOME nor HOME is set\n");
        return 1;
    }

    // Everything the application keeps there is the user's own: nobody else may look in.
    if (auto made = shell::ensure_private_dir(paths.data_dir); !made) std::fprintf(stderr, "qir-desktop: %s\n", made.error().c_str());

    // A later launch only hands over; the App it would signal exists once the shell is built.
    // A headless copy answers with its interface address, which the later launch prints (the
    // socket is this user's alone); a window copy brings its window forward instead.
    std::atomic<shell::App*> running{nullptr};
    auto interface_line = std::make_shared<Locked<std::string>>();
    auto instance = shell::SingleInstance::acquire(paths.data_dir, [&running, interface_line] {
        if (auto* app = running.load()) app->ui().post([app] { on_second_instance(*app); });
        return *interface_line->lock();
    });
    if (!instance) {
        std::fprintf(stderr, "qir-desktop: %s\n", instance.error().c_str());
        return 1;
    }
    if (instance->role == shell::SingleInstance::Role::HandedOver) {
        if (!instance->reply.empty()) {
            std::printf("%s\n", instance->reply.c_str());
            std::fflush(stdout);
        }
        return 0;
    }

    log::configure({.file = paths.log_dir / (context.product_name + ".log"), .max_file_bytes = LOG_FILE_MAX_BYTES, .to_stdout = true});
    telemetry::install_log_hook();

    shell::App app(paths);
    app.state().manage(std::make_shared<Options>(*options));
    app.state().manage(std::make_shared<shell::ShellIdentity>(shell::ShellIdentity{context.product_name, context.version, context.identifier}));
    app.state().manage(std::make_shared<app_update::UpdaterState>());
    app.stores().on_set_aside([](const std::filesystem::path& original, const std::filesystem::path& aside, const std::vector<std::string>& refused) {
        if (refused.empty())
            notices::push_notice(fmt::format("{} could not be read, so QIR set it aside as {} and started with defaults.",
                                             original.filename().string(), aside.filename().string()));
        else
            notices::push_notice(fmt::format("Some values in {} could not be read, so QIR kept a copy as {} and started without them.",
                                             original.filename().string(), aside.filename().string()));
    });

    // The page names the commands that have bodies, so it never asks for one that has none. A
    // build without a release key cannot update at all: its update commands only refuse, so the
    // page is told they are not there either.
    const bool can_update = !updater::Settings{}.public_key.empty();
    auto updates = [](std::string_view name) { return name == "app_update_check" || name == "app_update_download" || name == "app_update_install"; };
    std::vector<std::string> built;
    for (const auto& row : command_table())
        if (row.body && (can_update || !updates(row.name))) built.emplace_back(row.name);
    shell::assets::set_built_commands(std::move(built));

    // The key never reaches the log: it goes to the page (fragment or injected script) only.
    shell::Bridge bridge(&app, &app.events(), dispatch_command, util::random_hex(32),
                         {.limits = {}, .answers_at_once = answers_at_once, .shell = shell::call_shell_operation});
    if (auto started = bridge.start(options->port); !started)
        log::stop_process(fmt::format("error while building QIR Desktop: {}", started.error()), log::Stop::Exit);
    app.state().manage(std::make_shared<write_grants::WriteGrantsState>());

    if (headless) {
        app.attach_ui(shell::make_headless_ui());
    } else {
        auto window = context.window;
        window.origin = bridge.origin();
        window.url = bridge.origin() + "/";
        window.injected_script = fmt::format("window.__QIR_KEY__ = {};", nlohmann::json(bridge.key()).dump());
        if (auto resources = shell::resource_dir(); resources && util::path_exists(*resources / "icons" / "32x32.png"))
            window.icon_path = (*resources / "icons" / "32x32.png").string();
        window.tray_tooltip = context.product_name;
        auto ui = shell::make_gtk_ui(window);
        if (!ui) log::stop_process(fmt::format("error while building QIR Desktop: {}", ui.error()), log::Stop::Exit);
        app.attach_ui(std::move(*ui));
    }
    running.store(&app);
    watch_quit_signals(app);

    // Printed once set-up has opened the database and registered every state, so a page
    // opened from it never meets a half-started application; or as soon as set-up waits for
    // the user (its command calls then wait for set-up). Straight to stdout: the address
    // carries the key, so it must never enter the log file.
    auto print_interface_line = [&] {
        if (!headless || !interface_line->lock()->empty()) return;
        auto line = fmt::format("Interface: {}/#key={}", bridge.origin(), bridge.key());
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        *interface_line->lock() = std::move(line);
    };
    app.state().manage(std::make_shared<StartupWaits>(StartupWaits{[&](std::optional<std::string> what) {
        const bool waiting = what.has_value();
        bridge.set_waiting_for(std::move(what));
        if (waiting) print_interface_line();
    }}));

    app.ui().run(
        [&] {
            if (auto ready = setup(app); !ready) log::stop_process(fmt::format("Failed to setup app: {}", ready.error()), log::Stop::Exit);
            bridge.open_commands();
            print_interface_line();
        },
        [&](shell::RunEvent event) { on_run_event(app, event); });

    running.store(nullptr);
    bridge.stop();
    app.stores().save_all();
    // Start-up threads and runtime loops may still be inside the App or the process's
    // statics; returning would destroy those under them. Everything that must reach the
    // disk has been written above. A relaunch asked for by the page starts here.
    shell::process_control::finish();
}

void on_second_instance(shell::App& app) {
    log::info(log::APP, "{}", SECOND_LAUNCH_LOG);
    app.ui().focus_window("main");
}

void on_run_event(shell::App& app, shell::RunEvent event) {
    // The chat history is written on the exit request and again on the exit itself.
    chat_store::flush_on_exit(app);
    if (event != shell::RunEvent::ExitRequested) return;
    // No build, test or project command may outlive the application. The set is not
    // emptied: each runner removes its own group once it has reaped its child.
    {
        auto groups = kestrum::pipeline::lock_child_groups();
        for (pid_t group : *groups) (void)::kill(-group, SIGKILL);  // a group that has ended already is what is wanted
    }
    // Only tried: an MCP call that holds its server must not stall the exit, and the
    // operating system ends those children with the process anyway.
    if (auto mcp_state = mcp::mcp_state(app)) (void)mcp::kill_children_if_free(*mcp_state);
    // Security records queued while the database was busy must not be lost at quit.
    if (!audit::drain_deferred(std::chrono::seconds(2)))
        log::warn(log::APP, "[audit] some deferred audit entries could not be written before exit");
}

}  // namespace qir::app

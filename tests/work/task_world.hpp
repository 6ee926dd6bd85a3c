#pragma once
// What the background-task tests share: an application with a real SQLCipher database and
// the task manager, the events it emits, the notifications it shows, and an engine double
// in place of the engines.
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/tasks.hpp"
#include "work/tasks_lifecycle.hpp"
#include "workflows/automations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qir::test {

// Asynchronous work is waited for with this bound; a test that passes never reaches it.
inline constexpr auto TASK_WAIT = std::chrono::seconds(30);

// Every event the application emits, in order.
class EventLog {
public:
    explicit EventLog(shell::App& app) : m_app(app) {
        m_id = app.events().listen([this](const shell::Event& event) {
            {
                std::lock_guard guard(m_lock);
                m_events.push_back({event.name, nlohmann::json::parse(event.payload_json), event.payload_json});
            }
            m_changed.notify_all();
        });
    }
    ~EventLog() { m_app.events().unlisten(m_id); }

    struct Seen {
        std::string name;
        nlohmann::json payload;
        std::string text;  // the payload as emitted
    };

    std::vector<Seen> all() const {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    std::vector<Seen> named(const std::string& name) const {
        std::vector<Seen> found;
        for (auto& e : all())
            if (e.name == name) found.push_back(e);
        return found;
    }
    // Waits until an event satisfies `match`; false when the bound passes first. `match` runs
    // under the log's lock: it must not call back into the log (use wait_until for counts).
    bool wait_for(const std::function<bool(const Seen&)>& match) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, TASK_WAIT, [&] {
            for (const auto& e : m_events)
                if (match(e)) return true;
            return false;
        });
    }
    // Waits until the events so far, taken together, satisfy `match` (also under the lock).
    bool wait_until(const std::function<bool(const std::vector<Seen>&)>& match) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, TASK_WAIT, [&] { return match(m_events); });
    }
    bool wait_completed(const std::string& id) {
        return wait_for([&](const Seen& e) { return e.name == "bg-task-completed" && e.payload["id"] == id; });
    }

private:
    shell::App& m_app;
    std::uint64_t m_id = 0;
    mutable std::mutex m_lock;  // guards m_events
    std::condition_variable m_changed;
    std::vector<Seen> m_events;
};

class RecordingNotifier final : public shell::Notifier {
public:
    void show(const std::string& title, const std::string& body) override {
        {
            std::lock_guard guard(lock);
            shown.emplace_back(title, body);
        }
        changed.notify_all();
    }
    // Waits until `count` notifications are waiting to be taken.
    bool wait_count(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, TASK_WAIT, [&] { return shown.size() >= count; });
    }
    std::vector<std::pair<std::string, std::string>> taken() {
        std::lock_guard guard(lock);
        return std::exchange(shown, {});
    }
    std::mutex lock;  // guards shown
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> shown;
};

// Stands in for the engines: records every call with the folder its origin works in, then
// blocks until the test answers for that origin or the run is stopped.
class EngineDouble : public std::enable_shared_from_this<EngineDouble> {
public:
    struct Call {
        automations::EngineRequest request;
        std::optional<std::string> folder;  // the conversation folder of the origin at the call
    };
    struct Answer {
        Result<std::string> reply;
        std::function<void(const std::string& folder)> work;  // done in the folder before answering
    };

    void install(shell::App& app) {
        auto self = shared_from_this();
        app.state().manage(std::make_shared<automations::EngineSeam>(automations::EngineSeam{
            [self](shell::App&, const automations::EngineRequest& request, std::stop_token stop) { return self->call(request, stop); }}));
    }

    // Answers the call of this origin, now or when it comes.
    void answer(const std::string& origin, Result<std::string> reply, std::function<void(const std::string&)> work = {}) {
        {
            std::lock_guard guard(m_lock);
            m_answers.insert_or_assign(origin, Answer{std::move(reply), std::move(work)});
        }
        m_changed.notify_all();
    }
    // Waits until the origin's call has arrived.
    bool wait_call(const std::string& origin) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, TASK_WAIT, [&] { return find(origin) != nullptr; });
    }
    std::optional<Call> call_of(const std::string& origin) {
        std::lock_guard guard(m_lock);
        if (auto* c = find(origin)) return *c;
        return std::nullopt;
    }
    std::size_t active() {
        std::lock_guard guard(m_lock);
        return m_active;
    }

private:
    Result<std::string> call(const automations::EngineRequest& request, std::stop_token stop) {
        std::unique_lock guard(m_lock);
        m_calls.push_back({request, tasks::conversation_folder(request.origin)});
        ++m_active;
        m_changed.notify_all();
        m_changed.wait(guard, stop, [&] { return m_answers.contains(request.origin); });
        Result<std::string> reply = fail("stopped");
        if (!stop.stop_requested()) {
            Answer answer = m_answers.at(request.origin);
            std::string folder = m_calls.back().folder.value_or("");
            guard.unlock();
            if (answer.work) answer.work(folder);
            guard.lock();
            reply = answer.reply;
        }
        --m_active;
        m_changed.notify_all();
        return reply;
    }
    Call* find(const std::string& origin) {
        for (auto& c : m_calls)
            if (c.request.origin == origin) return &c;
        return nullptr;
    }

    std::mutex m_lock;  // guards the members below
    std::condition_variable_any m_changed;
    std::vector<Call> m_calls;
    std::map<std::string, Answer> m_answers;
    std::size_t m_active = 0;
};

// git for the test: HOME in the given folder, no system or global configuration, and a
// fixed author. The environment is put back when it goes.
class GitHome {
public:
    explicit GitHome(const std::filesystem::path& home) {
        for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("GIT_CONFIG_GLOBAL");
        ::setenv("GIT_AUTHOR_NAME", "Test", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "Test", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    }
    ~GitHome() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

inline ProgramRun git(const std::filesystem::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    return run_program(args);
}

// A new repository on "main", with one commit of README.md when asked.
inline void init_repo(const std::filesystem::path& repo, bool with_commit) {
    std::filesystem::create_directories(repo);
    EXPECT_EQ(git(repo, {"init", "-q", "-b", "main"}).status, 0);
    if (!with_commit) return;
    write_file(repo / "README.md", "hello\n");
    EXPECT_EQ(git(repo, {"add", "README.md"}).status, 0);
    EXPECT_EQ(git(repo, {"commit", "-q", "-m", "first"}).status, 0);
}

class TaskWorld : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_encrypted(dir.path() / "qir_cache.db", db_key);
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_TRUE(db::migrate_schema(opened->get()));
        db_state = db::manage(app, std::move(*opened));
        manager = app.state().manage(std::make_shared<tasks::TaskManagerState>());
        app.state().manage<shell::Notifier>(notifier);
        engine->install(app);
    }

    void TearDown() override {
        // Every run still going is stopped and waited for: runs use the application.
        {
            auto cancel_tokens = manager->tokens.lock();
            for (auto& [id, token] : *cancel_tokens) token.request_stop();
        }
        auto deadline = std::chrono::steady_clock::now() + TASK_WAIT;
        for (;;) {
            bool idle = engine->active() == 0;
            {
                auto cancel_tokens = manager->tokens.lock();
                idle = idle && cancel_tokens->empty();
            }
            if (idle || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::yield();
        }
    }

    // Waits until the task's run has ended and dropped its token.
    bool wait_run_over(const std::string& id) {
        auto deadline = std::chrono::steady_clock::now() + TASK_WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                auto cancel_tokens = manager->tokens.lock();
                if (!cancel_tokens->contains(id)) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    void set_qir_settings(const std::string& json) { ASSERT_TRUE(settings::write_string(app, "qir_settings", json)); }

    tasks::BackgroundTask live(const std::string& id) {
        auto live_tasks = manager->tasks.lock();
        return live_tasks->at(id);
    }
    std::string column(const std::string& id, const std::string& name) {
        auto conn = db_state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT " + name + " FROM background_tasks WHERE id = ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_text(1, id));
        auto row = stmt->step();
        if (!row || !*row) return "<no row>";
        if (stmt->column_is_integer(0)) return std::to_string(stmt->column_int64(0));
        return stmt->column_text(0).value_or("<null>");
    }
    std::string create(tasks::NewTask task) {
        auto id = tasks::create_task(app, task);
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }

    const std::string db_key = raw_db_key('e');
    TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<db::DbState> db_state;
    std::shared_ptr<tasks::TaskManagerState> manager;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<EngineDouble> engine = std::make_shared<EngineDouble>();
    EventLog events{app};
};

}  // namespace qir::test

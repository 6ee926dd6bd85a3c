#pragma once
// The real qir-desktop binary in --headless mode, in a private data folder, driven through
// its command bridge with an ordinary HTTP client.
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qir::test {

struct HttpAnswer {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Where the program is started from and what it finds in its environment besides the
// private folders. A copy of the program in another folder loads the libraries beside it.
struct Launch {
    std::filesystem::path binary = desktop_binary();
    std::vector<std::string> env;  // "NAME=value"; replaces a default of the same name
};

class AppProcess {
public:
    // `home` is the HOME and XDG folder root; several processes may share one. With a
    // `display` the process opens its window there instead of running headless.
    explicit AppProcess(const std::filesystem::path& home, std::vector<std::string> extra_args = {}, std::string display = {},
                        Launch launch = {});
    ~AppProcess();

    // Waits for the "Interface: ..." line; false when the process ended first.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until `count` interface lines were printed (a relaunch prints another); the
    // port and key are then the latest line's.
    bool wait_interface_lines(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for the process to end; its exit status, or -1 on time-out.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(20));
    void terminate();  // SIGTERM

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::string& key() const { return m_key; }
    std::string interface_line() const;
    std::string output() const;  // everything written to stdout so far
    bool output_contains(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10));

    HttpAnswer invoke(const std::string& command, const std::string& body = "{}", std::map<std::string, std::string> headers = {}) const;
    HttpAnswer get(const std::string& path, std::map<std::string, std::string> headers = {}) const;
    // A shell operation (POST /shell/<operation>), with the key unless `headers` give one.
    HttpAnswer shell(const std::string& operation, const std::string& body = "{}", std::map<std::string, std::string> headers = {}) const;

    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path data_dir() const { return m_home / "data" / "com.torvan.qirdesktop"; }

private:
    void read_output(int fd);
    HttpAnswer post(const std::string& path, const std::string& body, std::map<std::string, std::string> headers) const;

    std::filesystem::path m_home;
    pid_t m_pid = -1;
    int m_status = -1;
    bool m_exited = false;
    std::thread m_reader;
    int m_stop_reading[2] = {-1, -1};  // written to end the reader
    mutable std::mutex m_lock;  // guards m_output, m_port, m_key, m_line
    std::condition_variable m_changed;
    std::string m_output;
    std::string m_line;
    int m_port = 0;
    std::string m_key;
    bool m_eof = false;
    std::size_t m_lines = 0;  // interface lines seen
};

}  // namespace qir::test

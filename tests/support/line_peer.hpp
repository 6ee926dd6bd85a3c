#pragma once
// A long-running outside program spoken to in lines: the test writes to its standard input
// and reads its standard output line by line, each read bounded in time. Standard error
// goes to the test's own. The program is stopped when the peer goes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qir::test {

class LinePeer {
public:
    // `args[0]` is looked up in PATH; `cwd` is the folder it starts in (empty: the test's).
    explicit LinePeer(const std::vector<std::string>& args, const std::string& cwd = {});
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    bool running() const { return m_pid > 0; }
    bool send_line(const std::string& line);
    // The next line without its line feed; nothing when the program ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace qir::test

#include "mcp/mcp_stdio.hpp"

#include "core/fd.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/secret_mask.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qir::mcp {

using nlohmann::json;

namespace {

constexpr const char* SERIALIZE_ERROR = "JSON serialize error: {}";
constexpr const char* WRITE_ERROR = "Failed to write to MCP server stdin: {}";
constexpr const char* CLOSED_STDOUT = "MCP server closed stdout";
constexpr const char* READ_ERROR = "Failed to read from MCP server stdout: {}";
constexpr const char* NOT_JSON = "[mcp] dropped a line that is not JSON while waiting for request {}: {}";
constexpr const char* STDERR_READ_ERROR = "[mcp:{}] stderr read error: {}";
constexpr const char* STDERR_LINE = "[mcp:{}] {}";
constexpr const char* STDERR_SUPPRESSED = "[mcp:{}] further stderr suppressed after {} lines";
// A standard-error line longer than this is cut; the rest of it is read and dropped.
constexpr std::size_t STDERR_LINE_BYTES = 64 * 1024;


std::string trim_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

LineReader::LineReader(int fd) : m_fd(fd) {}

LineReader::~LineReader() {
    if (m_fd >= 0) ::close(m_fd);
}

LineReader::Read LineReader::read_line(const Deadline& deadline) {
    char chunk[8192];
    while (true) {
        std::size_t newline = m_buffer.find('\n', m_scanned);
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            m_scanned = 0;
            if (m_discarding || newline > MAX_MESSAGE_BYTES) {
                m_discarding = false;
                return {Status::TooLong, {}, {}};
            }
            if (!unicode::valid_utf8(line)) return {Status::Failed, {}, "stream did not contain valid UTF-8"};
            return {Status::Line, std::move(line), {}};
        }
        m_scanned = m_buffer.size();
        if (m_buffer.size() > MAX_MESSAGE_BYTES) {
            // Past the cap the rest of the line is read and dropped; the line itself fails.
            m_discarding = true;
            m_buffer.clear();
            m_scanned = 0;
        }
        switch (deadline.wait(m_fd, POLLIN)) {
            case Deadline::Wait::Expired: return {Status::Expired, {}, {}};
            case Deadline::Wait::Stopped: return {Status::Stopped, {}, {}};
            case Deadline::Wait::Failed: return {Status::Failed, {}, util::os_error_text(errno)};
            case Deadline::Wait::Ready: break;
        }
        ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {Status::Failed, {}, util::os_error_text(errno)};
        }
        if (got == 0) return {Status::End, {}, {}};
        m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

Result<void> stdio_write(int stdin_fd, const json& message) {
    std::string bytes;
    bytes.reserve(128);
    try {
        bytes = message.dump();
    } catch (const json::exception& error) {
        return fail(fmt::format(SERIALIZE_ERROR, error.what()));
    }
    bytes += '\n';
    Deadline deadline(STDIN_WRITE_LIMIT);
    // A server that has already exited (a failed start, a crash) closed its end.
    fd::hold_pipe_signal_on_this_thread();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(stdin_fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN) {
            if (errno == EPIPE) fd::take_pipe_signal();
            return fail(fmt::format(WRITE_ERROR, util::os_error_text(errno)));
        }
        switch (deadline.wait(stdin_fd, POLLOUT)) {
            case Deadline::Wait::Ready: break;
            case Deadline::Wait::Expired:
                return fail(fmt::format(WRITE_ERROR, fmt::format("the server read nothing for {}s", std::chrono::duration_cast<std::chrono::seconds>(STDIN_WRITE_LIMIT).count())));
            default: return fail(fmt::format(WRITE_ERROR, util::os_error_text(errno)));
        }
    }
    return {};
}

Result<void> stdio_send(int stdin_fd, std::string_view method, const json& params, std::optional<std::uint64_t> id) {
    json message = {{"jsonrpc", "2.0"}};
    if (id) message["id"] = *id;
    message["method"] = method;
    message["params"] = params;
    return stdio_write(stdin_fd, message);
}

Result<json> stdio_wait_reply(LineReader& reader, int stdin_fd, std::uint64_t awaited, rt::Duration limit, std::stop_token stop) {
    Deadline deadline(limit, stop);
    while (true) {
        LineReader::Read read = reader.read_line(deadline);
        switch (read.status) {
            case LineReader::Status::End: return fail(CLOSED_STDOUT);
            case LineReader::Status::Failed: return fail(fmt::format(READ_ERROR, read.error));
            case LineReader::Status::TooLong:
                return fail(fmt::format(READ_ERROR, fmt::format("a message longer than {} bytes", MAX_MESSAGE_BYTES)));
            case LineReader::Status::Expired:
                return fail(timeout_text(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
            case LineReader::Status::Stopped: return fail(STOPPED_TEXT);
            case LineReader::Status::Line: break;
        }
        std::string_view text = util::trim_ascii(read.line);
        if (text.empty()) continue;
        // A message nested deeper than the limit is dropped like one that is not JSON.
        json message = json_depth::parse(text);
        if (message.is_discarded()) {
            std::string reason(json_depth::within_limit(text) ? "" : json_depth::TOO_DEEP);
            if (reason.empty()) {
                try {
                    // Parsed again only for the library's description of what is wrong.
                    json unused = json::parse(text);
                } catch (const json::exception& error) {
                    reason = error.what();
                }
            }
            log::warn(LOG_TARGET, NOT_JSON, awaited, reason);
            continue;
        }
        Sorted sorted = sort_incoming(message, awaited);
        log_incoming(sorted, message, awaited);
        if (sorted.kind == Incoming::ServerRequest) (void)stdio_write(stdin_fd, *sorted.answer);  // a failed answer is the server's loss
        if (sorted.kind == Incoming::Reply) return message;
    }
}

void spawn_stderr_task(int stderr_fd, std::string label, std::shared_ptr<StderrCapture> capture, std::map<std::string, std::string> secrets) {
    rt::spawn([stderr_fd, label = std::move(label), capture = std::move(capture), secrets = std::move(secrets)] {
        std::size_t counter = 0;
        std::string pending;
        bool cutting = false;
        char chunk[8192];
        auto handle = [&](std::string raw) {
            std::string line = trim_line_end(unicode::lossy_utf8(raw));
            if (unicode::trim_white_space(line).empty()) return;
            ++counter;
            std::string kept(unicode::trim_white_space(line));
            kept.resize(unicode::first_chars(kept, STDERR_TAIL_CHARS).size());
            capture->keep(std::move(kept));
            // Servers echo their credentials; the log never sees them.
            if (counter <= STDERR_LOGGED_LINES) log::info(LOG_TARGET, STDERR_LINE, label, redact_secrets(line, secrets));
            else if (counter == STDERR_LOGGED_LINES + 1) log::info(LOG_TARGET, STDERR_SUPPRESSED, label, STDERR_LOGGED_LINES);
        };
        while (true) {
            ssize_t got = ::read(stderr_fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                log::debug(LOG_TARGET, STDERR_READ_ERROR, label, util::os_error_text(errno));
                break;
            }
            if (got == 0) {
                if (!pending.empty() && !cutting) handle(std::move(pending));
                break;
            }
            std::string_view data(chunk, static_cast<std::size_t>(got));
            while (!data.empty()) {
                std::size_t newline = data.find('\n');
                std::string_view piece = data.substr(0, newline);
                if (!cutting) {
                    pending.append(piece.substr(0, STDERR_LINE_BYTES - std::min(pending.size(), STDERR_LINE_BYTES)));
                    if (pending.size() >= STDERR_LINE_BYTES && newline == std::string_view::npos) {
                        handle(std::exchange(pending, {}));
                        cutting = true;
                    }
                }
                if (newline == std::string_view::npos) break;
                if (!cutting) handle(std::exchange(pending, {}));
                cutting = false;
                data.remove_prefix(newline + 1);
            }
        }
        ::close(stderr_fd);
        capture->mark_done();
    });
}

void StderrCapture::keep(std::string line) {
    if (!m_capturing) return;
    std::lock_guard guard(m_lock);
    if (m_tail.size() == STDERR_TAIL_LINES) m_tail.pop_front();
    m_tail.push_back(std::move(line));
}

std::vector<std::string> StderrCapture::tail() const {
    std::lock_guard guard(m_lock);
    return {m_tail.begin(), m_tail.end()};
}

void StderrCapture::stop_capturing() {
    m_capturing = false;
    std::lock_guard guard(m_lock);
    m_tail.clear();
    m_tail.shrink_to_fit();
}

void StderrCapture::mark_done() {
    {
        std::lock_guard guard(m_lock);
        m_done = true;
    }
    m_ended.notify_all();
}

bool StderrCapture::wait_done_for(long long limit_ms) {
    std::unique_lock guard(m_lock);
    return m_ended.wait_for(guard, std::chrono::milliseconds(limit_ms), [&] { return m_done; });
}

}  // namespace qir::mcp

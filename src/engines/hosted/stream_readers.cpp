#include "engines/hosted/stream_readers.hpp"

#include <cstring>

namespace qir::stream_readers {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The end of the line that starts at `from`: the first "\n" or "\r", or npos. Two memchr
// scans are much faster than a byte loop over the long data lines of a model's stream.
std::size_t line_end(std::string_view bytes, std::size_t from) {
    const char* start = bytes.data() + from;
    std::size_t rest = bytes.size() - from;
    const void* lf = std::memchr(start, '\n', rest);
    std::size_t span = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : rest;
    const void* cr = std::memchr(start, '\r', span);
    if (cr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - start);
    return lf ? from + span : std::string_view::npos;
}

}  // namespace

bool SseReader::feed(std::string_view bytes, const Handler& on_event) {
    if (m_stopped) return false;
    if (!m_started) {
        // The mark may itself arrive split; hold back a piece that could still become one.
        std::string joined = m_partial + std::string(bytes);
        if (joined.size() < BOM.size() && BOM.starts_with(joined)) {
            m_partial = std::move(joined);
            return true;
        }
        m_started = true;
        m_partial.clear();
        std::string_view view(joined);
        if (view.starts_with(BOM)) view.remove_prefix(BOM.size());
        return feed(view, on_event);
    }
    std::size_t at = 0;
    if (m_after_cr) {
        m_after_cr = false;
        if (!bytes.empty() && bytes.front() == '\n') at = 1;
    }
    while (at < bytes.size()) {
        std::size_t end = line_end(bytes, at);
        std::size_t piece = (end == std::string_view::npos ? bytes.size() : end) - at;
        if (m_partial.size() + piece > m_limit) return overflow();
        if (end == std::string_view::npos) {
            m_partial.append(bytes.substr(at));
            return true;
        }
        bool ok;
        if (m_partial.empty()) {
            ok = line(bytes.substr(at, end - at), on_event);
        } else {
            m_partial.append(bytes.substr(at, end - at));
            ok = line(m_partial, on_event);
            m_partial.clear();
        }
        if (!ok) {
            m_stopped = true;
            return false;
        }
        at = end + 1;
        if (bytes[end] == '\r') {
            if (at == bytes.size()) m_after_cr = true;
            else if (bytes[at] == '\n') ++at;
        }
    }
    return true;
}

bool SseReader::overflow() {
    m_overflowed = true;
    m_stopped = true;
    m_partial.clear();
    m_data.clear();
    return false;
}

bool SseReader::line(std::string_view text, const Handler& on_event) {
    if (text.empty()) {
        if (!m_has_data) {
            m_event_type.clear();
            return true;
        }
        m_event.event = m_event_type.empty() ? "message" : m_event_type;
        if (!m_data.empty() && m_data.back() == '\n') m_data.pop_back();
        m_event.data.swap(m_data);
        m_data.clear();
        m_event_type.clear();
        m_has_data = false;
        return on_event(m_event);
    }
    if (text.front() == ':') return true;
    std::size_t colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (m_data.size() + value.size() + 1 > m_limit) return overflow();
        m_data.append(value);
        m_data.push_back('\n');
        m_has_data = true;
    } else if (field == "event") {
        m_event_type.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) m_event.id.assign(value);
    }
    // "retry" and unknown fields are ignored: nothing here reconnects.
    return true;
}

bool JsonLinesReader::emit(std::string_view line, const Handler& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    if (on_line(line)) return true;
    m_stopped = true;
    return false;
}

bool JsonLinesReader::feed(std::string_view bytes, const Handler& on_line) {
    if (m_stopped) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const void* lf = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
        if (m_partial.size() + (end - at) > m_limit) {
            m_overflowed = true;
            m_stopped = true;
            m_partial.clear();
            return false;
        }
        if (!lf) {
            m_partial.append(bytes.substr(at));
            return true;
        }
        bool ok;
        if (m_partial.empty()) {
            ok = emit(bytes.substr(at, end - at), on_line);
        } else {
            m_partial.append(bytes.substr(at, end - at));
            ok = emit(m_partial, on_line);
            m_partial.clear();
        }
        if (!ok) return false;
        at = end + 1;
    }
    return true;
}

bool JsonLinesReader::finish(const Handler& on_line) {
    if (m_stopped || m_partial.empty()) return !m_stopped;
    std::string last = std::move(m_partial);
    m_partial.clear();
    return emit(last, on_line);
}

}  // namespace qir::stream_readers

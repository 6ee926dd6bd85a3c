#include "core/json_depth.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace qir::json_depth {
namespace {

using json = nlohmann::json;

// Builds each member of the outer object on its own, without recursion. A member that opens a
// level deeper than the limit is dropped as a whole, and what it holds is not built at all.
class MemberReader final : public nlohmann::json_sax<json> {
public:
    MemberReader(std::size_t max_depth, json& object) : m_max_depth(max_depth), m_object(object) { m_object = json::object(); }

    std::vector<std::string> refused;
    bool is_object = false;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (m_depth == 1) {
            m_member_key = name;
            m_member = json();
            m_open.clear();
            m_refused = false;
        } else {
            m_key = name;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open(json container) {
        ++m_depth;
        if (m_depth == 1) {
            is_object = container.is_object();
            return is_object;
        }
        if (m_refused) return true;
        if (m_depth > m_max_depth) {
            m_refused = true;
            m_open.clear();
            return true;
        }
        m_open.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        if (!m_refused && m_depth > 1) m_open.pop_back();
        if (--m_depth == 1) finish();
        return true;
    }
    bool put(json value) {
        if (m_depth == 0) return false;  // a lone value is no object
        if (m_refused) return true;
        place(std::move(value));
        if (m_depth == 1) finish();
        return true;
    }
    // Puts the value where the reader stands and returns where it went. While a member is
    // built only its innermost container grows, so the addresses of the outer ones hold.
    json* place(json value) {
        if (m_open.empty()) {
            m_member = std::move(value);
            return &m_member;
        }
        json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[m_key];
        slot = std::move(value);
        return &slot;
    }
    void finish() {
        if (m_refused) refused.push_back(m_member_key);
        else m_object[m_member_key] = std::move(m_member);
        m_refused = false;
    }

    std::size_t m_max_depth;
    json& m_object;
    std::size_t m_depth = 0;
    std::string m_member_key;
    std::string m_key;
    json m_member;
    std::vector<json*> m_open;
    bool m_refused = false;
};

}  // namespace

bool within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > MAX_DEPTH) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

nlohmann::json parse(std::string_view text) {
    if (!within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::vector<std::string>> parse_members(std::string_view text, std::size_t max_depth, nlohmann::json& object) {
    MemberReader reader(max_depth, object);
    if (!json::sax_parse(text, &reader) || !reader.is_object) return std::nullopt;
    return std::move(reader.refused);
}

Result<nlohmann::json> parse_checked(std::string_view text) {
    if (!within_limit(text)) return fail(std::string(TOO_DEEP));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(reader_text(e.what()));
    }
}

std::string reader_text(std::string_view library_message) {
    if (auto close = library_message.find("] "); library_message.starts_with("[json.exception.") && close != std::string_view::npos)
        library_message.remove_prefix(close + 2);
    return std::string(library_message);
}

}  // namespace qir::json_depth

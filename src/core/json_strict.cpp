#include "core/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace qir::json_strict {
namespace {

class DuplicateMembers final : public nlohmann::json_sax<nlohmann::json> {
public:
    DuplicateMembers(IsRecord is_record, const OnRepeat* on_repeat = nullptr) : m_is_record(is_record), m_on_repeat(on_repeat) {}
    bool found = false;
    std::string first;  // the first repeated member's name

    bool null() override { return element(); }
    bool boolean(bool) override { return element(); }
    bool number_integer(number_integer_t) override { return element(); }
    bool number_unsigned(number_unsigned_t) override { return element(); }
    bool number_float(number_float_t, const string_t&) override { return element(); }
    bool string(string_t&) override { return element(); }
    bool binary(binary_t&) override { return element(); }
    bool start_object(std::size_t) override { return element() && push(true); }
    bool start_array(std::size_t) override { return element() && push(false); }
    bool end_object() override { return pop(); }
    bool end_array() override { return pop(); }
    bool key(string_t& name) override {
        m_levels.back().key = name;
        if (!m_keys.back().insert(name).second && m_is_record(m_levels)) {
            if (!found) first = name;
            found = true;
            if (m_on_repeat) (*m_on_repeat)(m_levels, name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value begins: in an array, it is the next element.
    bool element() {
        if (!m_levels.empty() && !m_levels.back().object) m_levels.back().index = m_elements.back()++;
        return true;
    }
    bool push(bool object) {
        m_levels.push_back(Level{object, {}, 0});
        m_keys.emplace_back();
        m_elements.push_back(0);
        return true;
    }
    bool pop() {
        m_levels.pop_back();
        m_keys.pop_back();
        m_elements.pop_back();
        return true;
    }
    IsRecord m_is_record;
    const OnRepeat* m_on_repeat;
    std::vector<Level> m_levels;
    std::vector<std::set<std::string>> m_keys;  // per open container: the member names met so far
    std::vector<std::size_t> m_elements;        // per open container: the values it held so far
};

bool every_object(std::span<const Level>) { return true; }

// Every ':' outside a string separates a member name from its value.
std::size_t members_in_text(std::string_view text) {
    std::size_t count = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ':') {
            ++count;
        }
    }
    return count;
}

std::size_t members_in_value(const nlohmann::json& value) {
    std::size_t count = value.is_object() ? value.size() : 0;
    if (value.is_structured())
        for (const auto& child : value) count += members_in_value(child);
    return count;
}

}  // namespace

bool no_member_repeated(std::string_view text, const nlohmann::json& parsed) { return members_in_text(text) == members_in_value(parsed); }

std::optional<std::string> repeated_member_in(std::string_view text, const nlohmann::json& parsed) {
    if (no_member_repeated(text, parsed)) return std::nullopt;
    return repeated_member(text, every_object);
}

std::optional<std::string> repeated_member(std::string_view text, IsRecord is_record) {
    DuplicateMembers duplicates(is_record);
    if (!nlohmann::json::sax_parse(text, &duplicates) || !duplicates.found) return std::nullopt;
    return duplicates.first;
}

void each_repeat(std::string_view text, IsRecord is_record, const OnRepeat& on_repeat) {
    DuplicateMembers duplicates(is_record, &on_repeat);
    (void)nlohmann::json::sax_parse(text, &duplicates);  // a text that is not JSON has told what it had before its fault
}

bool members_unique(std::string_view text, IsRecord is_record) {
    DuplicateMembers duplicates(is_record);
    return nlohmann::json::sax_parse(text, &duplicates) && !duplicates.found;
}

}  // namespace qir::json_strict

#include "core/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace qir::json_strict {
namespace {

class DuplicateMembers final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DuplicateMembers(IsRecord is_record) : m_is_record(is_record) {}
    bool found = false;
    std::string first;  // the first repeated member's name

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return push(true); }
    bool start_array(std::size_t) override { return push(false); }
    bool end_object() override { return pop(); }
    bool end_array() override { return pop(); }
    bool key(string_t& name) override {
        if (!m_keys.back().insert(name).second && !found && m_is_record(m_levels)) {
            found = true;
            first = name;
        }
        m_levels.back().key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool push(bool object) {
        m_levels.push_back(Level{object, {}});
        m_keys.emplace_back();
        return true;
    }
    bool pop() {
        m_levels.pop_back();
        m_keys.pop_back();
        return true;
    }
    IsRecord m_is_record;
    std::vector<Level> m_levels;
    std::vector<std::set<std::string>> m_keys;  // per open container: the member names met so far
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

std::optional<std::string> repeated_member_in(std::string_view text, const nlohmann::json& parsed) {
    if (members_in_text(text) == members_in_value(parsed)) return std::nullopt;
    return repeated_member(text, every_object);
}

std::optional<std::string> repeated_member(std::string_view text, IsRecord is_record) {
    DuplicateMembers duplicates(is_record);
    if (!nlohmann::json::sax_parse(text, &duplicates) || !duplicates.found) return std::nullopt;
    return duplicates.first;
}

bool members_unique(std::string_view text, IsRecord is_record) {
    DuplicateMembers duplicates(is_record);
    return nlohmann::json::sax_parse(text, &duplicates) && !duplicates.found;
}

}  // namespace qir::json_strict

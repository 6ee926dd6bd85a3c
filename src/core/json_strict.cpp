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

}  // namespace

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

#pragma once
// Trusted phones: the stored list of phones that may approve actions, read, written and
// compared for the classification of a change to it.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::security_settings {

// The protected setting that lists them.
inline constexpr const char* PHONES_KEY = "phone_approval_keys";

// One trusted phone; stored in this member order.
struct PinnedPhone {
    std::string public_key;
    std::string label;
    std::string paired_at;
    bool operator==(const PinnedPhone&) const = default;
};
// Absent or blank: empty; otherwise a JSON array of phones with all three text members
// whose keys have a fingerprint; anything else is unreadable.
Result<std::vector<PinnedPhone>> parse_phones(std::optional<std::string_view> value);
// The compact stored form.
std::string phones_json(const std::vector<PinnedPhone>& phones);
// The trusted phones; an unreadable stored list gives none.
std::vector<PinnedPhone> trusted_phones(shell::App& app);
// New phones whose (public_key, label) is not in the old list.
std::vector<PinnedPhone> phones_added(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list);
// True when a phone of the list has that public key.
bool lists_key(const std::vector<PinnedPhone>& phones, std::string_view public_key);
// Old phones whose public_key is not in the new list.
std::vector<PinnedPhone> phones_removed(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list);
// The list without every phone whose key has that fingerprint.
std::vector<PinnedPhone> remove_phone(std::vector<PinnedPhone> phones, std::string_view fingerprint);

}  // namespace qir::security_settings

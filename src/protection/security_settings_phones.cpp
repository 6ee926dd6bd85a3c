// Trusted phones: the stored list of phones that may approve actions. A new phone is trusted
// only through the guarded change (the device owner confirms a prompt that names the phone and
// its key fingerprint); removing a phone never asks. Pairing itself lives with the phone link.
#include "protection/security_settings_phones.hpp"

#include "core/json_depth.hpp"
#include "core/unicode.hpp"
#include "shell/app.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::security_settings {

using nlohmann::ordered_json;

// ---- the stored list ----

Result<std::vector<PinnedPhone>> parse_phones(std::optional<std::string_view> value) {
    std::vector<PinnedPhone> phones;
    if (!value || unicode::trim_white_space(*value).empty()) return phones;
    auto doc = json_depth::parse(*value);
    if (!doc.is_array()) return fail("The phone key list wasn't readable.");
    for (const auto& item : doc) {
        if (!item.is_object()) return fail("The phone key list wasn't readable.");
        PinnedPhone phone;
        for (auto [name, slot] : {std::pair{"public_key", &phone.public_key}, std::pair{"label", &phone.label},
                                  std::pair{"paired_at", &phone.paired_at}}) {
            auto member = item.find(name);
            if (member == item.end() || !member->is_string()) return fail("The phone key list wasn't readable.");
            *slot = member->get<std::string>();
        }
        if (!phone_keys::key_fingerprint(phone.public_key)) return fail("The phone key list wasn't readable.");
        phones.push_back(std::move(phone));
    }
    return phones;
}

std::string phones_json(const std::vector<PinnedPhone>& phones) {
    ordered_json list = ordered_json::array();
    for (const auto& phone : phones)
        list.push_back(ordered_json{{"public_key", phone.public_key}, {"label", phone.label}, {"paired_at", phone.paired_at}});
    return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<PinnedPhone> trusted_phones(shell::App& app) {
    return parse_phones(settings::get_string(app, PHONES_KEY)).value_or(std::vector<PinnedPhone>{});
}

std::vector<PinnedPhone> phones_added(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list) {
    std::vector<PinnedPhone> added;
    for (const auto& phone : new_list)
        if (std::none_of(old_list.begin(), old_list.end(), [&](const PinnedPhone& old) {
                return old.public_key == phone.public_key && old.label == phone.label;
            }))
            added.push_back(phone);
    return added;
}

bool lists_key(const std::vector<PinnedPhone>& phones, std::string_view public_key) {
    return std::any_of(phones.begin(), phones.end(), [&](const PinnedPhone& phone) { return phone.public_key == public_key; });
}

std::vector<PinnedPhone> phones_removed(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list) {
    std::vector<PinnedPhone> removed;
    for (const auto& phone : old_list)
        if (!lists_key(new_list, phone.public_key)) removed.push_back(phone);
    return removed;
}

std::vector<PinnedPhone> remove_phone(std::vector<PinnedPhone> phones, std::string_view fingerprint) {
    std::erase_if(phones, [&](const PinnedPhone& phone) { return phone_keys::key_fingerprint(phone.public_key) == fingerprint; });
    return phones;
}

}  // namespace qir::security_settings

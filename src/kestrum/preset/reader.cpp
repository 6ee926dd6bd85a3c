// Reading a preset record from a pack manifest. The records are read by hand from a parsed
// document rather than through a generic conversion, because the format refuses undeclared
// and repeated members and also accepts each record as a positional array, and every refusal
// names the record the way the pack's authors see it in other tools' messages.
#include "kestrum/preset/reader.hpp"

#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/preset/checks.hpp"
#include "kestrum/preset/preset.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <span>
#include <sys/stat.h>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct FieldSpec {
    std::string_view name;
    bool required;
};

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

Error invalid_type(const Json& v, std::string_view expected) { return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected)); }

// Calls `on_field(index, value)` for every member given, in the order given, after the
// object or array form has been checked against `fields`.
template <class F>
Result<void> read_record(const Json& v, std::string_view record, std::span<const FieldSpec> fields, F&& on_field) {
    std::vector<bool> seen(fields.size(), false);
    if (v.is_array()) {
        if (v.size() > fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) {
            seen[i] = true;
            TRY_VOID(on_field(i, v[i]));
        }
        for (std::size_t i = v.size(); i < fields.size(); ++i)
            if (fields[i].required)
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, fields.size()));
        return {};
    }
    if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", record));
    for (const auto& [key, value] : v.items()) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == key) index = i;
        if (index == fields.size()) {
            std::string expected;
            for (const FieldSpec& f : fields) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f.name);
            return fail(fmt::format("unknown field `{}`, expected one of {}", key, expected));
        }
        seen[index] = true;
        TRY_VOID(on_field(index, value));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].name));
    return {};
}

Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(read_text(v))};
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json& v, F&& element) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    for (const Json& item : v) out.push_back(TRY(element(item)));
    return out;
}

Result<std::vector<std::string>> read_text_list(const Json& v) { return read_list<std::string>(v, read_text); }

Result<NamedCommand> read_named_command(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"name", true}, {"command", true}};
    NamedCommand c;
    TRY_VOID(read_record(v, "NamedCommand", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        (i == 0 ? c.name : c.command) = TRY(read_text(value));
        return {};
    }));
    return c;
}

Result<PresetDetect> read_detect(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"files", false}, {"patterns", false}, {"package_json_deps", false}, {"composer_packages", false}};
    PresetDetect d;
    std::vector<std::string>* lists[] = {&d.files, &d.patterns, &d.package_json_deps, &d.composer_packages};
    TRY_VOID(read_record(v, "PresetDetect", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        *lists[i] = TRY(read_text_list(value));
        return {};
    }));
    return d;
}

Result<PresetFile> read_preset_file(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"path", true}, {"content", true}, {"template", false}};
    PresetFile f;
    TRY_VOID(read_record(v, "PresetFile", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        if (i == 2) {
            if (!value.is_boolean()) return invalid_type(value, "a boolean");
            f.templated = value.get<bool>();
        } else {
            (i == 0 ? f.path : f.content) = TRY(read_text(value));
        }
        return {};
    }));
    return f;
}

Result<PresetProjectYml> read_project_yml(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"commands", false}, {"tests", false}};
    PresetProjectYml p;
    TRY_VOID(read_record(v, "PresetProjectYml", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        (i == 0 ? p.commands : p.tests) = TRY(read_list<NamedCommand>(value, read_named_command));
        return {};
    }));
    return p;
}

Result<PresetCi> read_ci(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"github", true}, {"gitlab", true}};
    PresetCi c;
    TRY_VOID(read_record(v, "PresetCi", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        (i == 0 ? c.github : c.gitlab) = TRY(read_text(value));
        return {};
    }));
    return c;
}

Result<KestrumPreset> read_preset(const Json& v) {
    static constexpr FieldSpec FIELDS[] = {{"id", true},       {"name", true},       {"version", true},     {"description", false},
                                           {"detect", false},  {"files", false},     {"project_yml", false}, {"ci_template", false},
                                           {"ci", false},      {"rules", false}};
    KestrumPreset p;
    TRY_VOID(read_record(v, "KestrumPreset", FIELDS, [&](std::size_t i, const Json& value) -> Result<void> {
        switch (i) {
            case 0: p.id = TRY(read_text(value)); break;
            case 1: p.name = TRY(read_text(value)); break;
            case 2: p.version = TRY(read_text(value)); break;
            case 3: p.description = TRY(read_text(value)); break;
            case 4: p.detect = TRY(read_detect(value)); break;
            case 5: p.files = TRY(read_list<PresetFile>(value, read_preset_file)); break;
            case 6: p.project_yml = TRY(read_project_yml(value)); break;
            case 7: p.ci_template = TRY(read_optional_text(value)); break;
            case 8:
                if (value.is_null())
                    p.ci.reset();
                else
                    p.ci = TRY(read_ci(value));
                break;
            default: p.rules = TRY(read_optional_text(value)); break;
        }
        return {};
    }));
    return p;
}

std::function<Result<ManifestPreset>(std::string_view)>& manifest_reader() {
    static std::function<Result<ManifestPreset>(std::string_view)> reader;
    return reader;
}

}  // namespace

void set_manifest_reader(std::function<Result<ManifestPreset>(std::string_view)> reader) { manifest_reader() = std::move(reader); }

Result<KestrumPreset> parse_preset(std::string_view preset_json) {
    auto prefixed = [](std::string_view reason) { return fail(fmt::format("kestrum_preset: {}", reason)); };
    Json value = Json::parse(preset_json, nullptr, false);
    if (value.is_discarded()) return prefixed("the preset is not one JSON value");
    if (auto repeated = json_strict::repeated_member_in(preset_json, nlohmann::json::parse(preset_json)))
        return prefixed(fmt::format("duplicate field `{}`", *repeated));
    auto preset = read_preset(value);
    if (!preset) return prefixed(preset.error());
    TRY_VOID(validate_preset(*preset));
    return std::move(*preset);
}

bool is_pack_id(std::string_view id) {
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

Result<PackPreset> load_pack_preset(const fs::path& packs_root, std::string_view pack_id) {
    if (pack_id.empty() || pack_id.size() > 64 || !is_pack_id(pack_id)) return fail(fmt::format("{} is not an QIR Pack id", text::debug_quoted(pack_id)));
    const fs::path manifest = packs_root / std::string(pack_id) / "manifest.json";
    struct stat info {};
    if (::lstat(manifest.c_str(), &info) != 0) return fail(fmt::format("The QIR Pack {} is not installed", pack_id));
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > MANIFEST_LIMIT)
        return fail(fmt::format("The QIR Pack {} has an unreadable manifest", pack_id));
    // Checked again on what opens: a manifest swapped for a link, a FIFO or a longer file
    // since the look above is as unreadable as it would have been then.
    auto bytes = file_read::read_all_detailed(manifest, MANIFEST_LIMIT);
    if (!bytes && (bytes.error().error == 0 || bytes.error().error == ELOOP)) return fail(fmt::format("The QIR Pack {} has an unreadable manifest", pack_id));
    if (!bytes) return fail(fmt::format("The QIR Pack {} can't be read: {}", pack_id, bytes.error().reason));
    const std::string& text = *bytes;
    if (!unicode::valid_utf8(text)) return fail(fmt::format("The QIR Pack {} can't be read: stream did not contain valid UTF-8", pack_id));
    if (!manifest_reader()) return fail(fmt::format("The QIR Pack {} has an invalid manifest: skill packs are not available", pack_id));
    auto read = manifest_reader()(text);
    if (!read) return fail(fmt::format("The QIR Pack {} has an invalid manifest: {}", pack_id, read.error()));
    if (!read->preset) return fail(fmt::format("The QIR Pack {} has no project preset", pack_id));
    auto preset = TRY(parse_preset(*read->preset));
    return PackPreset{read->name, std::move(preset)};
}

}  // namespace qir::kestrum::preset

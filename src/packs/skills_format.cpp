#include "packs/skills_format.hpp"

#include "packs/skills_text.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/json_escape.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>

namespace qir::skills {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::string_view_literals;

constexpr int MAX_DEPTH = 128;

struct Field {
    std::string_view key;
    bool required;
};

// Reads one JSON text from the front; every failure carries the line and column of the
// last character read (columns count bytes from 1).
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    Error error(std::string_view message) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return fail(fmt::format("{} at line {} column {}", message, line, m_pos - line_start));
    }

    void skip_ws() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_pos;
        }
    }

    // The next significant character, or NUL at the end (a NUL in the text is never valid there).
    char peek() {
        skip_ws();
        return m_pos < m_text.size() ? m_text[m_pos] : '\0';
    }
    bool at_end() {
        skip_ws();
        return m_pos >= m_text.size();
    }

    Result<void> finish() {
        if (!at_end()) {
            ++m_pos;
            return error("trailing characters");
        }
        return {};
    }

    // ---- generic values ----

    Result<ojson> value() {
        char c = peek();
        switch (c) {
            case '\0':
                return error("EOF while parsing a value");
            case '"':
                return ojson(TRY(string()));
            case '{':
                return object();
            case '[':
                return array();
            case 't':
                TRY_VOID(word("true"));
                return ojson(true);
            case 'f':
                TRY_VOID(word("false"));
                return ojson(false);
            case 'n':
                TRY_VOID(word("null"));
                return ojson(nullptr);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                ++m_pos;
                return error("expected value");
        }
    }

    Result<std::string> string() {
        std::string out;
        TRY_VOID(string_into(out));
        return out;
    }

    // The string that starts at the quote here, appended to `out`.
    Result<void> string_into(std::string& out) {
        ++m_pos;  // the opening quote
        for (;;) {
            if (m_pos >= m_text.size()) return error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return {};
            }
            if (c < 0x20) {
                ++m_pos;
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                ++m_pos;
                TRY_VOID(escape(out));
                continue;
            }
            if (c < 0x80) {
                // Plain ASCII runs are copied whole: most of a pack's text is ASCII.
                const std::size_t run = json_escape::plain_ascii_prefix(m_text.substr(m_pos));
                out.append(m_text.substr(m_pos, run));
                m_pos += run;
                continue;
            }
            auto decoded = unicode::decode_at(m_text, m_pos);
            if (!decoded.cp) {
                ++m_pos;  // the position named is just past the first bad byte
                return error("invalid unicode code point");
            }
            out.append(m_text.substr(m_pos, decoded.length));
            m_pos += decoded.length;
        }
    }

    // ---- typed fields ----
    // A record's members are read straight into it (read_into): a manifest has some twenty
    // texts, which a reader returning each one would move twice more.

    Result<void> read_into(std::string& into) {
        if (peek() != '"') return invalid_type("a string");
        into.clear();
        return string_into(into);
    }

    // Null reads as absent.
    Result<void> read_into(std::optional<std::string>& into) {
        if (peek() == 'n') {
            TRY_VOID(word("null"));
            into.reset();
            return {};
        }
        if (peek() != '"') return invalid_type("a string");
        return string_into(into.emplace());
    }

    Result<void> read_into(std::vector<std::string>& into) {
        return read_list_into(into, [&](std::string& item) { return read_into(item); });
    }

    // The list here into `items` (emptied first), each element read into its place by
    // `element_into`.
    template <class T, class F>
    Result<void> read_list_into(std::vector<T>& items, F&& element_into) {
        if (peek() != '[') return invalid_type("a sequence");
        ++m_pos;
        TRY_VOID(enter());
        items.clear();
        if (peek() == ']') {
            ++m_pos;
            --m_depth;
            return {};
        }
        // Room for the few items a list of tags or servers has, made once.
        items.reserve(4);
        for (;;) {
            TRY_VOID(element_into(items.emplace_back()));
            if (TRY(next_or_close(']'))) return {};
        }
    }

    template <class T, class F>
    Result<std::vector<T>> read_list(F&& element) {
        std::vector<T> items;
        TRY_VOID(read_list_into(items, [&](T& item) -> Result<void> {
            item = TRY(element());
            return {};
        }));
        return items;
    }

    Result<std::uint64_t> read_u64() {
        char c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("u64");
        auto n = TRY(number());
        if (n.is_number_unsigned()) return n.get<std::uint64_t>();
        if (n.is_number_integer()) return error(fmt::format("invalid value: integer `{}`, expected u64", n.get<std::int64_t>()));
        return error(fmt::format("invalid type: floating point `{}`, expected u64", n.dump()));
    }

    Result<double> read_f64() {
        char c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("f64");
        auto n = TRY(number());
        return n.get<double>();
    }

    Result<bool> read_bool() {
        char c = peek();
        if (c == 't') {
            TRY_VOID(word("true"));
            return true;
        }
        if (c == 'f') {
            TRY_VOID(word("false"));
            return false;
        }
        return invalid_type("a boolean");
    }

    // Any JSON value, as its compact text.
    Result<std::string> read_any_text() {
        auto v = TRY(value());
        return v.dump();
    }

    // Any JSON value, as its text as written: a reader that refuses repeated members (which
    // the generic value keeps once) still sees them.
    Result<std::string> read_raw_text() {
        skip_ws();
        std::size_t start = m_pos;
        TRY_VOID(value());
        return std::string(m_text.substr(start, m_pos - start));
    }

    // True (and the null consumed) when the next value is null: an optional record or text
    // given as null reads as absent.
    Result<bool> take_null() {
        if (peek() != 'n') return false;
        TRY_VOID(word("null"));
        return true;
    }

    // Reads an object as record `name`: `on_field` reads the value of each declared key (by
    // its index in `fields`); undeclared keys are skipped with their values.
    template <class F>
    Result<void> read_struct(std::string_view name, std::span<const Field> fields, F&& on_field) {
        if (peek() != '{') return invalid_type(fmt::format("struct {}", name));
        ++m_pos;
        TRY_VOID(enter());
        std::uint64_t seen = 0;  // bit i: fields[i] was read (no record has 64 fields)
        // Members mostly come in the order the record declares them (our writers keep it):
        // the field after the last one read is tried before the others.
        std::size_t expected = 0;
        bool first = true;
        for (;;) {
            char c = peek();
            if (c == '}' && first) {
                ++m_pos;
                --m_depth;
                break;
            }
            if (c == '\0') return error("EOF while parsing an object");
            if (c != '"') {
                ++m_pos;
                return error(first ? "key must be a string" : "trailing comma");
            }
            first = false;
            auto key = TRY(key_text());
            std::size_t index = expected < fields.size() && fields[expected].key == key ? expected : fields.size();
            for (std::size_t i = 0; i < fields.size() && index == fields.size(); ++i)
                if (fields[i].key == key) index = i;
            if (index < fields.size()) expected = index + 1;
            if (index < fields.size() && (seen >> index & 1)) return error(fmt::format("duplicate field `{}`", key));
            TRY_VOID(colon());
            if (index < fields.size()) {
                seen |= std::uint64_t{1} << index;
                TRY_VOID(on_field(index));
            } else {
                TRY_VOID(value());
            }
            if (TRY(next_or_close('}'))) break;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !(seen >> i & 1)) return error(fmt::format("missing field `{}`", fields[i].key));
        return {};
    }

private:
    // A member's name: the text itself when it holds nothing to decode (as a record's names
    // do), else decoded into a buffer of the reader's own, valid until the next name.
    Result<std::string_view> key_text() {
        const std::size_t start = m_pos + 1;
        const std::size_t end = start + json_escape::plain_ascii_prefix(m_text.substr(start));
        if (end < m_text.size() && m_text[end] == '"') {
            m_pos = end + 1;
            return m_text.substr(start, end - start);
        }
        m_key.clear();
        TRY_VOID(string_into(m_key));
        return std::string_view(m_key);
    }

    Result<void> enter() {
        if (++m_depth > MAX_DEPTH) return error("recursion limit exceeded");
        return {};
    }

    // The ":" between a member's name and its value.
    Result<void> colon() {
        if (peek() != ':') {
            if (m_pos < m_text.size()) ++m_pos;
            return error(m_pos >= m_text.size() ? "EOF while parsing an object" : "expected `:`");
        }
        ++m_pos;
        return {};
    }

    // After a member or an element: true when `close` ended the object or list (which is
    // then left), false when a comma announced another item.
    Result<bool> next_or_close(char close) {
        const bool object = close == '}';
        char c = peek();
        if (c == ',') {
            ++m_pos;
            if (peek() == close) {
                ++m_pos;
                return error("trailing comma");
            }
            return false;
        }
        if (c == close) {
            ++m_pos;
            --m_depth;
            return true;
        }
        if (c == '\0') return error(object ? "EOF while parsing an object" : "EOF while parsing a list");
        ++m_pos;
        return error(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    Result<void> word(std::string_view expected) {
        for (char c : expected) {
            if (m_pos >= m_text.size()) return error("EOF while parsing a value");
            if (m_text[m_pos] != c) {
                ++m_pos;
                return error("expected ident");
            }
            ++m_pos;
        }
        return {};
    }

    Result<ojson> number() {
        std::size_t start = m_pos;
        bool negative = false;
        if (m_text[m_pos] == '-') {
            negative = true;
            ++m_pos;
        }
        auto digit = [&] { return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9'; };
        if (!digit()) {
            if (m_pos < m_text.size()) ++m_pos;
            return error("invalid number");
        }
        if (m_text[m_pos] == '0') {
            ++m_pos;
            if (digit()) {
                ++m_pos;
                return error("invalid number");
            }
        } else {
            while (digit()) ++m_pos;
        }
        bool integral = true;
        if (m_pos < m_text.size() && m_text[m_pos] == '.') {
            integral = false;
            ++m_pos;
            if (!digit()) {
                if (m_pos < m_text.size()) ++m_pos;
                return error("invalid number");
            }
            while (digit()) ++m_pos;
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            integral = false;
            ++m_pos;
            if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
            if (!digit()) {
                if (m_pos < m_text.size()) ++m_pos;
                return error("invalid number");
            }
            while (digit()) ++m_pos;
        }
        std::string_view token = m_text.substr(start, m_pos - start);
        const char* first = token.data();
        const char* last = token.data() + token.size();
        if (integral) {
            // Integers that do not fit 64 bits are read as floating point, as JSON allows.
            if (negative) {
                std::int64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return ojson(v);
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return ojson(v);
            }
        }
        double v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return error("number out of range");
        return ojson(v);
    }

    Result<void> escape(std::string& out) {
        if (m_pos >= m_text.size()) return error("EOF while parsing a string");
        char c = m_text[m_pos++];
        switch (c) {
            case '"': out.push_back('"'); return {};
            case '\\': out.push_back('\\'); return {};
            case '/': out.push_back('/'); return {};
            case 'b': out.push_back('\b'); return {};
            case 'f': out.push_back('\f'); return {};
            case 'n': out.push_back('\n'); return {};
            case 'r': out.push_back('\r'); return {};
            case 't': out.push_back('\t'); return {};
            case 'u': break;
            default: return error("invalid escape");
        }
        char32_t cp = TRY(hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                return error("unexpected end of hex escape");
            m_pos += 2;
            char32_t low = TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        return {};
    }

    Result<char32_t> hex4() {
        char32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_pos >= m_text.size()) return error("EOF while parsing a string");
            char c = m_text[m_pos++];
            int d = encoding::hex_digit(c);
            if (d < 0) return error("invalid escape");
            cp = (cp << 4) | static_cast<char32_t>(d);
        }
        return cp;
    }

    Result<ojson> object() {
        ++m_pos;
        TRY_VOID(enter());
        ojson out = ojson::object();
        if (peek() == '}') {
            ++m_pos;
            --m_depth;
            return out;
        }
        for (;;) {
            char c = peek();
            if (c == '\0') return error("EOF while parsing an object");
            if (c != '"') {
                ++m_pos;
                return error("key must be a string");
            }
            auto key = TRY(string());
            TRY_VOID(colon());
            // In free-form values a repeated key keeps its last value, as a map would.
            out[key] = TRY(value());
            if (TRY(next_or_close('}'))) return out;
        }
    }

    Result<ojson> array() { return ojson(TRY(read_list<ojson>([&] { return value(); }))); }

    // Reads the offending value so that the position is past it, then names what it was.
    Error invalid_type(std::string_view expected) {
        auto v = value();
        if (!v) return Error(std::move(v).error());
        return error(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
    }

    static std::string describe(const ojson& v) {
        switch (v.type()) {
            case ojson::value_t::null: return "null";
            case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
            case ojson::value_t::number_unsigned:
            case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
            case ojson::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
            case ojson::value_t::string: return fmt::format("string {}", v.dump());
            case ojson::value_t::array: return "sequence";
            default: return "map";
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_depth = 0;
    std::string m_key;  // the last member name that needed decoding
};

// ---- record readers ----

template <class T>
Result<std::optional<T>> read_optional(Reader& r, Result<T> (*read)(Reader&)) {
    if (TRY(r.take_null())) return std::optional<T>{};
    return std::optional<T>{TRY(read(r))};
}

Result<PackPermissions> read_permissions(Reader& r) {
    static constexpr Field FIELDS[] = {{"allowed_tools", false}, {"denied_tools", false}, {"max_spend_usd", false}, {"file_roots", false}};
    PackPermissions p;
    TRY_VOID(r.read_struct("PackPermissions", FIELDS, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: TRY_VOID(r.read_into(p.allowed_tools)); break;
            case 1: TRY_VOID(r.read_into(p.denied_tools)); break;
            case 2: p.max_spend_usd = TRY(r.read_f64()); break;
            default: TRY_VOID(r.read_into(p.file_roots)); break;
        }
        return {};
    }));
    return p;
}

Result<DefaultFile> read_default_file(Reader& r) {
    static constexpr Field FIELDS[] = {{"path", true}, {"content", true}};
    DefaultFile f;
    TRY_VOID(r.read_struct("DefaultFile", FIELDS, [&](std::size_t i) -> Result<void> {
        return r.read_into(i == 0 ? f.path : f.content);
    }));
    return f;
}

Result<InstallHook> read_install_hook(Reader& r) {
    static constexpr Field FIELDS[] = {{"scaffold_dirs", false}, {"default_files", false}};
    InstallHook h;
    TRY_VOID(r.read_struct("InstallHook", FIELDS, [&](std::size_t i) -> Result<void> {
        if (i == 0)
            TRY_VOID(r.read_into(h.scaffold_dirs));
        else
            h.default_files = TRY(r.read_list<DefaultFile>([&] { return read_default_file(r); }));
        return {};
    }));
    return h;
}

Result<SkillPackManifest> read_manifest_record(Reader& r) {
    static constexpr Field FIELDS[] = {
        {"id", true},          {"name", true},        {"description", true},          {"version", false},
        {"author", false},     {"tags", false},       {"category", false},            {"pack_type", false},
        {"icon", false},       {"created_at", false}, {"updated_at", false},          {"required_mcp_servers", false},
        {"optional_mcp_servers", false},              {"procedure_count", false},     {"context_file_count", false},
        {"always_loaded", false},                     {"on_install", false},          {"permissions", false},
        {"kestrum_preset", false},
    };
    SkillPackManifest m;
    TRY_VOID(r.read_struct("SkillPackManifest", FIELDS, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: TRY_VOID(r.read_into(m.id)); break;
            case 1: TRY_VOID(r.read_into(m.name)); break;
            case 2: TRY_VOID(r.read_into(m.description)); break;
            case 3: TRY_VOID(r.read_into(m.version)); break;
            case 4: TRY_VOID(r.read_into(m.author)); break;
            case 5: TRY_VOID(r.read_into(m.tags)); break;
            case 6: TRY_VOID(r.read_into(m.category)); break;
            case 7: TRY_VOID(r.read_into(m.pack_type)); break;
            case 8: TRY_VOID(r.read_into(m.icon)); break;
            case 9: TRY_VOID(r.read_into(m.created_at)); break;
            case 10: TRY_VOID(r.read_into(m.updated_at)); break;
            case 11: TRY_VOID(r.read_into(m.required_mcp_servers)); break;
            case 12: TRY_VOID(r.read_into(m.optional_mcp_servers)); break;
            case 13: m.procedure_count = TRY(r.read_u64()); break;
            case 14: m.context_file_count = TRY(r.read_u64()); break;
            case 15: m.always_loaded = TRY(r.read_bool()); break;
            case 16: m.on_install = TRY(read_optional<InstallHook>(r, read_install_hook)); break;
            case 17: m.permissions = TRY(read_optional<PackPermissions>(r, read_permissions)); break;
            default:
                if (TRY(r.take_null()))
                    m.kestrum_preset.reset();
                else
                    m.kestrum_preset = TRY(r.read_raw_text());
                break;
        }
        return {};
    }));
    return m;
}

Result<StepValidation> read_step_validation(Reader& r) {
    static constexpr Field FIELDS[] = {{"output_contains", false}, {"output_not_contains", false}, {"file_exists", false}};
    StepValidation v;
    TRY_VOID(r.read_struct("StepValidation", FIELDS, [&](std::size_t i) -> Result<void> {
        return r.read_into(i == 0 ? v.output_contains : i == 1 ? v.output_not_contains : v.file_exists);
    }));
    return v;
}

Result<ProcedureStep> read_step(Reader& r) {
    static constexpr Field FIELDS[] = {{"action", true},     {"server_id", false},  {"tool_name", false},
                                       {"parameters", false}, {"description", true}, {"validate", false}};
    ProcedureStep s;
    TRY_VOID(r.read_struct("ProcedureStep", FIELDS, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: TRY_VOID(r.read_into(s.action)); break;
            case 1: TRY_VOID(r.read_into(s.server_id)); break;
            case 2: TRY_VOID(r.read_into(s.tool_name)); break;
            case 3: s.parameters = TRY(r.read_any_text()); break;
            case 4: TRY_VOID(r.read_into(s.description)); break;
            default: s.validate = TRY(read_optional<StepValidation>(r, read_step_validation)); break;
        }
        return {};
    }));
    return s;
}

Result<Procedure> read_procedure_record(Reader& r) {
    static constexpr Field FIELDS[] = {{"id", true},    {"name", true},        {"description", true}, {"trigger", true},
                                       {"steps", true}, {"created_at", false}, {"updated_at", false}};
    Procedure p;
    TRY_VOID(r.read_struct("Procedure", FIELDS, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: TRY_VOID(r.read_into(p.id)); break;
            case 1: TRY_VOID(r.read_into(p.name)); break;
            case 2: TRY_VOID(r.read_into(p.description)); break;
            case 3: TRY_VOID(r.read_into(p.trigger)); break;
            case 4: p.steps = TRY(r.read_list<ProcedureStep>([&] { return read_step(r); })); break;
            case 5: TRY_VOID(r.read_into(p.created_at)); break;
            default: TRY_VOID(r.read_into(p.updated_at)); break;
        }
        return {};
    }));
    return p;
}

Result<SkillCommand> read_command(Reader& r) {
    static constexpr Field FIELDS[] = {{"trigger", true}, {"procedure_id", true}, {"description", true}};
    SkillCommand c;
    TRY_VOID(r.read_struct("SkillCommand", FIELDS, [&](std::size_t i) -> Result<void> {
        return r.read_into(i == 0 ? c.trigger : i == 1 ? c.procedure_id : c.description);
    }));
    return c;
}

Result<std::vector<SkillCommand>> read_command_list(Reader& r) {
    return r.read_list<SkillCommand>([&] { return read_command(r); });
}

Result<std::vector<SkillCommand>> read_commands_file(Reader& r) {
    static constexpr Field FIELDS[] = {{"commands", true}};
    std::vector<SkillCommand> commands;
    TRY_VOID(r.read_struct("CommandsFile", FIELDS, [&](std::size_t) -> Result<void> {
        commands = TRY(read_command_list(r));
        return {};
    }));
    return commands;
}

Result<ContextFile> read_context_file(Reader& r) {
    static constexpr Field FIELDS[] = {{"filename", true}, {"content", true}};
    ContextFile f;
    TRY_VOID(r.read_struct("ContextFile", FIELDS, [&](std::size_t i) -> Result<void> {
        return r.read_into(i == 0 ? f.filename : f.content);
    }));
    return f;
}

Result<SkillPackContent> read_pack_content(Reader& r) {
    static constexpr Field FIELDS[] = {
        {"manifest", true}, {"index", true}, {"procedures", true}, {"commands", true}, {"context_files", true}};
    SkillPackContent c;
    TRY_VOID(r.read_struct("SkillPackContent", FIELDS, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: c.manifest = TRY(read_manifest_record(r)); break;
            case 1: TRY_VOID(r.read_into(c.index)); break;
            case 2: c.procedures = TRY(r.read_list<Procedure>([&] { return read_procedure_record(r); })); break;
            case 3: c.commands = TRY(read_command_list(r)); break;
            default: c.context_files = TRY(r.read_list<ContextFile>([&] { return read_context_file(r); })); break;
        }
        return {};
    }));
    return c;
}

// The whole text is one record with nothing but whitespace after it.
template <class T>
Result<T> read_document(std::string_view text, Result<T> (*read)(Reader&)) {
    Reader r(text);
    // Returned as it was read, not moved out and back: a manifest is some twenty members.
    Result<T> record = read(r);
    if (record) {
        if (auto end = r.finish(); !end) return Error(std::move(end).error());
    }
    return record;
}

// ---- record writers ----

ojson strings(const std::vector<std::string>& items) {
    ojson out = ojson::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

ojson optional_text(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }

// Free-form values are kept as text; text that is not JSON cannot be written.
Result<ojson> embedded(const std::string& json_text, std::string_view what) {
    try {
        return ojson::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("{} is not a JSON value: {}", what, json_depth::reader_text(e.what())));
    }
}

Result<ojson> manifest_value(const SkillPackManifest& m) {
    ojson out = ojson::object();
    out["id"] = m.id;
    out["name"] = m.name;
    out["description"] = m.description;
    out["version"] = m.version;
    out["author"] = m.author;
    out["tags"] = strings(m.tags);
    out["category"] = m.category;
    out["pack_type"] = optional_text(m.pack_type);
    out["icon"] = m.icon;
    out["created_at"] = m.created_at;
    out["updated_at"] = m.updated_at;
    out["required_mcp_servers"] = strings(m.required_mcp_servers);
    out["optional_mcp_servers"] = strings(m.optional_mcp_servers);
    out["procedure_count"] = m.procedure_count;
    out["context_file_count"] = m.context_file_count;
    out["always_loaded"] = m.always_loaded;
    if (m.on_install) {
        ojson files = ojson::array();
        for (const auto& f : m.on_install->default_files) {
            ojson file = ojson::object();
            file["path"] = f.path;
            file["content"] = f.content;
            files.push_back(std::move(file));
        }
        ojson hook = ojson::object();
        hook["scaffold_dirs"] = strings(m.on_install->scaffold_dirs);
        hook["default_files"] = std::move(files);
        out["on_install"] = std::move(hook);
    } else {
        out["on_install"] = nullptr;
    }
    if (m.permissions) {
        ojson p = ojson::object();
        p["allowed_tools"] = strings(m.permissions->allowed_tools);
        p["denied_tools"] = strings(m.permissions->denied_tools);
        p["max_spend_usd"] = m.permissions->max_spend_usd;  // not finite: written as null
        p["file_roots"] = strings(m.permissions->file_roots);
        out["permissions"] = std::move(p);
    } else {
        out["permissions"] = nullptr;
    }
    if (m.kestrum_preset) {
        auto preset = TRY(embedded(*m.kestrum_preset, "kestrum_preset"));
        if (!preset.is_null()) out["kestrum_preset"] = std::move(preset);
    }
    return out;
}

// ---- the compact text of a manifest, written directly ----

// Appends the pieces of one JSON text; `ok` turns false at the first text that is not UTF-8.
struct TextWriter {
    std::string& out;
    bool ok = true;

    void text(std::string_view value) {
        if (!json_escape::append_quoted_utf8(out, value)) ok = false;
    }
    void texts(const std::vector<std::string>& values) {
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            text(values[i]);
        }
        out += ']';
    }
    void optional_text(const std::optional<std::string>& value) {
        if (value) text(*value);
        else out += "null";
    }
    void unsigned_number(std::uint64_t value) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
    // The library's own form of a floating-point number (shortest round trip, "2.0" for a
    // whole number, null when not finite), which std::to_chars does not give.
    void floating(double value) { out += ojson(value).dump(); }
};

bool write_manifest(TextWriter& w, const SkillPackManifest& m) {
    std::string& out = w.out;
    out += R"({"id":)"sv;
    w.text(m.id);
    out += R"(,"name":)"sv;
    w.text(m.name);
    out += R"(,"description":)"sv;
    w.text(m.description);
    out += R"(,"version":)"sv;
    w.text(m.version);
    out += R"(,"author":)"sv;
    w.text(m.author);
    out += R"(,"tags":)"sv;
    w.texts(m.tags);
    out += R"(,"category":)"sv;
    w.text(m.category);
    out += R"(,"pack_type":)"sv;
    w.optional_text(m.pack_type);
    out += R"(,"icon":)"sv;
    w.text(m.icon);
    out += R"(,"created_at":)"sv;
    w.text(m.created_at);
    out += R"(,"updated_at":)"sv;
    w.text(m.updated_at);
    out += R"(,"required_mcp_servers":)"sv;
    w.texts(m.required_mcp_servers);
    out += R"(,"optional_mcp_servers":)"sv;
    w.texts(m.optional_mcp_servers);
    out += R"(,"procedure_count":)"sv;
    w.unsigned_number(m.procedure_count);
    out += R"(,"context_file_count":)"sv;
    w.unsigned_number(m.context_file_count);
    out += m.always_loaded ? R"(,"always_loaded":true)"sv : R"(,"always_loaded":false)"sv;
    out += R"(,"on_install":)"sv;
    if (m.on_install) {
        out += R"({"scaffold_dirs":)"sv;
        w.texts(m.on_install->scaffold_dirs);
        out += R"(,"default_files":[)"sv;
        for (std::size_t i = 0; i < m.on_install->default_files.size(); ++i) {
            const DefaultFile& f = m.on_install->default_files[i];
            out += i > 0 ? R"(,{"path":)"sv : R"({"path":)"sv;
            w.text(f.path);
            out += R"(,"content":)"sv;
            w.text(f.content);
            out += '}';
        }
        out += "]}"sv;
    } else {
        out += "null"sv;
    }
    out += R"(,"permissions":)"sv;
    if (m.permissions) {
        out += R"({"allowed_tools":)"sv;
        w.texts(m.permissions->allowed_tools);
        out += R"(,"denied_tools":)"sv;
        w.texts(m.permissions->denied_tools);
        out += R"(,"max_spend_usd":)"sv;
        w.floating(m.permissions->max_spend_usd);
        out += R"(,"file_roots":)"sv;
        w.texts(m.permissions->file_roots);
        out += '}';
    } else {
        out += "null"sv;
    }
    if (m.kestrum_preset) {
        // A free-form value is read back and written again, as the value's writer does.
        auto preset = embedded(*m.kestrum_preset, "kestrum_preset");
        if (!preset) return false;
        if (!preset->is_null()) {
            out += R"(,"kestrum_preset":)"sv;
            out += preset->dump();  // read from a JSON text, so UTF-8 throughout
        }
    }
    out += '}';
    return w.ok;
}

Result<ojson> procedure_value(const Procedure& p) {
    ojson steps = ojson::array();
    for (const auto& s : p.steps) {
        ojson step = ojson::object();
        step["action"] = s.action;
        step["server_id"] = s.server_id;
        step["tool_name"] = s.tool_name;
        step["parameters"] = TRY(embedded(s.parameters, "parameters"));
        step["description"] = s.description;
        if (s.validate) {
            ojson v = ojson::object();
            v["output_contains"] = optional_text(s.validate->output_contains);
            v["output_not_contains"] = optional_text(s.validate->output_not_contains);
            v["file_exists"] = optional_text(s.validate->file_exists);
            step["validate"] = std::move(v);
        } else {
            step["validate"] = nullptr;
        }
        steps.push_back(std::move(step));
    }
    ojson out = ojson::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["description"] = p.description;
    out["trigger"] = p.trigger;
    out["steps"] = std::move(steps);
    out["created_at"] = p.created_at;
    out["updated_at"] = p.updated_at;
    return out;
}

ojson commands_value(const std::vector<SkillCommand>& commands) {
    ojson out = ojson::array();
    for (const auto& c : commands) {
        ojson command = ojson::object();
        command["trigger"] = c.trigger;
        command["procedure_id"] = c.procedure_id;
        command["description"] = c.description;
        out.push_back(std::move(command));
    }
    return out;
}

// Non-ASCII is written as UTF-8; only text that is not UTF-8 fails.
Result<std::string> dump(const ojson& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

namespace text {

namespace {

nlohmann::json sorted(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) out[key] = sorted(member);
            return out;
        }
        case ojson::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value) out.push_back(sorted(element));
            return out;
        }
        case ojson::value_t::string: return value.get<std::string>();
        case ojson::value_t::boolean: return value.get<bool>();
        case ojson::value_t::number_unsigned: return value.get<std::uint64_t>();
        case ojson::value_t::number_integer: return value.get<std::int64_t>();
        case ojson::value_t::number_float: return value.get<double>();
        default: return nullptr;
    }
}

Result<ojson> read_value(Reader& r) { return r.value(); }

}  // namespace

Result<nlohmann::json> read_json_value(std::string_view text) {
    return sorted(TRY(read_document<ojson>(text, read_value)));
}

}  // namespace text

Result<SkillPackManifest> parse_manifest(std::string_view text) { return read_document<SkillPackManifest>(text, read_manifest_record); }
Result<Procedure> parse_procedure(std::string_view text) { return read_document<Procedure>(text, read_procedure_record); }
Result<std::vector<SkillCommand>> parse_commands(std::string_view text) {
    return read_document<std::vector<SkillCommand>>(text, read_commands_file);
}
Result<SkillPackContent> parse_pack_content(std::string_view text) { return read_document<SkillPackContent>(text, read_pack_content); }

Result<ojson> manifest_to_value(const SkillPackManifest& manifest) { return manifest_value(manifest); }

bool append_manifest_text(std::string& out, const SkillPackManifest& manifest) {
    const std::size_t size = out.size();
    TextWriter writer{out};
    if (write_manifest(writer, manifest)) return true;
    out.resize(size);
    return false;
}

Result<std::string> manifest_to_json(const SkillPackManifest& manifest) { return dump(TRY(manifest_value(manifest)), 2); }

Result<std::string> procedure_to_json(const Procedure& procedure) { return dump(TRY(procedure_value(procedure)), 2); }

Result<std::string> commands_to_json(const std::vector<SkillCommand>& commands) {
    ojson file = ojson::object();
    file["commands"] = commands_value(commands);
    return dump(file, 2);
}

Result<ojson> pack_content_to_value(const SkillPackContent& content) {
    ojson procedures = ojson::array();
    for (const auto& p : content.procedures) procedures.push_back(TRY(procedure_value(p)));
    ojson files = ojson::array();
    for (const auto& f : content.context_files) {
        ojson file = ojson::object();
        file["filename"] = f.filename;
        file["content"] = f.content;
        files.push_back(std::move(file));
    }
    ojson out = ojson::object();
    out["manifest"] = TRY(manifest_value(content.manifest));
    out["index"] = content.index;
    out["procedures"] = std::move(procedures);
    out["commands"] = commands_value(content.commands);
    out["context_files"] = std::move(files);
    return out;
}

Result<std::string> serialize_pack_content(const SkillPackContent& content) { return dump(TRY(pack_content_to_value(content)), -1); }

Result<std::string> pack_file_text(const SkillPackContent& content) { return dump(TRY(pack_content_to_value(content)), 2); }

Result<nlohmann::json> pack_content_to_json(const SkillPackContent& content) {
    // Free-form values were read back from their text when the document was built, so the
    // sorted value holds every number in the form its text gave it.
    return text::sorted(TRY(pack_content_to_value(content)));
}

}  // namespace qir::skills

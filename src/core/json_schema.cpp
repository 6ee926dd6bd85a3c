#include "core/json_schema.hpp"

#include "core/unicode.hpp"
#include "core/url.hpp"

#include <nlohmann/json.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <fmt/core.h>
#include <map>
#include <set>

namespace qir::json_schema {

using nlohmann::json;

namespace {

// Recursion through references is bounded by the instance in every sound schema; this only
// stops a schema that refers to itself without consuming anything.
constexpr int MAX_DEPTH = 2000;
// Values quoted in messages are cut here; the caller cuts whole messages again.
constexpr std::size_t QUOTE_LIMIT = 120;
// Backtracking limits for patterns, so a pattern written to explode cannot hold the check.
constexpr uint32_t PATTERN_MATCH_LIMIT = 1'000'000;
constexpr uint32_t PATTERN_DEPTH_LIMIT = 10'000;

// Keywords that change what validates and are not supported: a schema that uses one is
// refused whole rather than enforced in part.
constexpr std::string_view UNSUPPORTED[] = {"unevaluatedProperties", "unevaluatedItems", "$dynamicRef", "$recursiveRef"};

// Members whose value maps names to schemas, and members whose value is plain data.
bool is_name_map_key(std::string_view key) {
    return key == "properties" || key == "$defs" || key == "definitions" || key == "dependencies" || key == "dependentSchemas" ||
           key == "patternProperties";
}
bool is_data_key(std::string_view key) { return key == "enum" || key == "const" || key == "default" || key == "examples"; }

std::string quote(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > QUOTE_LIMIT) {
        std::size_t cut = QUOTE_LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

bool is_integral(const json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// Three-way comparison of two numbers, exact when both are integers.
bool as_integer(const json& v, __int128& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

long double as_long_double(const json& v) {
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return v.get<double>();
}

int compare_numbers(const json& a, const json& b) {
    __int128 ia = 0, ib = 0;
    if (as_integer(a, ia) && as_integer(b, ib)) return ia < ib ? -1 : (ia > ib ? 1 : 0);
    long double da = as_long_double(a), db = as_long_double(b);
    return da < db ? -1 : (da > db ? 1 : 0);
}

bool is_multiple_of(const json& value, const json& divisor) {
    __int128 v = 0, d = 0;
    if (as_integer(value, v) && as_integer(divisor, d)) return d != 0 && v % d == 0;
    long double q = as_long_double(value) / as_long_double(divisor);
    if (!std::isfinite(q)) return false;
    return std::fabs(q - std::round(q)) < 1e-9L;
}

// Equality as JSON means it: 1 and 1.0 are equal, true and 1 are not.
bool json_equal(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

Failure failure(const std::vector<PathStep>& path, std::string message, FailureKind kind = FailureKind::Other,
                std::vector<std::string> names = {}) {
    Failure f;
    f.kind = kind;
    f.location = path;
    f.names = std::move(names);
    f.message = std::move(message);
    return f;
}

// The value a JSON pointer names inside `document`, or none.
const json* follow_pointer(const json& document, std::string_view pointer) {
    const json* at = &document;
    if (pointer.empty()) return at;
    if (pointer.front() != '/') return nullptr;
    std::size_t pos = 1;
    while (true) {
        std::size_t end = pointer.find('/', pos);
        std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += raw[i];
            }
        }
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
            std::size_t index = std::stoul(token);
            if (index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        if (end == std::string_view::npos) return at;
        pos = end + 1;
    }
}

struct PatternFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

}  // namespace

std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "number";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "null";
    }
}

struct Validator::Impl {
    // Documents by identity: the registered one first, then any the retriever supplied.
    std::map<std::string, json> documents;
    std::string root_id;
    // Draft 4 to 7: a "$ref" stands alone and its siblings are ignored.
    bool ref_overrides_siblings = false;
    // Each reference text met in a given document, resolved once at build time.
    std::map<std::pair<const json*, std::string>, std::pair<const json*, const json*>> refs;  // (doc, ref) -> (doc, target)
    std::map<std::string, std::unique_ptr<pcre2_code, PatternFree>> patterns;
    std::unique_ptr<pcre2_match_context, MatchContextFree> match_context;

    Result<void> prepare(const json& document, const Retriever& retrieve);
    Result<void> prepare_value(const json& document, const json& value, bool schema_position, const Retriever& retrieve);
    Result<std::pair<const json*, const json*>> resolve(const json& document, const std::string& ref, const Retriever& retrieve);
    Result<void> compile_pattern(const std::string& pattern);
    std::optional<bool> matches(const std::string& pattern, const std::string& text) const;

    void check(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out, int depth) const;
    bool valid(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, int depth) const {
        std::vector<Failure> failures;
        check(doc, schema, value, path, failures, depth);
        return failures.empty();
    }
    void check_object(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out, int depth) const;
    void check_array(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out, int depth) const;
};

Result<std::pair<const json*, const json*>> Validator::Impl::resolve(const json& document, const std::string& ref, const Retriever& retrieve) {
    std::size_t hash = ref.find('#');
    std::string base = ref.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : url::percent_decode(std::string_view(ref).substr(hash + 1));
    const json* doc = &document;
    if (!base.empty() && base != root_id) {
        auto known = documents.find(base);
        if (known == documents.end()) {
            auto fetched = retrieve(base);
            if (!fetched) return fail(fetched.error());
            known = documents.emplace(base, std::move(*fetched)).first;
            TRY_VOID(prepare(known->second, retrieve));
        }
        doc = &known->second;
    } else if (!base.empty()) {
        doc = &documents.at(root_id);
    }
    if (!fragment.empty() && fragment.front() != '/') return fail(fmt::format("unsupported reference {}", ref));
    const json* target = follow_pointer(*doc, fragment);
    if (!target) return fail(fmt::format("unresolvable reference {}", ref));
    return std::make_pair(doc, target);
}

Result<void> Validator::Impl::compile_pattern(const std::string& pattern) {
    if (patterns.contains(pattern)) return {};
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        return fail(fmt::format("invalid pattern {}: {}", quote(pattern), reinterpret_cast<const char*>(buffer)));
    }
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter is the fallback
    patterns.emplace(pattern, std::unique_ptr<pcre2_code, PatternFree>(code));
    return {};
}

std::optional<bool> Validator::Impl::matches(const std::string& pattern, const std::string& text) const {
    const pcre2_code* code = patterns.at(pattern).get();
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), match_context.get());
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::nullopt;
}

Result<void> Validator::Impl::prepare(const json& document, const Retriever& retrieve) {
    return prepare_value(document, document, true, retrieve);
}

// Walks a document once: resolves every reference and compiles every pattern, so validation
// itself never fails for the schema's sake.
Result<void> Validator::Impl::prepare_value(const json& document, const json& value, bool schema_position, const Retriever& retrieve) {
    if (value.is_array()) {
        for (const json& item : value) TRY_VOID(prepare_value(document, item, schema_position, retrieve));
        return {};
    }
    if (!value.is_object()) return {};
    if (!schema_position) {
        // A name map: every member is a schema.
        for (const auto& [key, member] : value.items()) TRY_VOID(prepare_value(document, member, true, retrieve));
        return {};
    }
    for (std::string_view keyword : UNSUPPORTED)
        if (value.contains(std::string(keyword))) return fail(fmt::format("the keyword {} is not supported", keyword));
    if (auto ref = value.find("$ref"); ref != value.end() && ref->is_string()) {
        auto key = std::make_pair(&document, ref->get<std::string>());
        if (!refs.contains(key)) {
            auto target = TRY(resolve(document, key.second, retrieve));
            refs.emplace(key, target);
        }
    }
    if (auto pattern = value.find("pattern"); pattern != value.end() && pattern->is_string()) TRY_VOID(compile_pattern(pattern->get<std::string>()));
    if (auto map = value.find("patternProperties"); map != value.end() && map->is_object())
        for (const auto& [pattern, member] : map->items()) TRY_VOID(compile_pattern(pattern));
    for (const auto& [key, member] : value.items()) {
        if (is_data_key(key)) continue;
        if (is_name_map_key(key)) {
            if (member.is_object()) TRY_VOID(prepare_value(document, member, false, retrieve));
        } else {
            TRY_VOID(prepare_value(document, member, true, retrieve));
        }
    }
    return {};
}

void Validator::Impl::check(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out,
                            int depth) const {
    if (schema.is_boolean()) {
        if (!schema.get<bool>())
            out.push_back(failure(path, fmt::format("False schema does not allow {}", quote(value)), FailureKind::FalseSchema));
        return;
    }
    if (!schema.is_object()) return;
    if (depth > MAX_DEPTH) {
        out.push_back(failure(path, "the schema refers to itself too deeply to check"));
        return;
    }

    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
        auto target = refs.find({&doc, ref->get<std::string>()});
        if (target != refs.end()) check(*target->second.first, *target->second.second, value, path, out, depth + 1);
        if (ref_overrides_siblings) return;
    }

    if (auto type = schema.find("type"); type != schema.end()) {
        std::vector<std::string> allowed;
        if (type->is_string()) allowed.push_back(type->get<std::string>());
        if (type->is_array())
            for (const json& t : *type)
                if (t.is_string()) allowed.push_back(t.get<std::string>());
        bool ok = false;
        for (const std::string& t : allowed) {
            if ((t == "null" && value.is_null()) || (t == "boolean" && value.is_boolean()) || (t == "number" && value.is_number()) ||
                (t == "integer" && is_integral(value)) || (t == "string" && value.is_string()) || (t == "array" && value.is_array()) ||
                (t == "object" && value.is_object()) || t == "any")
                ok = true;
        }
        if (!ok && (type->is_string() || type->is_array())) {
            std::vector<std::string> ordered;
            for (std::string_view t : {"null", "boolean", "number", "integer", "string", "array", "object"})
                if (std::find(allowed.begin(), allowed.end(), t) != allowed.end()) ordered.emplace_back(t);
            std::string joined;
            for (const std::string& t : ordered) joined += (joined.empty() ? "" : ", ") + fmt::format("\"{}\"", t);
            Failure mismatch = failure(path, ordered.size() == 1 ? fmt::format("{} is not of type {}", quote(value), joined)
                                                                  : fmt::format("{} is not of types {}", quote(value), joined),
                                        FailureKind::Type);
            mismatch.allowed_types = ordered;
            mismatch.found_type = type_name(value);
            out.push_back(std::move(mismatch));
        }
    }
    if (auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
        bool found = false;
        for (const json& option : *options)
            if (json_equal(option, value)) found = true;
        if (!found) out.push_back(failure(path, fmt::format("{} is not one of {}", quote(value), quote(*options))));
    }
    if (auto constant = schema.find("const"); constant != schema.end() && !json_equal(*constant, value))
        out.push_back(failure(path, fmt::format("{} was expected", quote(*constant))));

    if (value.is_number()) {
        auto bound = [&](const char* keyword) -> const json* {
            auto it = schema.find(keyword);
            return it != schema.end() && it->is_number() ? &*it : nullptr;
        };
        auto flag = [&](const char* keyword) {
            auto it = schema.find(keyword);
            return it != schema.end() && it->is_boolean() && it->get<bool>();
        };
        if (const json* m = bound("minimum")) {
            int c = compare_numbers(value, *m);
            if (flag("exclusiveMinimum") ? c <= 0 : c < 0)
                out.push_back(failure(path, fmt::format("{} is less than {}the minimum of {}", quote(value), flag("exclusiveMinimum") ? "or equal to " : "", quote(*m))));
        }
        if (const json* m = bound("maximum")) {
            int c = compare_numbers(value, *m);
            if (flag("exclusiveMaximum") ? c >= 0 : c > 0)
                out.push_back(failure(path, fmt::format("{} is greater than {}the maximum of {}", quote(value), flag("exclusiveMaximum") ? "or equal to " : "", quote(*m))));
        }
        if (const json* m = bound("exclusiveMinimum"); m && compare_numbers(value, *m) <= 0)
            out.push_back(failure(path, fmt::format("{} is less than or equal to the minimum of {}", quote(value), quote(*m))));
        if (const json* m = bound("exclusiveMaximum"); m && compare_numbers(value, *m) >= 0)
            out.push_back(failure(path, fmt::format("{} is greater than or equal to the maximum of {}", quote(value), quote(*m))));
        if (const json* m = bound("multipleOf"); m && !is_multiple_of(value, *m))
            out.push_back(failure(path, fmt::format("{} is not a multiple of {}", quote(value), quote(*m))));
    }

    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        auto limit = [&](const char* keyword) -> std::optional<double> {
            auto it = schema.find(keyword);
            if (it == schema.end() || !it->is_number()) return std::nullopt;
            return it->get<double>();
        };
        std::size_t length = unicode::char_count(text);
        if (auto n = limit("minLength"); n && static_cast<double>(length) < *n)
            out.push_back(failure(path, fmt::format("{} is shorter than {} character{}", quote(value), *n, *n == 1 ? "" : "s")));
        if (auto n = limit("maxLength"); n && static_cast<double>(length) > *n)
            out.push_back(failure(path, fmt::format("{} is longer than {} character{}", quote(value), *n, *n == 1 ? "" : "s")));
        if (auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
            auto matched = matches(pattern->get<std::string>(), text);
            if (!matched)
                out.push_back(failure(path, fmt::format("{} could not be checked against \"{}\"", quote(value), pattern->get<std::string>())));
            else if (!*matched)
                out.push_back(failure(path, fmt::format("{} does not match \"{}\"", quote(value), pattern->get<std::string>())));
        }
    }

    if (value.is_object()) check_object(doc, schema, value, path, out, depth);
    if (value.is_array()) check_array(doc, schema, value, path, out, depth);

    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array())
        for (const json& sub : *all) check(doc, sub, value, path, out, depth + 1);
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
        bool ok = false;
        for (const json& sub : *any)
            if (valid(doc, sub, value, path, depth + 1)) {
                ok = true;
                break;
            }
        if (!ok) out.push_back(failure(path, fmt::format("{} is not valid under any of the schemas listed in the 'anyOf' keyword", quote(value))));
    }
    if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array()) {
        int passing = 0;
        for (const json& sub : *one)
            if (valid(doc, sub, value, path, depth + 1)) ++passing;
        if (passing == 0)
            out.push_back(failure(path, fmt::format("{} is not valid under any of the schemas listed in the 'oneOf' keyword", quote(value))));
        else if (passing > 1)
            out.push_back(failure(path, fmt::format("{} is valid under more than one of the schemas listed in the 'oneOf' keyword", quote(value))));
    }
    if (auto negated = schema.find("not"); negated != schema.end() && valid(doc, *negated, value, path, depth + 1))
        out.push_back(failure(path, fmt::format("{} is not allowed for {}", quote(*negated), quote(value))));
    if (auto condition = schema.find("if"); condition != schema.end()) {
        bool holds = valid(doc, *condition, value, path, depth + 1);
        auto branch = schema.find(holds ? "then" : "else");
        if (branch != schema.end()) check(doc, *branch, value, path, out, depth + 1);
    }
}

void Validator::Impl::check_object(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out,
                                   int depth) const {
    auto member = [&](const char* keyword) -> const json* {
        auto it = schema.find(keyword);
        return it != schema.end() ? &*it : nullptr;
    };
    if (const json* required = member("required"); required && required->is_array()) {
        std::vector<std::string> missing;
        for (const json& name : *required)
            if (name.is_string() && !value.contains(name.get<std::string>())) missing.push_back(name.get<std::string>());
        if (!missing.empty()) {
            std::string joined;
            for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + quote(name);
            out.push_back(failure(path, fmt::format("{} {} required", joined, missing.size() == 1 ? "is a" : "are"), FailureKind::Required, missing));
        }
    }
    auto count_limit = [&](const char* keyword) -> std::optional<double> {
        const json* it = member(keyword);
        if (!it || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    if (auto n = count_limit("minProperties"); n && static_cast<double>(value.size()) < *n)
        out.push_back(failure(path, fmt::format("{} has less than {} propert{}", quote(value), *n, *n == 1 ? "y" : "ies")));
    if (auto n = count_limit("maxProperties"); n && static_cast<double>(value.size()) > *n)
        out.push_back(failure(path, fmt::format("{} has more than {} propert{}", quote(value), *n, *n == 1 ? "y" : "ies")));

    const json* properties = member("properties");
    const json* pattern_properties = member("patternProperties");
    const json* additional = member("additionalProperties");
    std::vector<std::string> unexpected;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& name = it.key();
        bool covered = false;
        path.emplace_back(name);
        if (properties && properties->is_object()) {
            if (auto sub = properties->find(name); sub != properties->end()) {
                covered = true;
                check(doc, *sub, it.value(), path, out, depth + 1);
            }
        }
        if (pattern_properties && pattern_properties->is_object()) {
            for (const auto& [pattern, sub] : pattern_properties->items()) {
                auto matched = matches(pattern, name);
                if (matched && *matched) {
                    covered = true;
                    check(doc, sub, it.value(), path, out, depth + 1);
                }
            }
        }
        if (!covered && additional) {
            if (additional->is_boolean() && !additional->get<bool>())
                unexpected.push_back(name);
            else
                check(doc, *additional, it.value(), path, out, depth + 1);
        }
        path.pop_back();
    }
    if (!unexpected.empty()) {
        std::string joined;
        for (const std::string& name : unexpected) joined += (joined.empty() ? "" : ", ") + quote(name);
        out.push_back(failure(path, fmt::format("Additional properties are not allowed ({} {} unexpected)", joined, unexpected.size() == 1 ? "was" : "were"),
                              FailureKind::AdditionalProperties, unexpected));
    }

    if (const json* names = member("propertyNames")) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            path.emplace_back(it.key());
            std::vector<Failure> inner;
            check(doc, *names, json(it.key()), path, inner, depth + 1);
            path.pop_back();
            if (!inner.empty()) {
                Failure wrapper = failure(path, fmt::format("property name {} is not valid", quote(it.key())));
                wrapper.nested = std::move(inner);
                out.push_back(std::move(wrapper));
            }
        }
    }

    auto dependency = [&](const std::string& name, const json& rule) {
        if (!value.contains(name)) return;
        if (rule.is_array()) {
            std::vector<std::string> missing;
            for (const json& needed : rule)
                if (needed.is_string() && !value.contains(needed.get<std::string>())) missing.push_back(needed.get<std::string>());
            if (!missing.empty()) {
                std::string joined;
                for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + quote(m);
                out.push_back(failure(path, fmt::format("{} {} required when {} is present", joined, missing.size() == 1 ? "is" : "are", quote(name)),
                                      FailureKind::Required, missing));
            }
        } else {
            check(doc, rule, value, path, out, depth + 1);
        }
    };
    for (const char* keyword : {"dependencies", "dependentRequired", "dependentSchemas"})
        if (const json* rules = member(keyword); rules && rules->is_object())
            for (const auto& [name, rule] : rules->items()) dependency(name, rule);
}

void Validator::Impl::check_array(const json& doc, const json& schema, const json& value, std::vector<PathStep>& path, std::vector<Failure>& out,
                                  int depth) const {
    auto member = [&](const char* keyword) -> const json* {
        auto it = schema.find(keyword);
        return it != schema.end() ? &*it : nullptr;
    };
    auto count_limit = [&](const char* keyword) -> std::optional<double> {
        const json* it = member(keyword);
        if (!it || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    if (auto n = count_limit("minItems"); n && static_cast<double>(value.size()) < *n)
        out.push_back(failure(path, fmt::format("{} has less than {} item{}", quote(value), *n, *n == 1 ? "" : "s")));
    if (auto n = count_limit("maxItems"); n && static_cast<double>(value.size()) > *n)
        out.push_back(failure(path, fmt::format("{} has more than {} item{}", quote(value), *n, *n == 1 ? "" : "s")));
    if (const json* unique = member("uniqueItems"); unique && unique->is_boolean() && unique->get<bool>()) {
        bool repeated = false;
        for (std::size_t i = 0; i < value.size() && !repeated; ++i)
            for (std::size_t j = i + 1; j < value.size() && !repeated; ++j) repeated = json_equal(value[i], value[j]);
        if (repeated) out.push_back(failure(path, fmt::format("{} has non-unique elements", quote(value))));
    }

    // Positional schemas first (prefixItems, or items as an array), then one schema for the rest.
    const json* positional = member("prefixItems");
    const json* rest = member("items");
    if (!positional && rest && rest->is_array()) {
        positional = rest;
        rest = member("additionalItems");
    }
    std::size_t first_rest = 0;
    if (positional && positional->is_array()) {
        first_rest = std::min(positional->size(), value.size());
        for (std::size_t i = 0; i < first_rest; ++i) {
            path.emplace_back(i);
            check(doc, (*positional)[i], value[i], path, out, depth + 1);
            path.pop_back();
        }
    }
    if (rest) {
        if (positional && rest->is_boolean() && !rest->get<bool>() && value.size() > first_rest) {
            json extra = json::array();
            for (std::size_t i = first_rest; i < value.size(); ++i) extra.push_back(value[i]);
            out.push_back(failure(path, fmt::format("Additional items are not allowed ({} {} unexpected)", quote(extra), extra.size() == 1 ? "was" : "were")));
        } else {
            for (std::size_t i = first_rest; i < value.size(); ++i) {
                path.emplace_back(i);
                check(doc, *rest, value[i], path, out, depth + 1);
                path.pop_back();
            }
        }
    }

    if (const json* contains = member("contains")) {
        std::size_t passing = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.emplace_back(i);
            if (valid(doc, *contains, value[i], path, depth + 1)) ++passing;
            path.pop_back();
        }
        double least = count_limit("minContains").value_or(1);
        auto most = count_limit("maxContains");
        if (static_cast<double>(passing) < least)
            out.push_back(failure(path, least == 1 ? fmt::format("None of {} are valid under the given schema", quote(value))
                                                                   : fmt::format("{} contains fewer than {} matching items", quote(value), least)));
        if (most && static_cast<double>(passing) > *most)
            out.push_back(failure(path, fmt::format("{} contains more than {} matching items", quote(value), *most)));
    }
}

Validator::Validator(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;
Validator::~Validator() = default;

Result<Validator> Validator::build(const json& schema, const std::string& document_id, const Retriever& retrieve) {
    auto impl = std::make_unique<Impl>();
    impl->root_id = document_id;
    const json& root = impl->documents.emplace(document_id, schema).first->second;
    if (auto draft = root.find("$schema"); root.is_object() && draft != root.end() && draft->is_string()) {
        const std::string& uri = draft->get_ref<const std::string&>();
        for (std::string_view old : {"draft-03", "draft-04", "draft-06", "draft-07"})
            if (uri.find(old) != std::string::npos) impl->ref_overrides_siblings = true;
    }
    impl->match_context.reset(pcre2_match_context_create(nullptr));
    if (!impl->match_context) return fail("out of memory");
    pcre2_set_match_limit(impl->match_context.get(), PATTERN_MATCH_LIMIT);
    pcre2_set_depth_limit(impl->match_context.get(), PATTERN_DEPTH_LIMIT);
    TRY_VOID(impl->prepare(root, retrieve));
    return Validator(std::move(impl));
}

std::vector<Failure> Validator::validate(const json& instance) const {
    std::vector<Failure> out;
    std::vector<PathStep> path;
    const json& root = m_impl->documents.at(m_impl->root_id);
    m_impl->check(root, root, instance, path, out, 0);
    return out;
}

}  // namespace qir::json_schema

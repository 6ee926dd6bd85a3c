#include "core/pattern.hpp"

#include "core/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qir::pattern {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::pattern";
// Repository files are small; these bound a pathological pattern-and-text pair, not real work.
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Shared by every pattern; a context may serve many threads while nobody changes it.
pcre2_match_context* match_context() {
    static pcre2_match_context* context = [] {
        pcre2_match_context* made = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(made, MATCH_LIMIT);
        pcre2_set_depth_limit(made, DEPTH_LIMIT);
        return made;
    }();
    return context;
}

std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

}  // namespace

struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    std::string source;
};

std::string_view Match::group(std::size_t index) const {
    if (index >= groups.size() || !groups[index]) return {};
    return *groups[index];
}

Pattern::Pattern(std::string_view source) : m_compiled(std::make_unique<Compiled>()) {
    m_compiled->source = std::string(source);
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (!m_compiled->code) {
        log::error(LOG, "[pattern] {} did not compile at offset {}: {}", source, offset, pcre2_message(error));
        return;
    }
    // Without JIT the interpreter runs the same patterns, only slower.
    (void)pcre2_jit_compile(m_compiled->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() {
    if (m_compiled && m_compiled->code) pcre2_code_free(m_compiled->code);
}

namespace {

// `checked` says the text was already found to be UTF-8 by an earlier search of the same scan.
// Fails with the engine's message when the search could not finish.
Result<std::optional<Match>> find_in(const pcre2_code* code, std::string_view text, std::size_t from, bool checked) {
    if (!code) return fail("the pattern did not compile");
    if (from > text.size()) return std::optional<Match>();
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return fail("no memory for the match");
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, checked ? PCRE2_NO_UTF_CHECK : 0,
                         data.get(), match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
    if (rc < 0) return fail(pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match match;
    match.start = ovector[0];
    match.end = ovector[1];
    for (uint32_t i = 0; i < pairs; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc)
            match.groups.emplace_back(std::nullopt);
        else
            match.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    return std::optional<Match>(std::move(match));
}

// The engine's messages for a text that is not UTF-8 all begin so; such a text is simply not
// searchable, which is no fault worth a log line.
bool is_utf8_error(const std::string& message) { return message.starts_with("UTF-8 error"); }

}  // namespace

Result<std::optional<Match>> Pattern::search(std::string_view text, std::size_t from) const {
    return find_in(m_compiled->code, text, from, false);
}

Result<std::vector<Match>> Pattern::search_all(std::string_view text) const {
    std::vector<Match> all;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto match = find_in(m_compiled->code, text, at, !all.empty());
        if (!match) return fail(match.error());
        if (!*match) break;
        at = (*match)->end > (*match)->start ? (*match)->end : next_char(text, (*match)->end);
        all.push_back(std::move(**match));
    }
    return all;
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t from) const {
    auto found = search(text, from);
    if (found) return std::move(*found);
    if (!is_utf8_error(found.error())) log::warn(LOG, "[pattern] a search with {} stopped: {}", m_compiled->source, found.error());
    return std::nullopt;
}

std::vector<Match> Pattern::find_all(std::string_view text) const {
    auto found = search_all(text);
    if (found) return std::move(*found);
    if (!is_utf8_error(found.error())) log::warn(LOG, "[pattern] a search with {} stopped: {}", m_compiled->source, found.error());
    return {};
}

std::string Pattern::replace_all(std::string_view text, const std::function<std::string(const Match&)>& with) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& match : find_all(text)) {
        out.append(text.substr(copied, match.start - copied));
        out += with(match);
        copied = match.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace qir::pattern

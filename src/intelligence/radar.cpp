#include "intelligence/radar.hpp"

#include "core/encoding.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "intelligence/monitoring.hpp"
#include "intelligence/radar_store.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/http_exchange.hpp"
#include "shell/ipc.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <unordered_set>

namespace qir::radar {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* LOG = "qir_desktop_lib::radar";
constexpr std::size_t TEXT_CHARS = 10'000;
constexpr std::size_t DIFF_LINES_EACH = 20;
constexpr std::size_t CHANGE_CHARS = 8'000;
constexpr std::size_t RAW_CHANGE_CHARS = 500;
constexpr std::size_t FEED_ITEMS_SENT = 10;
constexpr double RELEVANT = 7.0;
constexpr std::string_view MINOR_CHANGES = "Minor changes detected";
constexpr std::string_view ANALYST_PROMPT =
    "You are a business intelligence analyst monitoring competitive and market signals for a {}. Analyze the following content from "
    "source '{}' (type: {}). Score each notable finding for relevance to the user's business on a scale of 1-10. Only return findings "
    "with relevance >= 7. Return ONLY a JSON array of objects with: title, description, severity (critical/warning/info), "
    "relevance_score (number 1-10). If nothing relevant, return [].";
constexpr std::string_view TOO_LARGE = "the reply is larger than 5 MiB, so it was not read";

// The entities XML itself defines; a feed that uses another declares it in a document type
// definition, which is not read, so such a reference stays as written.
constexpr std::array<std::pair<std::string_view, char>, 5> XML_ENTITIES = {
    {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
// Past this many bytes after an "&" no ";" is looked for: no reference is that long but one
// written with a run of leading zeros.
constexpr std::size_t REFERENCE_BYTES = 32;

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character of "#65" or "#x41" (what lies between "&" and ";"); none for any other text
// and for a number that is no character XML allows.
std::optional<char32_t> character_reference(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int digit = hex ? encoding::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        // Past the last character, stay there: a larger number is no character either.
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
    }
    if (!is_xml_char(value)) return std::nullopt;
    return static_cast<char32_t>(value);
}

// The text with its character references and predefined entities replaced by what they stand
// for, as an XML reader gives an element's text; anything else after an "&" stays as written.
std::string xml_unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        at = amp + 1;
        const std::size_t semi = text.substr(at, REFERENCE_BYTES).find(';');
        if (semi == std::string_view::npos) {
            out += '&';
            continue;
        }
        const std::string_view name = text.substr(at, semi);
        auto entity = std::ranges::find(XML_ENTITIES, name, &std::pair<std::string_view, char>::first);
        if (auto character = character_reference(name)) {
            unicode::append_utf8(out, *character);
        } else if (entity != XML_ENTITIES.end()) {
            out += entity->second;
        } else {
            out += '&';
            continue;
        }
        at += semi + 1;
    }
    return out;
}

// The words of a text (split at Unicode white space) joined with single spaces.
std::string words_joined(std::string_view text) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (std::size_t space = unicode::white_space_at(text, pos)) {
            pos += space;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && unicode::white_space_at(text, end) == 0) end += unicode::decode_at(text, end).length;
        if (!joined.empty()) joined += ' ';
        joined.append(text, pos, end - pos);
        pos = end;
    }
    return joined;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
    return qir::text::equal_ignoring_ascii_case(text.substr(at, word.size()), word);
}

// The lines of a text, a trailing "\r" dropped from each; a final "\n" starts no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The distinct lines of `lines` that `other` lacks, in the order they first appear.
std::vector<std::string_view> missing_from(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& other) {
    std::unordered_set<std::string_view> theirs(other.begin(), other.end());
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> out;
    for (std::string_view line : lines)
        if (!theirs.contains(line) && seen.insert(line).second) out.push_back(line);
    return out;
}

// Every "<{tag}" … "</{tag}>" block in document order, up to the first one that never closes.
std::vector<std::string_view> blocks_of(std::string_view body, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string_view> blocks;
    std::size_t from = 0;
    while (true) {
        std::size_t start = body.find(open, from);
        if (start == std::string_view::npos) break;
        std::size_t end = body.find(close, start);
        if (end == std::string_view::npos) break;
        end += close.size();
        blocks.push_back(body.substr(start, end - start));
        from = end;
    }
    return blocks;
}

// One GET of a page or feed: http and https only, redirects included, at most 5 of them and
// 5 MiB of body. A watched page may not send the fetch on to a service of this computer or
// its network: a redirect goes only to a public address, or back to the one the user named.
// `failed` prefixes the client's reason when no reply came.
Result<std::string> fetch(const RadarSource& source, std::optional<std::string_view> user_agent, std::string_view failed) {
    shell::http_exchange::Request request;
    request.url = source.url;
    request.time_limit = std::chrono::seconds(30);
    request.max_redirects = MAX_REDIRECTS;
    request.public_redirects_only = true;
    request.body_limit = MAX_BODY_BYTES;
    if (user_agent) request.headers.emplace_back("User-Agent", std::string(*user_agent));
    auto response = shell::http_exchange::send(request);
    if (!response) return fail(fmt::format("{}: {}", failed, response.error()));
    if (response->cut) return fail(fmt::format("{}: {}", failed, TOO_LARGE));
    return shell::http_exchange::body_text(*response);
}

std::vector<RadarAlert> store_alerts(shell::App& app, std::vector<RadarAlert> alerts) {
    for (const RadarAlert& alert : alerts) insert_alert(app, alert);
    return alerts;
}

Result<std::vector<RadarAlert>> check_website(shell::App& app, const RadarSource& source) {
    const std::string body = TRY(fetch(source, WEBSITE_USER_AGENT, "Fetch failed"));
    const std::string content = html_to_text(body);
    const std::string hash = util::sha256_hex(content);
    const std::string previous = latest_snapshot_text(app, source.id);
    const bool changed = source.last_content_hash != hash;
    const std::string diff = changed ? line_diff(previous, content) : std::string();
    store_snapshot(app, source.id, hash, content, diff);
    mark_checked(app, source.id, hash);
    if (!changed || (diff == MINOR_CHANGES && previous.empty())) return std::vector<RadarAlert>{};
    return store_alerts(app, TRY(analyze_changes(app, source, diff, "website_change")));
}

Result<std::vector<RadarAlert>> check_feed(shell::App& app, const RadarSource& source) {
    const std::string body = TRY(fetch(source, std::nullopt, "RSS fetch failed"));
    std::vector<std::string> items = feed_items(body);
    if (items.empty()) return std::vector<RadarAlert>{};
    std::string content;
    for (std::size_t i = 0; i < items.size(); ++i) content += (i ? "\n---\n" : "") + items[i];
    const std::string hash = util::sha256_hex(content);
    if (source.last_content_hash.value_or("") == hash) return std::vector<RadarAlert>{};
    store_snapshot(app, source.id, hash, content, "");
    mark_checked(app, source.id, hash);
    std::string change;
    for (std::size_t i = 0; i < std::min(items.size(), FEED_ITEMS_SENT); ++i) change += (i ? "\n\n" : "") + items[i];
    return store_alerts(app, TRY(analyze_changes(app, source, change, "rss_new_items")));
}

Result<std::vector<RadarAlert>> check_ad_platform(shell::App& app, const RadarSource& source) {
    if (!monitoring::report_tool(source.url)) return fail(fmt::format("Unknown ad platform: {}", source.url));
    json report = TRY(monitoring::fetch_platform_report(app, source.url));
    const std::string content = report.dump(2, ' ', false, json::error_handler_t::replace);
    const std::string hash = util::sha256_hex(content);
    store_snapshot(app, source.id, hash, content, "");
    mark_checked(app, source.id, hash);
    return store_alerts(app, TRY(analyze_changes(app, source, content, "ad_platform_metrics")));
}

// The findings as the model gave them, read strictly: any element that is not a finding (a
// missing title or description, a value of the wrong type, a key given twice) voids them all.
bool finding_is_record(std::span<const json_strict::Level> open) { return open.size() == 2 && !open[0].object; }

std::optional<std::vector<RadarAlert>> read_findings(std::string_view answer) {
    std::string_view trimmed = unicode::trim_white_space(answer);
    std::string_view span = "[]";
    auto open = trimmed.find('[');
    auto close = trimmed.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) span = trimmed.substr(open, close - open + 1);
    auto value = json_member::parse_strict(span, finding_is_record);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<RadarAlert> findings;
    for (const json& element : *value) {
        if (!element.is_object()) return std::nullopt;
        RadarAlert finding;
        auto title = element.find("title");
        auto description = element.find("description");
        if (title == element.end() || !title->is_string() || description == element.end() || !description->is_string()) return std::nullopt;
        finding.title = title->get<std::string>();
        finding.description = description->get<std::string>();
        finding.severity = "info";
        if (auto severity = element.find("severity"); severity != element.end() && !severity->is_null()) {
            if (!severity->is_string()) return std::nullopt;
            finding.severity = severity->get<std::string>();
        }
        // A finding the model did not score cannot pass the relevance bar.
        finding.relevance_score = -1.0;
        if (auto score = element.find("relevance_score"); score != element.end() && !score->is_null()) {
            if (!score->is_number()) return std::nullopt;
            finding.relevance_score = score->get<double>();
        }
        findings.push_back(std::move(finding));
    }
    return findings;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    bool in_script = false;
    std::size_t at = 0;
    while (at < html.size()) {
        // Both markers are ASCII, so comparing bytes compares the characters.
        if (!in_tag && html.size() - at >= 8 && starts_with_ignoring_case(html, at, "<script")) in_script = true;
        if (in_script && starts_with_ignoring_case(html, at, "</script>")) {
            at += 9;
            in_script = false;
            continue;
        }
        const char c = html[at];
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            out += ' ';
            in_tag = false;
        } else if (!in_tag && !in_script) {
            out += c;
        }
        ++at;
    }
    return std::string(unicode::first_chars(words_joined(out), TEXT_CHARS));
}

std::optional<std::string> extract_tag(std::string_view block, std::string_view tag) {
    std::size_t open = block.find("<" + std::string(tag));
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t start = block.find('>', open);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
    std::size_t end = block.find("</" + std::string(tag) + ">", start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = unicode::trim_white_space(block.substr(start, end - start));
    const bool cdata = unicode::char_count(value) > 8 && value.starts_with("<![CDATA[") && value.ends_with("]]>");
    if (cdata) value = value.substr(9, value.size() - 12);
    std::string text = html_to_text(value);
    // Outside a CDATA section a feed's "&amp;" is an "&": the markup goes first, so an escaped
    // "&lt;b&gt;" is text, as a reader of the feed sees it. A decoded space or line break is
    // white space like any other.
    if (!cdata) text = words_joined(xml_unescaped(text));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string line_diff(std::string_view previous, std::string_view content) {
    auto old_lines = lines_of(previous);
    auto new_lines = lines_of(content);
    auto removed = missing_from(old_lines, new_lines);
    auto added = missing_from(new_lines, old_lines);
    if (removed.empty() && added.empty()) return std::string(MINOR_CHANGES);
    std::string diff;
    for (std::size_t i = 0; i < std::min(removed.size(), DIFF_LINES_EACH); ++i) diff += fmt::format("- {}\n", removed[i]);
    for (std::size_t i = 0; i < std::min(added.size(), DIFF_LINES_EACH); ++i) diff += fmt::format("+ {}\n", added[i]);
    return diff;
}

std::vector<std::string> feed_items(std::string_view body) {
    std::vector<std::string> items;
    for (std::string_view block : blocks_of(body, "item"))
        items.push_back(fmt::format("Title: {}\nLink: {}\nDescription: {}", extract_tag(block, "title").value_or(""),
                                    extract_tag(block, "link").value_or(""), extract_tag(block, "description").value_or("")));
    for (std::string_view block : blocks_of(body, "entry")) {
        auto summary = extract_tag(block, "summary");
        if (!summary) summary = extract_tag(block, "content");
        items.push_back(fmt::format("Title: {}\nSummary: {}", extract_tag(block, "title").value_or(""), summary.value_or("")));
    }
    return items;
}

Result<std::vector<RadarAlert>> analyze_changes(shell::App& app, const RadarSource& source, std::string_view change, std::string_view change_type) {
    auto model = cloud_llm::analysis_model(app);
    if (!model) return fail(std::string(NO_KEY));
    std::string business = settings::get_string(app, "business_context").value_or("");
    if (business.empty()) business = "digital marketing agency";
    std::vector<cloud_llm::ChatMessage> messages{
        {"system", fmt::format(fmt::runtime(ANALYST_PROMPT), business, source.name, change_type), {}},
        // Pages, feeds and reports are written by others: fenced, they cannot pose as orders.
        {"user", cloud_llm::wrap_untrusted(fmt::format("radar source: {}", source.name), change, CHANGE_CHARS), {}},
    };
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    std::string answer =
        TRY(cloud_llm::chat_with_provider(app, std::move(messages), model->provider, model->api_key, fmt::format("radar-{}-{}", source.id, seconds)));
    std::vector<RadarAlert> alerts;
    const std::string created_at = rt::now_text();
    const std::string raw_change(unicode::first_chars(change, RAW_CHANGE_CHARS));
    for (RadarAlert& finding : read_findings(answer).value_or(std::vector<RadarAlert>{})) {
        if (!(finding.relevance_score >= RELEVANT)) continue;
        finding.id = util::uuid_v4();
        finding.source_id = source.id;
        finding.alert_type = std::string(change_type);
        finding.raw_change = raw_change;
        finding.created_at = created_at;
        alerts.push_back(std::move(finding));
    }
    return alerts;
}

Result<std::vector<RadarAlert>> check_source(shell::App& app, const RadarSource& source) {
    if (source.source_type == "website") return check_website(app, source);
    if (source.source_type == "rss") return check_feed(app, source);
    if (source.source_type == "ad_platform") return check_ad_platform(app, source);
    return fail(fmt::format("Unknown source type: {}", source.source_type));
}

bool is_due(const RadarSource& source, std::chrono::system_clock::time_point now) {
    if (!source.enabled) return false;
    if (!source.last_checked) return true;
    auto checked = utc::parse_rfc3339(*source.last_checked);
    if (!checked) return true;
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(now - *checked).count();
    return hours >= source.check_interval_hours;
}

void check_and_notify(shell::App& app, const RadarSource& source) {
    auto alerts = check_source(app, source);
    if (!alerts) return log::warn(LOG, "[radar] Check failed for {}: {}", source.name, alerts.error());
    for (const RadarAlert& alert : *alerts) {
        app.events().emit("radar-alert", json{{"id", alert.id},
                                              {"source_id", alert.source_id},
                                              {"title", alert.title},
                                              {"severity", alert.severity},
                                              {"description", alert.description},
                                              {"relevance_score", std::isfinite(alert.relevance_score) ? json(alert.relevance_score) : json(nullptr)}});
        shell::notify(app, fmt::format("[Radar] {}", alert.title), alert.description);
    }
}

bool check_due_sources(shell::App& app) {
    if (settings::get_string(app, "radar_enabled") != "true") return false;
    auto sources = load_sources(app);
    if (!sources) return false;
    const auto now = rt::clock().now();
    for (const RadarSource& source : *sources)
        if (is_due(source, now)) shell::spawn_holding(app, [source](shell::App& app) { check_and_notify(app, source); });
    return true;
}

rt::Timer spawn_radar_loop(shell::App& app) { return spawn_radar_loop(app, check_due_sources); }

rt::Timer spawn_radar_loop(shell::App& app, shell::Pass<bool> pass) {
    return shell::run_loop(app, RADAR_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        return pass(app) ? rt::Duration(AFTER_EXAMINING) : rt::Duration(WHEN_IDLE);
    });
}

Result<ordered> radar_check_now(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("sourceId"));
    for (const RadarSource& source : TRY(load_sources(app))) {
        if (source.id != id) continue;
        ordered list = ordered::array();
        for (const RadarAlert& alert : TRY(check_source(app, source))) list.push_back(alert_to_json(alert));
        return list;
    }
    return fail("Source not found");
}

}  // namespace qir::radar

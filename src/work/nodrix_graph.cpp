// The reader of "graph.json". An engine run over a large repository writes hundreds of
// thousands of nodes, and the page waits for the whole file; a general JSON tree, checked for
// repeated members in a pass of its own and then copied field by field, took ten times as long
// as the file's parse in Python. This reads the text once, straight into the graph's records,
// and still refuses everything the general reader refused: malformed JSON (including bad
// UTF-8 and lone surrogates in texts), nesting beyond json_depth's limit, a repeated member of
// the document or of a record, a value of the wrong kind, a number out of range, and text
// after the value.
#include "work/nodrix.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace qir::nodrix {
namespace {

// The names of one record's members that the graph does not use, so that a repeat among
// them fails too. Records name few; a list is searched until it grows long.
class OtherMembers {
public:
    // False when the name was met before.
    bool insert(std::string_view name) {
        if (m_many.empty() && m_few.size() < FEW) {
            for (const auto& seen : m_few)
                if (seen == name) return false;
            m_few.emplace_back(name);
            return true;
        }
        if (m_many.empty()) m_many.insert(m_few.begin(), m_few.end());
        return m_many.emplace(name).second;
    }
    void clear() {
        m_few.clear();
        if (!m_many.empty()) m_many = {};
    }

private:
    static constexpr std::size_t FEW = 16;
    std::vector<std::string> m_few;
    std::unordered_set<std::string> m_many;
};

// Decimal text to a double regardless of the process's locale, for what from_chars reports
// out of range: a value too small becomes zero (as any JSON reader takes it), one too large
// becomes infinity, which the caller refuses.
double out_of_range_value(std::string_view number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(number);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

class GraphReader {
public:
    explicit GraphReader(std::string_view text) : m_begin(text.data()), m_at(text.data()), m_end(text.data() + text.size()) {}

    std::optional<GraphData> read() {
        // Like the general reader, a byte-order mark before the value is allowed.
        if (m_end - m_at >= 3 && std::string_view(m_at, 3) == "\xEF\xBB\xBF") m_at += 3;
        GraphData graph;
        if (!read_document(graph)) return std::nullopt;
        skip_space();
        if (m_at != m_end) return std::nullopt;
        return graph;
    }

private:
    const char* m_begin;
    const char* m_at;
    const char* m_end;
    std::string m_name;     // the member name just read
    std::string m_scratch;  // texts read only to be checked
    OtherMembers m_document_others;
    OtherMembers m_record_others;

    void skip_space() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }
    // The next character after white space, not taken; 0 at the end.
    char peek() {
        skip_space();
        return m_at == m_end ? '\0' : *m_at;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++m_at;
        return true;
    }

    // The four hex digits after "\u"; -1 when they are not there.
    long read_hex4() {
        if (m_end - m_at < 4) return -1;
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = encoding::hex_digit(*m_at++);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }
    bool read_escape(std::string& out) {
        if (m_at == m_end) return false;
        switch (*m_at++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        long unit = read_hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u') return false;
            m_at += 2;
            long low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        return true;
    }
    // A JSON text (its opening quote next) into `out`, unescaped and checked as UTF-8.
    bool read_string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        for (;;) {
            const char* run = m_at;
            while (m_at != m_end) {
                auto c = static_cast<unsigned char>(*m_at);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++m_at;
            }
            out.append(run, m_at);
            if (m_at == m_end) return false;
            auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++m_at;
                if (!read_escape(out)) return false;
                continue;
            }
            auto decoded = unicode::decode_at(std::string_view(m_begin, m_end), static_cast<std::size_t>(m_at - m_begin));
            if (!decoded.cp) return false;
            out.append(m_at, decoded.length);
            m_at += decoded.length;
        }
    }

    // A JSON number's text, its grammar checked; empty when there is none.
    std::string_view scan_number() {
        skip_space();
        const char* start = m_at;
        auto digits = [&] {
            const char* from = m_at;
            while (m_at != m_end && *m_at >= '0' && *m_at <= '9') ++m_at;
            return m_at != from;
        };
        if (m_at != m_end && *m_at == '-') ++m_at;
        if (m_at != m_end && *m_at == '0')
            ++m_at;
        else if (!digits())
            return {};
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (!digits()) return {};
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-')) ++m_at;
            if (!digits()) return {};
        }
        return std::string_view(start, m_at);
    }
    bool take_word(std::string_view word) {
        skip_space();
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    // The members of an object (its brace next), each name in m_name; `member` reads the value.
    template <typename Member>
    bool read_members(std::size_t depth, Member&& member) {
        if (depth > json_depth::MAX_DEPTH || !take('{')) return false;
        if (take('}')) return true;
        do {
            if (!read_string(m_name) || !take(':') || !member()) return false;
        } while (take(','));
        return take('}');
    }
    // The items of an array (its bracket next); `item` reads each.
    template <typename Item>
    bool read_items(std::size_t depth, Item&& item) {
        if (depth > json_depth::MAX_DEPTH || !take('[')) return false;
        if (take(']')) return true;
        do {
            if (!item()) return false;
        } while (take(','));
        return take(']');
    }
    // Any value, checked and dropped; `depth` is the level a container there would open.
    bool skip_value(std::size_t depth) {
        switch (peek()) {
            case '{': return read_members(depth, [&] { return skip_value(depth + 1); });
            case '[': return read_items(depth, [&] { return skip_value(depth + 1); });
            case '"': return read_string(m_scratch);
            case 't': return take_word("true");
            case 'f': return take_word("false");
            case 'n': return take_word("null");
            default: {
                double number = 0;
                return read_number(number);
            }
        }
    }

    bool read_text(std::string& out) { return peek() == '"' && read_string(out); }
    bool read_optional_text(std::optional<std::string>& out) {
        if (peek() == 'n') return take_word("null");
        return read_text(out.emplace());
    }
    // A finite number: one out of range (1e400) fails the file wherever it stands, as in any
    // JSON reader that refuses to turn it into infinity.
    bool read_number(double& out) {
        std::string_view number = scan_number();
        if (number.empty()) return false;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), out);
        if (error == std::errc::result_out_of_range)
            out = out_of_range_value(number);
        else if (error != std::errc() || end != number.data() + number.size())
            return false;
        // "-0" is the integer zero, which has no sign.
        if (number.find_first_of(".eE") == std::string_view::npos) out += 0.0;
        return std::isfinite(out);
    }
    bool read_optional_weight(std::optional<double>& out) {
        if (peek() == 'n') return take_word("null");
        return read_number(out.emplace());
    }

    // Marks a member of the record as met; false when it was met before.
    static bool first_time(unsigned& seen, unsigned member) {
        if (seen & member) return false;
        seen |= member;
        return true;
    }

    bool read_node(GraphNode& node, std::size_t depth) {
        enum : unsigned { ID = 1, LABEL = 2, FILE_TYPE = 4, SOURCE_FILE = 8, CONFIDENCE = 16 };
        unsigned seen = 0;
        m_record_others.clear();
        bool read = read_members(depth, [&] {
            std::string_view name = m_name;
            if (name == "id") return first_time(seen, ID) && read_text(node.id);
            if (name == "label") return first_time(seen, LABEL) && read_text(node.label);
            if (name == "file_type" || name == "type") return first_time(seen, FILE_TYPE) && read_text(node.file_type);
            if (name == "source_file" || name == "source") return first_time(seen, SOURCE_FILE) && read_optional_text(node.source_file);
            if (name == "confidence") return first_time(seen, CONFIDENCE) && read_optional_text(node.confidence);
            return m_record_others.insert(name) && skip_value(depth + 1);
        });
        return read && (seen & ID) && (seen & LABEL);
    }

    bool read_edge(GraphEdge& edge, std::size_t depth) {
        enum : unsigned { SOURCE = 1, TARGET = 2, RELATION = 4, CONFIDENCE = 8, WEIGHT = 16 };
        unsigned seen = 0;
        m_record_others.clear();
        bool read = read_members(depth, [&] {
            std::string_view name = m_name;
            if (name == "source") return first_time(seen, SOURCE) && read_text(edge.source);
            if (name == "target") return first_time(seen, TARGET) && read_text(edge.target);
            if (name == "relation") return first_time(seen, RELATION) && read_text(edge.relation);
            if (name == "confidence") return first_time(seen, CONFIDENCE) && read_optional_text(edge.confidence);
            if (name == "weight") return first_time(seen, WEIGHT) && read_optional_weight(edge.weight);
            return m_record_others.insert(name) && skip_value(depth + 1);
        });
        return read && (seen & SOURCE) && (seen & TARGET) && (seen & RELATION);
    }

    bool read_document(GraphData& graph) {
        enum : unsigned { NODES = 1, EDGES = 2 };
        unsigned seen = 0;
        bool read = read_members(1, [&] {
            std::string_view name = m_name;
            if (name == "nodes")
                return first_time(seen, NODES) && read_items(2, [&] { return read_node(graph.nodes.emplace_back(), 3); });
            if (name == "edges" || name == "links")
                return first_time(seen, EDGES) && read_items(2, [&] { return read_edge(graph.edges.emplace_back(), 3); });
            return m_document_others.insert(name) && skip_value(2);
        });
        return read && (seen & NODES);
    }
};

}  // namespace

std::optional<GraphData> GraphData::parse(std::string_view text) { return GraphReader(text).read(); }

}  // namespace qir::nodrix

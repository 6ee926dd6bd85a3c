// The YAML-subset reader against PyYAML (Debian's python3-yaml) on the accepted subset, its
// refusals, and the edge cases of its typing.
#include "core/yaml_subset.hpp"

#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace qir::yaml_subset {
namespace {

using Kind = YamlValue::Kind;

std::string int_text(__int128 value) {
    if (value == 0) return "0";
    bool negative = value < 0;
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? "-" + digits : digits;
}

// The tree in the oracle's typed JSON form (tests/oracles/yaml/load_yaml.py).
nlohmann::json canon(const YamlValue& value) {
    switch (value.kind) {
        case Kind::Null: return nlohmann::json::array({"null"});
        case Kind::Bool: return nlohmann::json::array({"bool", value.boolean});
        case Kind::Int: return nlohmann::json::array({"int", int_text(value.integer)});
        case Kind::Float: return nlohmann::json::array({"float", std::isnan(value.number) ? std::string("nan") : fmt::format("{:.17g}", value.number)});
        case Kind::Str: return nlohmann::json::array({"str", value.text});
        case Kind::Timestamp: return nlohmann::json::array({"timestamp", value.text});
        case Kind::Seq: {
            nlohmann::json items = nlohmann::json::array();
            for (const YamlValue& item : value.items) items.push_back(canon(item));
            return nlohmann::json::array({"seq", items});
        }
        case Kind::Map: {
            nlohmann::json entries = nlohmann::json::array();
            for (const YamlEntry& entry : value.entries) entries.push_back(nlohmann::json::array({canon(entry.key), canon(entry.value)}));
            return nlohmann::json::array({"map", entries});
        }
        default: return nlohmann::json::array({"refused"});
    }
}

nlohmann::json parsed(std::string_view text) {
    auto tree = parse_yaml(text);
    if (!tree) return nlohmann::json::array({tree.error().duplicate_key ? "duplicate" : "failed"});
    return canon(*tree);
}

nlohmann::json pyyaml(const test::TempDir& dir, const std::string& text) {
    auto file = dir.path() / "doc.yml";
    test::write_file(file, text);
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests" / "oracles" / "yaml" / "load_yaml.py").string(), file.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    return nlohmann::json::parse(run.output, nullptr, false);
}

TEST(YamlReader, AgreesWithPyYamlOnTheAcceptedSubset) {
    test::TempDir dir;
    const std::vector<std::string> documents = {
        // Plain scalars typed by the YAML 1.1 rules.
        "a: yes\nb: On\nc: off\nd: NO\ne: y\nf: n\ng: ~\nh: null\ni:\nj: 017\nk: 0x1F\nl: 0b101\nm: 1_000\nn: 1:30\n"
        "o: 1.5\np: 1.0e+3\nq: .5\nr: 1e3\ns: 09\nt: 0o17\nu: -12\nv: +7\nw: 0\nx: 1.\ny: -1:30\nz: 2024-01-31x\n"
        "date: 2024-01-31\nbig: 170141183460469231731687303715884105727\nsmall: -170141183460469231731687303715884105727\n",
        // Quoted scalars and their escapes.
        "a: 'it''s'\nb: \"tab\\there\\x41\\u00e9\\U0001F600\"\nc: \"q\\\"\\\\/\"\nd: '1'\ne: \"\"\nf: 'a # not a comment'\n"
        "g: \"two\n  lines\"\nh: 'kept\n\n  blank'\n",
        // Block scalars with each chomping indicator, and an indentation indicator.
        "lit: |\n  a\n\n  b\nstrip: |-\n  a\n  b\n\nkeep: |+\n  a\n  b\n\n\nfold: >\n  a\n  b\nfold_strip: >-\n  a\n  b\n"
        "fold_keep: >+\n  a\n  b\n\nmore: >\n  a\n    b\n  c\nind: |2\n    two extra\n  base\nlast: x\n",
        // A flow sequence over three lines with comments, and flow mappings.
        "list: [a, b,  # first\n  'c d', \"e\",  # second\n  1, ~, {k: v, n: }]\nmap: {a: 1, b: [x, y], c: {d: e}}\nempty: []\nnone: {}\n",
        // Nesting: sequences at the key's indentation, mappings in sequences, plain continuations.
        "top:\n  list:\n  - name: a\n    cmd: b\n  - - nested\n    - deeper\n  - plain\n    continued\n  -\n    key: value\n"
        "  text: one\n    two\n\n    three\n",
        "- 1\n- two\n- [three, 3]\n",
        "just a scalar\n",
        "--- # a comment\nk: v\n...\n",
        "\xEF\xBB\xBFkey: value\r\nother: 2\r\n",
        // Literals beyond a double's range are infinities and zeros, with their signs.
        "a: 1.0e+999\nb: -1.0e+999\nc: 1.0e-999\nd: -1.0e-999\ne: 1.0e-310\nf: 1_0.0e+400\n",
    };
    for (const std::string& doc : documents) EXPECT_EQ(parsed(doc), pyyaml(dir, doc)) << doc;

    // The named differences: timestamps stay text, integers reach 128 bits, .inf and .nan
    // are NaN, and a repeated key is refused where PyYAML keeps the last value.
    struct Difference {
        std::string doc;
        nlohmann::json ours;
    };
    const Difference differences[] = {
        {"t: 2001-12-14t21:59:43.10-05:00\n", nlohmann::json::parse(R"(["map",[[["str","t"],["timestamp","2001-12-14t21:59:43.10-05:00"]]]])")},
        {"i: 999999999999999999999999999999999999999999\n",
         nlohmann::json::parse(R"(["map",[[["str","i"],["int","170141183460469231731687303715884105727"]]]])")},
        {"a: .inf\nb: -.Inf\nc: .NaN\n",
         nlohmann::json::parse(R"(["map",[[["str","a"],["float","nan"]],[["str","b"],["float","nan"]],[["str","c"],["float","nan"]]]])")},
        {"a: 1\na: 2\n", nlohmann::json::array({"duplicate"})},
    };
    for (const Difference& d : differences) {
        EXPECT_EQ(parsed(d.doc), d.ours) << d.doc;
        EXPECT_NE(pyyaml(dir, d.doc), d.ours) << "not a difference after all: " << d.doc;
    }
}

TEST(YamlReader, RefusalsFailCleanly) {
    std::string deep;
    for (int i = 0; i <= MAX_DEPTH + 1; ++i) deep += std::string(static_cast<std::size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    deep += std::string(static_cast<std::size_t>(2 * (MAX_DEPTH + 2)), ' ') + "end: 1\n";
    std::string not_so_deep;
    for (int i = 0; i < MAX_DEPTH; ++i) not_so_deep += std::string(static_cast<std::size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    not_so_deep += std::string(static_cast<std::size_t>(2 * MAX_DEPTH), ' ') + "end: 1\n";
    std::string deep_flow = "k: " + std::string(MAX_DEPTH + 2, '[') + std::string(MAX_DEPTH + 2, ']') + "\n";

    struct Case {
        std::string doc;
        const char* outcome;  // "duplicate", "failed", or "ok"
    };
    const Case cases[] = {
        {"%YAML 1.1\n---\na: 1\n", "failed"},
        {"a: !!str 1\n", "failed"},
        {"a: !tag x\n", "failed"},
        {"a: &anchor 1\nb: *anchor\n", "failed"},
        {"a: *alias\n", "failed"},
        {"!key: 1\n", "failed"},
        {"<<: {a: 1}\n", "failed"},
        {"a: <<\n", "failed"},
        {"- =\n", "failed"},
        {"a: [=]\n", "failed"},
        {"? complex\n: key\n", "failed"},
        {"[a]: 1\n", "failed"},
        {"{a: 1}: 1\n", "failed"},
        {"a: {{b: 1}: 2}\n", "failed"},
        {"a: 1\n---\nb: 2\n", "failed"},
        {"--- a: 1\n", "failed"},
        {"a: 1\n...\nb: 2\n", "failed"},
        {"a: 1\n...\n", "ok"},
        {"a:\n\tb: 1\n", "failed"},
        {"a:\n  b: 1\n\tc: 2\n", "failed"},
        {"a: [1, 2\n", "failed"},
        {"a: 'open\n", "failed"},
        {"a: [x #y, z]\n", "failed"},
        {"a: [\"x #y\", z]\n", "failed"},
        {"a: [x, |]\n", "failed"},
        {"a: \"\\q\"\n", "failed"},
        {"a: \"\\ud800\"\n", "failed"},
        {"a: \"\\x+A\"\n", "ok"},
        {"a: b\n  c: d\n", "failed"},
        {"a: b: c\n", "failed"},
        {"a:\nb\n", "failed"},
        {"a:\n  b: 1\n c: 2\n", "failed"},
        {"- a\nb: 1\n", "failed"},
        {"a: |x\n  t\n", "failed"},
        {"a: |+ -\n  t\n", "failed"},
        {"a: 1\nb:\n  a: 1\n  b: 2\n", "ok"},
        {"a: 1\nb:\n  x: 1\n  x: 2\n", "duplicate"},
        {"1: a\n01: b\n", "duplicate"},
        {"1: a\n'1': b\n1.0: c\n", "ok"},
        {"~: a\nnull: b\n", "duplicate"},
        {"list: [{a: 1, a: 2}]\n", "duplicate"},
        // A block sequence item is tried as a mapping entry first, and a flow key is refused.
        {"- {a: 1}\n", "failed"},
        {"- [a, b]\n", "ok"},
        // The first problem in the check's order decides: this mapping's duplicate comes before
        // the merge key in a sequence below it.
        {"a: [<<]\nb: 1\nb: 2\n", "duplicate"},
        {"a: {<<: 1}\nb: 1\nb: 2\n", "duplicate"},
        {"<<: 1\nb: 1\nb: 2\n", "failed"},
        {"", "ok"},
        {"# only a comment\n", "ok"},
        {"---\n", "ok"},
        {deep, "failed"},
        {not_so_deep, "ok"},
        {deep_flow, "failed"},
        {"a: \xFF\n", "failed"},
    };
    for (const Case& c : cases) {
        auto result = parse_yaml(c.doc);
        std::string outcome = result ? "ok" : result.error().duplicate_key ? "duplicate" : "failed";
        EXPECT_EQ(outcome, c.outcome) << c.doc;
    }
}

TEST(YamlReader, EdgeCasesOfTheReader) {
    struct Case {
        std::string doc;
        std::string tree;  // the typed JSON form
    };
    const Case cases[] = {
        {"", R"(["null"])"},
        {"a:\n- x\n", R"(["map",[[["str","a"],["seq",[["str","x"]]]]]])"},
        {"- name: a\n  cmd: b\n", R"(["seq",[["map",[[["str","name"],["str","a"]],[["str","cmd"],["str","b"]]]]]])"},
        // Escapes are decoded after the lines are joined: the backslash escapes the joining space.
        {"a: \"x\\\n  y\"\n", R"(["map",[[["str","a"],["str","x y"]]]])"},
        // The comment cut does not look at commas either: the first line's "," goes with the comment.
        {"a: [x #y,\n  z]\n", R"(["map",[[["str","a"],["seq",[["str","x z"]]]]]])"},
        {"a: |\n  a\n\n  b\n", R"(["map",[[["str","a"],["str","a\n\nb\n"]]]])"},
        {"a: |-\n  a\n\n  b\n\n", R"(["map",[[["str","a"],["str","a\n\nb"]]]])"},
        {"a: >\n  a\n  b\n", R"(["map",[[["str","a"],["str","a b\n"]]]])"},
        {"a: >\n  a\n    b\n", R"(["map",[[["str","a"],["str","a\n  b\n"]]]])"},
        // A kept block at the very end of a text that ends with a line feed counts its last line.
        {"a: |+\n  x\n", R"(["map",[[["str","a"],["str","x\n\n"]]]])"},
        {"a: one\n  two\n\n  three # c\nb: 1\n", R"(["map",[[["str","a"],["str","one two\nthree"]],[["str","b"],["int","1"]]]])"},
        {"a: 1\n  2\n", R"(["map",[[["str","a"],["str","1 2"]]]])"},
        {"a: 1:2\n", R"(["map",[[["str","a"],["int","62"]]]])"},
        {"a: -0.0\n", R"(["map",[[["str","a"],["float","-0"]]]])"},
        {"0.0: a\n-0.0: b\n.nan: c\n", R"(["map",[[["float","0"],["str","a"]],[["float","-0"],["str","b"]],[["float","nan"],["str","c"]]]])"},
        {"a: -0b11\nb: 0x_ff\nc: 0b\n", R"(["map",[[["str","a"],["int","-3"]],[["str","b"],["int","255"]],[["str","c"],["str","0b"]]]])"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.doc), nlohmann::json::parse(c.tree)) << c.doc;
    EXPECT_FALSE(parse_yaml("a: one # c\n  two\n")) << "a commented line ends the scalar";
    EXPECT_FALSE(parse_yaml(".nan: a\n.NaN: b\n")) << "all NaN keys are one key";
}

// Project files come from repositories and may be as large as the readers let through
// (2 MiB): a long flow collection over many lines and a mapping with many keys are read
// whole, and a repeated key at the very end is still found. Reading either in time that
// grows with the square of its length would hold the test until its time-out.
TEST(YamlReader, FilesAtTheReadLimitAreRead) {
    constexpr std::size_t LIMIT = 2097152;
    std::string flow = "list: [\n";
    std::size_t items = 0;
    while (flow.size() < LIMIT - 16) {
        flow += "  'i, [' , x,\n";
        items += 2;
    }
    flow += "]\n";
    std::string keys;
    std::size_t count = 0;
    while (keys.size() < LIMIT - 32) keys += fmt::format("key{}: {}\n", count, count), ++count;

    auto list = parse_yaml(flow);
    ASSERT_TRUE(list);
    ASSERT_NE(list->get("list"), nullptr);
    EXPECT_EQ(list->get("list")->items.size(), items);
    EXPECT_EQ(list->get("list")->items.front().text, "i, [");

    auto map = parse_yaml(keys);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->entries.size(), count);
    auto repeated = parse_yaml(keys + "key0: again\n");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().duplicate_key);
}

// ---- The contract ----

}  // namespace
}  // namespace qir::yaml_subset

#pragma once
// The records of a workspace's code graph and the reader of "graph.json". An engine run over a
// large repository writes hundreds of thousands of nodes, and the page waits for the whole file;
// a general JSON tree, checked for repeated members in a pass of its own and then copied field
// by field, took ten times as long as the file's parse in Python. This reads the text once,
// straight into the graph's records, and still refuses everything the general reader refused:
// malformed JSON (including bad UTF-8 and lone surrogates in texts), nesting beyond json_depth's
// limit, a repeated member of the document or of a record, a value of the wrong kind, a number
// out of range, and text after the value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::nodrix {

struct GraphNode {
    std::string id = {};
    std::string label = {};
    std::string file_type = {};
    std::optional<std::string> source_file = {};
    std::optional<std::string> confidence = {};
};

struct GraphEdge {
    std::string source = {};
    std::string target = {};
    std::string relation = {};
    std::optional<std::string> confidence = {};
    std::optional<double> weight = {};
};

struct GraphData {
    std::vector<GraphNode> nodes = {};
    std::vector<GraphEdge> edges = {};

    // The graph of "graph.json" text: "nodes" required, "edges" (or "links") optional;
    // "type" and "source" stand for "file_type" and "source_file". A repeated key (an alias
    // and its key count as one), a value of the wrong kind, a number out of range or text
    // after the value fails the whole file; unknown keys are skipped.
    static std::optional<GraphData> parse(std::string_view text);
};

}  // namespace qir::nodrix

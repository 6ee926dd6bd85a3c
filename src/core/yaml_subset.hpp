#pragma once
// A YAML reader of our own that accepts a small subset: one document of block and flow
// collections and plain, quoted and block scalars, with plain scalars typed by the YAML 1.1
// rules. Everything that would let a file say more than its plain text shows (tags, anchors,
// aliases, complex and merge keys, directives, further documents) is refused, and a key
// repeated in one mapping is a failure of its own kind. Everything here is a pure function of
// its input.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qir::yaml_subset {

struct YamlEntry;

// One node of the value tree.
struct YamlValue {
    enum class Kind {
        Null, Bool, Int, Float, Str, Timestamp, Seq, Map,
        // Plain "<<" and "=": kept only until the key check refuses them; never in a parsed tree.
        MergeKey, ValueKey,
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    __int128 integer = 0;
    double number = 0;
    std::string text = {};              // Str, and Timestamp as written
    std::vector<YamlValue> items = {};  // Seq
    std::vector<YamlEntry> entries = {};  // Map, in document order

    // The value of the first entry whose key is the text `key`; null when there is none.
    const YamlValue* get(std::string_view key) const;
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
};

// Every failure is the same failure, except for a key repeated within one mapping.
struct YamlError {
    bool duplicate_key = false;
};

// Nesting of block and flow collections deeper than this fails the parse: each level
// recurses, and project files come from repositories.
inline constexpr int MAX_DEPTH = 64;

std::expected<YamlValue, YamlError> parse_yaml(std::string_view text);

// The typing of one plain scalar by the YAML 1.1 implicit rules.
YamlValue resolve_scalar(std::string_view text);

}  // namespace qir::yaml_subset

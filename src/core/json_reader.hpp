#pragma once
// A command's arguments read in one pass over the request body: the grammar, the nesting
// limit and member names given twice are checked while the value is built, and the longest
// text of the document takes over the body's own buffer instead of being copied out of it,
// so a body that is mostly one text (the saved conversations) never exists twice in memory.
// Reads exactly what nlohmann::json::parse reads, and gives the same value: numbers keep the
// kind the library gives them (unsigned, signed, floating), a leading byte-order mark is
// skipped, a repeated member keeps its last value.
#include "core/json_depth.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace qir::json_reader {

enum class Status {
    Ok,
    NotJson,  // not one JSON value
    TooDeep,  // some array or object opens deeper than json_depth::MAX_DEPTH (as json_depth::within_limit counts)
};

struct Read {
    Status status = Status::NotJson;
    // Ok: the name of the first member (in the text's order) that an object gives twice.
    std::optional<std::string> repeated;
};

// Reads `text` into `out`. When the answer is Ok, `text` may have been taken over by the
// longest text of `out` (it is then left empty); on any other answer `text` is unchanged and
// `out` is null. With a repeated member, texts longer than 64 KiB are left empty in `out`,
// which the caller refuses anyway.
Read read(std::string& text, nlohmann::json& out);

}  // namespace qir::json_reader

#pragma once
// The check of a tool call's arguments against the tool's input schema, before the call is
// shown for approval or run. It measures first (arguments too large are refused; a schema too
// large or too unusual goes unenforced, with one warning per tool), then validates: on the
// calling thread when the measures bound the check's depth and time, otherwise on a kept
// checker thread with a large stack, with a time limit.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::tool_schema {

inline constexpr std::size_t MAX_DEPTH = 64;
// A schema that nests at most this deep with its references written out is checked on the
// calling thread (the validator recurses once per level); a deeper one on a checker thread.
inline constexpr std::size_t INLINE_DEPTH = MAX_DEPTH;
inline constexpr std::size_t MAX_ARGUMENT_VALUES = 100000;
inline constexpr std::size_t MAX_SCHEMA_PATH_BYTES = 4194304;
inline constexpr std::size_t MAX_SCHEMA_VALUES = 20000;
inline constexpr std::size_t MAX_SCHEMA_REFS = 256;
inline constexpr std::size_t MAX_EXPANDED_VALUES = 20000;
inline constexpr std::size_t MAX_CHECK_PRODUCT = 2000000;
inline constexpr std::size_t VALIDATOR_STACK_BYTES = 33554432;
inline constexpr std::size_t MESSAGE_CHARS = 200;
inline constexpr std::size_t MESSAGES_PER_REFUSAL = 5;
// The problem named when the check itself could not be made.
inline constexpr const char* CHECK_FAILED = "the input schema check failed";
inline constexpr const char* DOCUMENT_ID = "qir:///tool-input-schema.json";

// The whole check: none when the call may go on, else the refusal text for the model. It runs
// on the calling thread unless the schema uses a pattern or uniqueItems (whose checks the size
// limits do not bound in time) or nests deeper than INLINE_DEPTH with its references written
// out; such a check runs on a checker thread and blocks for at most the validator wait (3 s on
// the process clock) plus the measuring.
std::optional<std::string> check_arguments(const std::string& tool, const nlohmann::json& schema, const nlohmann::json& arguments);

// The same check for a listed tool's schema (shared and never changed once listed; null: the
// tool gave none): the schema's own measures and its validator are made on its first check
// and kept while the schema lives, so a call measures only its arguments.
std::optional<std::string> check_listed_arguments(const std::string& tool, const std::shared_ptr<const nlohmann::json>& schema,
                                                  const nlohmann::json& arguments);

// The body of the validator thread; replaceable so that a hanging or failing validator can be
// shown (a check given one always runs on a checker thread; an empty one is the check above).
// Answers the refusal text or none.
using ValidatorRun = std::function<std::optional<std::string>(const std::string& tool, const nlohmann::json& schema,
                                                              const nlohmann::json& arguments)>;
std::optional<std::string> check_arguments(const std::string& tool, const nlohmann::json& schema, const nlohmann::json& arguments,
                                           const ValidatorRun& run);
// Why the check would leave this schema unenforced (its depth, key lengths, references or
// expanded size), or none when it is enforced.
std::optional<std::string> unenforced_reason(const nlohmann::json& schema);

// The validator thread's own body.
std::optional<std::string> run_validator(const std::string& tool, const nlohmann::json& schema, const nlohmann::json& arguments);

// "`{}` was not run and no approval was asked: its arguments do not match the tool's input
// schema ({problems joined by "; "}). Call it again with arguments that match the schema."
std::string refusal_text(std::string_view tool, const std::vector<std::string>& problems);

// Logs "[tool-schema] `{}`'s input schema is not enforced: {}" once per tool name.
void warn_unenforced_schema(const std::string& tool, const std::string& reason);

// The JSON pointer a local "$ref" names ("#" alone: the empty pointer), or none for every
// other reference (another document, a plain-name fragment, a percent-escaped pointer).
std::optional<std::string> local_ref_pointer(std::string_view ref);

}  // namespace qir::tool_schema
